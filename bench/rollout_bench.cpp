// rollout_bench: `veltr upgrade --all` in waves with a failure limit against 48 simulated devices
// of which a share does not start its firmware after the upgrade, beside the same devices
// upgraded all at once.
//
//   rollout_bench [--page-time MS] [--shares 0,5,20,100] [--seed N]
//
// For each share (per cent of the 48, rounded to the nearest device) the failing devices are
// drawn at random with a fixed seed; each of them runs `veltr-devsim --boot-fails upgrade`, so it
// still answers from its upgrade code after leaving upgrade mode. Two runs per share, each over
// fresh simulators:
//   waves:        upgrade --all --yes --waves 1,10%,25% --max-failures 2
//   all at once:  upgrade --all --yes --verify (so that it sees the same failures)
// and at 100 % a third: the waves without --max-failures (the default limit with waves, 0).
// Prints per run the devices written before the stop (those started: done, failed or not back),
// the ones that succeeded, the ones held and the wall time; then the targets: at 100 % only the
// canary is written, at 0 % all 48 succeed in waves within 4 x the all-at-once run's time.
// Needs root: everything runs in the network lab of the tests. Exit 0 whether the targets were
// met or not.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/process.h"
#include "lab_bench.h"
#include "netns/netns_lab.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kDevices = 48;

int Fail(const std::string& why) {
  std::fprintf(stderr, "rollout_bench: %s\n", why.c_str());
  return 1;
}

using veltr::bench::BinFolder;
using veltr::bench::WriteFile;

struct Row {
  bool ran = false;
  int exitCode = -1;
  size_t written = 0;
  size_t succeeded = 0;
  size_t held = 0;
  double wall = 0;
  std::string message;
};

// One run over fresh simulators; failing[n] makes device n stay in its upgrade code.
Row Measure(veltr::netns::NetnsLab& lab, const fs::path& package, const std::vector<bool>& failing,
            int pageTime, const std::vector<std::string>& options) {
  Row row;
  std::vector<std::unique_ptr<veltr::e2e::SimulatorProcess>> sims;
  for (size_t n = 0; n < kDevices; ++n) {
    char serial[32];
    std::snprintf(serial, sizeof serial, "A-01-%04zu", n);
    std::vector<std::string> args = {"--udp",       "10.77.1." + std::to_string(10 + n),
                                     "--type",      "PL1-TP",
                                     "--serial",    serial,
                                     "--start",     "loader",
                                     "--page-time", std::to_string(pageTime)};
    if (failing[n]) {
      args.insert(args.end(), {"--boot-fails", "upgrade"});
    }
    auto sim = std::make_unique<veltr::e2e::SimulatorProcess>();
    if (!lab.StartOnDevices(*sim, BinFolder() + "/veltr-devsim", args)) {
      return row;
    }
    sims.push_back(std::move(sim));
  }
  std::vector<std::string> args = {"upgrade",        "--all",         "--yes",  "--port",
                                   "Ethernet",       "--device-type", "PL1-TP", "--package",
                                   package.string(), "--json"};
  args.insert(args.end(), options.begin(), options.end());
  const auto r = lab.RunOnHost(BinFolder() + "/veltr", args, 900);
  row.wall = r.seconds;
  row.exitCode = r.exitCode;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_discarded() || event.value("event", "") != "result" ||
        !event.contains("devices")) {
      continue;
    }
    row.ran = event["devices"].size() == kDevices;
    row.message = event.value("message", "");
    for (const auto& device : event["devices"]) {
      const std::string state = device.value("state", "");
      row.written += state == "done" ? 1 : 0;
      row.succeeded += state == "done" && device.value("code", -1) == 0 ? 1 : 0;
      row.held += state == "held" ? 1 : 0;
    }
  }
  if (!row.ran) {
    std::fprintf(stderr, "%s%s",
                 r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0).c_str(),
                 r.err.c_str());
  }
  return row;
}

std::vector<size_t> Shares(const std::string& list) {
  std::vector<size_t> shares;
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    const long value = std::strtol(item.c_str(), nullptr, 10);
    if (value >= 0 && value <= 100) {
      shares.push_back(static_cast<size_t>(value));
    }
  }
  return shares;
}

}  // namespace

