#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/display.h"
#include "engine/notice_queue.h"
#include "engine/port_watch.h"
#include "engine/wait_notice.h"
#include "protocol/commands.h"
#include "support/scripted_port.h"
#include "transport/port_trace.h"
#include "transport/wire_trace.h"

namespace veltr::test {
namespace {

// The "attempt ..." lines of a trace file, each without its time and port.
std::vector<std::string> AttemptLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    const auto at = line.find(" attempt ");
    if (line[0] != '#' && at != std::string::npos) {
      lines.push_back(line.substr(at + 1));
    }
  }
  return lines;
}

// A port that keeps the attempt notes it hears, in order.
class NotedPort : public ScriptedPort {
 public:
  using ScriptedPort::ScriptedPort;
  void NoteAttempt(int attempt, int attempts) override {
    notes.push_back("try " + std::to_string(attempt) + "/" + std::to_string(attempts));
  }
  void NoteAttemptFailed(int attempt, int, const std::string&) override {
    notes.push_back("failed " + std::to_string(attempt));
  }
  void NoteAttemptsOver() override { notes.push_back("over"); }
  std::vector<std::string> notes;
};

struct AttemptCase {
  const char* name;
  std::function<void(NotedPort&)> script;
  std::function<ResultCode(IVeltrPort&)> command;
  int writes;
  std::vector<std::string> traced;
  ResultCode result;
};

ResultCode ReadEeprom(IVeltrPort& port) {
  CVeltrCommandEEPROMRead read;
  EepromInfoRecord record;
  return read.Execute(port, &record);
}

ResultCode WriteEeprom(IVeltrPort& port) {
  CVeltrCommandEEPROMWrite write;
  EepromInfoRecord record;
  return write.Execute(port, &record);
}

ResultCode WarmBoot(IVeltrPort& port) {
  CVeltrCommandWarmBoot boot;
  return boot.Execute(port, nullptr);
}

const Bytes kInfoArea(128, 0xFF);

// Every command's tries go through one loop: each failed try is one trace line that says which
// try of how many failed and why, the wire sees exactly the tries made, and the result is the
// last try's.
TEST(Attempts, EachFailedTryIsOneTraceLineAndTheResultIsTheLastTrys) {
  const std::vector<AttemptCase> cases = {
      {"answered at once", [](NotedPort& p) { p.QueueAnswer(kInfoArea); }, ReadEeprom, 1, {}, Ok},
      {"silent, then answered",
       [](NotedPort& p) {
         p.QueueSilence();
         p.QueueAnswer(kInfoArea);
       },
       ReadEeprom,
       2,
       {"attempt 1 of 3 failed # no answer in time"},
       Ok},
      {"silent three times",
       [](NotedPort& p) { p.QueueSilence(3); },
       ReadEeprom,
       3,
       {"attempt 1 of 3 failed # no answer in time", "attempt 2 of 3 failed # no answer in time",
        "attempt 3 of 3 failed # no answer in time"},
       NoResponse},
      {"a write refused, then answered",
       [](NotedPort& p) {
         p.FailCall(PortOp::kWrite, 1);
         p.QueueAnswer(kInfoArea);
       },
       ReadEeprom,
       2,
       {"attempt 1 of 3 failed # write failed"},
       Ok},
      {"an echo that differs, then right",
       [](NotedPort& p) {
         p.SetResponder([wrongOnce = true](ScriptedPort& port, const Bytes& written) mutable {
           if (written.size() == 1 && written[0] != 0x42) {
             port.QueueAnswer(wrongOnce ? Bytes{static_cast<uint8_t>(~written[0])} : written);
             wrongOnce = false;
           }
         });
       },
       WriteEeprom,
       2 + 1 + 64,
       {"attempt 1 of 3 failed # byte 1 of 64 not echoed"},
       Ok},
      {"a rate the port refuses ends the tries",
       [](NotedPort& p) { p.FailCall(PortOp::kSetBaudRate, 1); },
       WarmBoot,
       0,
       {"attempt 1 of 3 failed # cannot set 57600 baud"},
       InternalError},
  };
  const auto folder = std::filesystem::temp_directory_path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (folder / ("veltr-attempts-" + std::to_string(::getpid()))).string();
    NotedPort port;
    ASSERT_TRUE(port.Open({}) == ConnectResult::Connected);
    c.script(port);
    ResultCode result = Ok;
    {
      CVeltrWireTrace trace;
      std::string error;
      ASSERT_TRUE(trace.Open(path, error)) << error;
      CVeltrPortTrace tracePort(trace);
      tracePort.Wrap(port);
      result = c.command(tracePort);
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(port.CallCount(PortOp::kWrite), c.writes);
    EXPECT_EQ(AttemptLines(path), c.traced);
    // The notes reach the port beneath the trace too, begun and ended in pairs.
    ASSERT_FALSE(port.notes.empty());
    EXPECT_EQ(port.notes.front(), "try 1/3");
    EXPECT_EQ(port.notes.back(), "over");
    std::filesystem::remove(path);
  }
}

// The display hears of a wait only once it has lasted; a quick answer leaves no trace there.
TEST(WaitNotice, ShowsALongWaitAndClearsItAndNeverAQuickOne) {
  IVeltrDisplay display;
  CVeltrWaitNotice notice(std::chrono::milliseconds(30));
  notice.SetDisplay(&display);

  notice.Begin("quick");
  notice.End();
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(display.GetWaiting(), "");

  notice.Begin("Waiting for an answer on COM1 (attempt 1 of 3)");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (display.GetWaiting().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(display.GetWaiting(), "Waiting for an answer on COM1 (attempt 1 of 3)");
  // The next try of a wait already shown is named at once.
  notice.Begin("Waiting for an answer on COM1 (attempt 2 of 3)");
  EXPECT_EQ(display.GetWaiting(), "Waiting for an answer on COM1 (attempt 2 of 3)");
  notice.End();
  EXPECT_EQ(display.GetWaiting(), "");
}

// The engine's job port names the port the search opened, not the port object.
TEST(WaitNotice, TheJobPortNamesThePortAsTheSearchOpenedIt) {
  IVeltrDisplay display;
  CVeltrWaitNotice notice(std::chrono::milliseconds(0));
  notice.SetDisplay(&display);
  ScriptedPort serial;
  IVeltrPort* current = &serial;
  CVeltrPortWatch watch(current, notice);
  PortSettings settings;
  settings.name = "COM3";
  ASSERT_TRUE(watch.Open(settings) == ConnectResult::Connected);
  watch.NoteAttempt(2, 3);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (display.GetWaiting().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(display.GetWaiting(), "Waiting for an answer on COM3 (attempt 2 of 3)");
  watch.NoteAttemptsOver();
  EXPECT_EQ(display.GetWaiting(), "");
}

}  // namespace
}  // namespace veltr::test
