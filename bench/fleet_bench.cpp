// fleet_bench: `veltr upgrade --all` over Ethernet against 1, 32 and 128 simulated devices at once.
//
//   fleet_bench [--page-time MS] [--sizes 1,32,128]
//
// Each simulator takes MS (4 unless told) to write a page before it acknowledges it, as a real
// device's flash does, so that the devices set the pace, not this machine. Prints per N the wall
// time of the run, veltr's CPU time per device, its peak resident memory and the most threads and
// sockets it held at once and the datagrams dropped for a full receive buffer, then wall(N) /
// wall(1) for the largest N (target at most 1.5) and the peak memory there (target at most 128 MB
// at 128 devices).
//
// Peak memory is veltr's own: the VmHWM line of /proc/PID/status, read every 10 ms while it runs
// (the last reading is its high-water mark), beside getrusage's ru_maxrss of the reaped children
// (which also counts the simulators of earlier sizes and so is only an upper bound). The
// simulators are processes of their own and never count.
// Needs root: everything runs in the network lab of the tests (its namespaces, its veth pair); the
// discovery broadcast never leaves it. Exit 0 whether the targets were met or not.

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/process.h"
#include "lab_bench.h"
#include "netns/netns_lab.h"

namespace {

namespace fs = std::filesystem;

int Fail(const std::string& why) {
  std::fprintf(stderr, "fleet_bench: %s\n", why.c_str());
  return 1;
}

using veltr::bench::BinFolder;
using veltr::bench::WriteFile;

constexpr size_t kMostDevices = 128;

struct Row {
  size_t devices = 0;
  double wall = 0;
  double cpuPerDevice = 0;
  double peakMb = 0;      // VmHWM of veltr
  double childMaxMb = 0;  // ru_maxrss of the reaped children
  size_t threads = 0;     // most at once
  size_t sockets = 0;     // most at once
  long dropped = 0;       // datagrams the host namespace dropped for a full receive buffer
  bool ok = false;
};

// What the watcher saw of veltr while it ran: a child of this process (ip netns exec and the
// lab's script hand their process over to it) whose program is BinFolder()/veltr.
struct Watch {
  std::atomic<bool> stop{false};
  size_t hwmKb = 0;
  size_t threads = 0;
  size_t sockets = 0;
};

size_t StatusField(const std::string& status, const std::string& name) {
  const size_t at = status.find("\n" + name + ":");
  return at == std::string::npos ? 0
                                 : std::strtoul(status.c_str() + at + name.size() + 2, nullptr, 10);
}

void WatchVeltr(Watch& watch, const std::string& program) {
  const std::string me = std::to_string(getpid());
  while (!watch.stop.load()) {
    DIR* proc = opendir("/proc");
    while (dirent* entry = proc != nullptr ? readdir(proc) : nullptr) {
      const std::string pid = entry->d_name;
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      std::error_code error;
      if (fs::read_symlink("/proc/" + pid + "/exe", error).string() != program) {
        continue;
      }
      std::ifstream in("/proc/" + pid + "/status");
      std::stringstream text;
      text << in.rdbuf();
      const std::string status = "\n" + text.str();
      if (std::to_string(StatusField(status, "PPid")) != me) {
        continue;
      }
      watch.hwmKb = std::max(watch.hwmKb, StatusField(status, "VmHWM"));
      watch.threads = std::max(watch.threads, StatusField(status, "Threads"));
      size_t sockets = 0;
      for (const auto& fd : fs::directory_iterator("/proc/" + pid + "/fd", error)) {
        sockets += fs::read_symlink(fd.path(), error).string().rfind("socket:", 0) == 0 ? 1 : 0;
      }
      watch.sockets = std::max(watch.sockets, sockets);
    }
    if (proc != nullptr) {
      closedir(proc);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

double CpuSeconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The host namespace's count of UDP datagrams dropped because a socket's receive buffer was full
// (RcvbufErrors of /proc/net/snmp, as seen from inside it); -1 when it cannot be read.
long DroppedDatagrams(veltr::netns::NetnsLab& lab) {
  const auto r = lab.RunOnHost("/bin/cat", {"/proc/net/snmp"}, 10);
  std::istringstream lines(r.out);
  std::vector<std::string> names;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Udp: ", 0) != 0) {
      continue;
    }
    std::istringstream fields(line.substr(5));
    std::vector<std::string> values;
    for (std::string field; fields >> field;) {
      values.push_back(field);
    }
    if (names.empty()) {
      names = values;
      continue;
    }
    for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
      if (names[i] == "RcvbufErrors") {
        return std::strtol(values[i].c_str(), nullptr, 10);
      }
    }
  }
  return -1;
}

// One run over N fresh devices. veltr is this program's child (ip netns exec and the lab's
// script hand their process over to it), so its CPU time and peak memory are those of the
// children reaped during the run; the simulators are reaped only after it.
Row Measure(veltr::netns::NetnsLab& lab, const fs::path& package, size_t devices, int pageTime) {
  Row row;
  row.devices = devices;
  std::vector<std::unique_ptr<veltr::e2e::SimulatorProcess>> sims;
  for (size_t n = 0; n < devices; ++n) {
    const std::string address = "10.77.1." + std::to_string(10 + n);
    char serial[32];
    std::snprintf(serial, sizeof serial, "A-01-%04zu", n);
    auto sim = std::make_unique<veltr::e2e::SimulatorProcess>();
    if (!lab.StartOnDevices(*sim, BinFolder() + "/veltr-devsim",
                            {"--udp", address, "--type", "PL1-TP", "--serial", serial, "--start",
                             "loader", "--page-time", std::to_string(pageTime)})) {
      return row;
    }
    sims.push_back(std::move(sim));
  }
  const long droppedBefore = DroppedDatagrams(lab);
  rusage before{};
  getrusage(RUSAGE_CHILDREN, &before);
  Watch watch;
  std::thread watcher(WatchVeltr, std::ref(watch), fs::canonical(BinFolder() + "/veltr").string());
  const auto r = lab.RunOnHost(BinFolder() + "/veltr",
                               {"upgrade", "--all", "--yes", "--port", "Ethernet", "--device-type",
                                "PL1-TP", "--package", package.string(), "--json"},
                               600);
  watch.stop = true;
  watcher.join();
  rusage after{};
  getrusage(RUSAGE_CHILDREN, &after);
  row.wall = r.seconds;
  row.cpuPerDevice = (CpuSeconds(after) - CpuSeconds(before)) / static_cast<double>(devices);
  row.peakMb = static_cast<double>(watch.hwmKb) / 1024.0;
  row.childMaxMb = static_cast<double>(after.ru_maxrss) / 1024.0;
  row.dropped = DroppedDatagrams(lab) - droppedBefore;
  row.threads = watch.threads;
  row.sockets = watch.sockets;
  size_t succeeded = 0;
  for (size_t at = r.out.find("\"state\":\"done\""); at != std::string::npos;
       at = r.out.find("\"state\":\"done\"", at + 1)) {
    ++succeeded;
  }
  row.ok = r.exitCode == 0 && succeeded == devices;
  if (!row.ok) {
    std::fprintf(stderr, "%s%s",
                 r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0).c_str(),
                 r.err.c_str());
  }
  return row;
}