int main(int argc, char** argv) {
  int pageTime = 4;
  unsigned seed = 48;
  std::vector<size_t> shares = {0, 5, 20, 100};
  for (int i = 1; i < argc; i += 2) {
    const std::string arg = argv[i];
    if (i + 1 < argc && arg == "--page-time") {
      pageTime = std::atoi(argv[i + 1]);
    } else if (i + 1 < argc && arg == "--shares") {
      shares = Shares(argv[i + 1]);
    } else if (i + 1 < argc && arg == "--seed") {
      seed = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    } else {
      std::fprintf(stderr,
                   "usage: rollout_bench [--page-time MS] [--shares 0,5,20,100] [--seed N]\n");
      return 64;
    }
  }
  veltr::netns::NetnsLab lab;
  std::string why;
  if (!veltr::bench::MakeLab(lab, kDevices, why)) {
    return Fail(why);
  }
  const fs::path package = veltr::bench::MakePackage("rollout_bench");
  if (package.empty()) {
    return Fail("cannot make a package folder");
  }

  std::printf(
      "%zu PL1-TP devices, %d ms per page on the device, failing devices drawn with seed %u\n",
      kDevices, pageTime, seed);
  std::printf("%7s %9s  %-14s %8s %10s %5s %8s %5s  %s\n", "share %", "failing", "run", "written",
              "succeeded", "held", "wall s", "exit", "message");
  bool canaryOnly = true;
  bool canaryOnlyAtZero = true;
  double wavesAtZero = -1;
  double onceAtZero = -1;
  size_t succeededAtZero = 0;
  for (size_t share : shares) {
    const size_t count = (kDevices * share + 50) / 100;
    std::vector<size_t> order(kDevices);
    std::iota(order.begin(), order.end(), 0);
    std::mt19937 draw(seed);
    std::shuffle(order.begin(), order.end(), draw);
    std::vector<bool> failing(kDevices, false);
    for (size_t n = 0; n < count; ++n) {
      failing[order[n]] = true;
    }
    const std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
        {"waves", {"--waves", "1,10%,25%", "--max-failures", "2"}}, {"all at once", {"--verify"}}};
    // At 100 % the canary's failure alone is within a limit of 2, so the next wave starts; the
    // default limit with waves (0) shows the canary holding the rest.
    const std::pair<std::string, std::vector<std::string>> limitZero = {"waves limit 0",
                                                                        {"--waves", "1,10%,25%"}};
    auto all = runs;
    if (share == 100) {
      all.push_back(limitZero);
    }
    for (const auto& [name, options] : all) {
      const Row row = Measure(lab, package, failing, pageTime, options);
      if (!row.ran) {
        std::error_code ignored;
        fs::remove_all(package, ignored);
        return Fail("the " + name + " run at " + std::to_string(share) + " % gave no result");
      }
      std::printf("%7zu %9zu  %-14s %8zu %10zu %5zu %8.2f %5d  %s\n", share, count, name.c_str(),
                  row.written, row.succeeded, row.held, row.wall, row.exitCode,
                  row.message.c_str());
      std::fflush(stdout);
      if (share == 100 && name == "waves") {
        canaryOnly = row.written == 1 && row.held == kDevices - 1;
      }
      if (share == 100 && name == limitZero.first) {
        canaryOnlyAtZero = row.written == 1 && row.held == kDevices - 1;
      }
      if (share == 0) {
        (name == "waves" ? wavesAtZero : onceAtZero) = row.wall;
        succeededAtZero = name == "waves" ? row.succeeded : succeededAtZero;
      }
    }
  }
  std::error_code ignored;
  fs::remove_all(package, ignored);
  if (std::find(shares.begin(), shares.end(), 100) != shares.end()) {
    std::printf("at 100 %%: %s (target: only the canary written, the rest held)\n",
                canaryOnly ? "only the canary written" : "more than the canary written");
    std::printf("at 100 %% without --max-failures (0): %s\n",
                canaryOnlyAtZero ? "only the canary written" : "more than the canary written");
  }
  if (wavesAtZero > 0 && onceAtZero > 0) {
    std::printf(
        "at 0 %%: %zu of %zu succeeded in waves; wall(waves) / wall(all at once) = %.2f "
        "(target <= 4)\n",
        succeededAtZero, kDevices, wavesAtZero / onceAtZero);
  }
  return 0;
}
