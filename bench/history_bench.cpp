// history_bench: what recording costs the jobs. 32 engines hand the history writer a device, a
// job start and a job end each, round after round; the bench prints the longest and the mean time
// a caller spent handing over a record (the cost an upload would see), and how long the writer
// took to put everything on disk with a synced commit per pass. With --sync [JOBS DEVICES]: the
// shared history instead (history_sync_bench.cpp).

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "history/history_store.h"
#include "history/history_writer.h"

namespace {

using Clock = std::chrono::steady_clock;
using veltr::history::DeviceRecord;
using veltr::history::HistoryWriter;
using veltr::history::JobRecord;

double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

}  // namespace

// history_sync_bench.cpp: the shared history's sync and reading.
int RunSyncBench(int jobs, int devices);

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--sync") {
    return RunSyncBench(argc > 2 ? std::atoi(argv[2]) : 100000,
                        argc > 3 ? std::atoi(argv[3]) : 20000);
  }
  const int engines = 32;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
  std::string folder =
      (std::filesystem::temp_directory_path() / "veltr-history-bench-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string path = folder + "/history.sqlite3";
  std::vector<double> longest(engines, 0);
  std::vector<double> total(engines, 0);
  const auto start = Clock::now();
  Clock::duration handedOver{};
  {
    HistoryWriter writer(path);
    if (!writer.Active()) {
      std::fprintf(stderr, "%s\n", writer.TakeWarning().c_str());
      return 1;
    }
    std::vector<std::thread> threads;
    for (int e = 0; e < engines; ++e) {
      threads.emplace_back([&, e] {
        for (int r = 0; r < rounds; ++r) {
          DeviceRecord device;
          device.type = "KL1A";
          device.serialNumber = "SN-" + std::to_string(e);
          device.logicVersion = 209;
          JobRecord job;
          job.kind = "upgrade";
          job.deviceType = device.type;
          job.serialNumber = device.serialNumber;
          job.packageFolder = "/srv/packages";
          JobRecord end = job;
          end.resultCode = 0;
          end.message = "Firmware upgrade completed.";
          const auto t0 = Clock::now();
          writer.RecordDevice(device);
          const auto handle = writer.StartJob(job);
          const auto t1 = Clock::now();
          std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the upload
          const auto t2 = Clock::now();
          writer.FinishJob(handle, end);
          const auto t3 = Clock::now();
          for (double us : {Micros(t1 - t0), Micros(t3 - t2)}) {
            longest[e] = std::max(longest[e], us);
            total[e] += us;
          }
        }
      });
    }
    for (auto& thread : threads) {
      thread.join();
    }
    handedOver = Clock::now() - start;
    writer.Flush();
    if (const std::string warning = writer.TakeWarning(); !warning.empty()) {
      std::fprintf(stderr, "%s\n", warning.c_str());
      return 1;
    }
  }
  const auto written = Clock::now() - start;
  veltr::history::HistoryStore store;
  const size_t jobs = store.Open(path) ? store.Jobs().size() : 0;
  std::filesystem::remove_all(folder);

  const double calls = 2.0 * engines * rounds;
  double sum = 0;
  double worst = 0;
  for (int e = 0; e < engines; ++e) {
    sum += total[e];
    worst = std::max(worst, longest[e]);
  }
  std::printf("engines %d, jobs %zu of %d\n", engines, jobs, engines * rounds);
  std::printf("handing over (device + start, or end): mean %.1f us, longest %.1f us\n", sum / calls,
              worst);
  std::printf("all handed over after %.0f ms, all on disk after %.0f ms\n",
              Micros(handedOver) / 1000, Micros(written) / 1000);
  return jobs == static_cast<size_t>(engines * rounds) ? 0 : 1;
}