std::vector<size_t> Sizes(const std::string& list) {
  std::vector<size_t> sizes;
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    const long value = std::strtol(item.c_str(), nullptr, 10);
    if (value > 0 && static_cast<size_t>(value) <= kMostDevices) {
      sizes.push_back(static_cast<size_t>(value));
    }
  }
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  int pageTime = 4;
  std::vector<size_t> sizes = {1, 32, 128};
  for (int i = 1; i < argc; i += 2) {
    const std::string arg = argv[i];
    if (i + 1 < argc && arg == "--page-time") {
      pageTime = std::atoi(argv[i + 1]);
    } else if (i + 1 < argc && arg == "--sizes") {
      sizes = Sizes(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: fleet_bench [--page-time MS] [--sizes 1,32,128]\n");
      return 64;
    }
  }
  veltr::netns::NetnsLab lab;
  std::string why;
  if (!veltr::bench::MakeLab(lab, kMostDevices, why)) {
    return Fail(why);
  }
  const fs::path package = veltr::bench::MakePackage("fleet_bench");
  if (package.empty()) {
    return Fail("cannot make a package folder");
  }

  std::printf("PL1-TP upgrade (922 logic + 80 processor pages), %d ms per page on the device\n",
              pageTime);
  std::printf("%8s %10s %8s %18s %12s %16s %8s %8s %8s\n", "devices", "wall s", "ratio",
              "CPU s per device", "peak RSS MB", "children max MB", "threads", "sockets",
              "dropped");
  std::vector<Row> rows;
  for (size_t devices : sizes) {
    const Row row = Measure(lab, package, devices, pageTime);
    if (!row.ok) {
      std::error_code ignored;
      fs::remove_all(package, ignored);
      return Fail("the run over " + std::to_string(devices) + " devices failed");
    }
    const double ratio =
        rows.empty() || rows.front().devices != 1 ? 1 : row.wall / rows.front().wall;
    std::printf("%8zu %10.2f %8.2f %18.3f %12.1f %16.1f %8zu %8zu %8ld\n", row.devices, row.wall,
                ratio, row.cpuPerDevice, row.peakMb, row.childMaxMb, row.threads, row.sockets,
                row.dropped);
    std::fflush(stdout);
    rows.push_back(row);
  }
  std::error_code ignored;
  fs::remove_all(package, ignored);
  const Row* one = nullptr;
  const Row* many = nullptr;
  for (const Row& row : rows) {
    one = row.devices == 1 ? &row : one;
    many = many == nullptr || row.devices > many->devices ? &row : many;
  }
  if (one != nullptr && many != nullptr && many != one) {
    std::printf("wall(%zu) / wall(1) = %.2f (target <= 1.5)\n", many->devices,
                many->wall / one->wall);
    std::printf("peak RSS at %zu devices = %.1f MB (target <= 128 at 128)\n", many->devices,
                many->peakMb);
  }
  return 0;
}
