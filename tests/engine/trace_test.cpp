/*
 * Tests the engine's wire trace. Before each test the fixture opens a trace file in the test
 * folder. Each test then drives commands or a job through the engine's current port, stops the
 * trace and reads the file back. Two helpers support the checks: one turns bytes into the spaced
 * upper-case hex the trace writes, and one cuts each trace line into time, port and the rest. The
 * tests cover that the trace sits between engine and port only while tracing, that the access
 * sequence never appears in the file, and that speed changes, time-outs and silent reads are
 * logged in order. They also check that a job's end puts the file on disk and that an unwritable
 * path is refused.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "fake_device.h"
#include "protocol/commands.h"

namespace veltr::test {
namespace {

// Writes each byte as two upper-case hex digits, high nibble first, with single spaces between
// bytes and none at either end. For example {0x80, 0x0D} gives "80 0D", and a count of 0 gives an
// empty string.
std::string Hex(const uint8_t* bytes, uint32_t count) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (uint32_t i = 0; i < count; ++i) {
    text += i == 0 ? "" : " ";
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

// One trace line cut at its first two spaces: time, port, and what happened.
struct TraceLine {
  long long time = -1;
  std::string port;
  std::string what;
};

// Reads the text line by line and skips empty lines and lines starting with '#'. The first field
// of each remaining line becomes the time and the second the port; the rest becomes what. For
// example "12 RS232 > 4 80 55 1A 1B" gives time 12, port "RS232" and what "> 4 80 55 1A 1B".
std::vector<TraceLine> ParseTrace(const std::string& text) {
  std::vector<TraceLine> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    TraceLine parsed;
    std::istringstream fields(line);
    fields >> parsed.time >> parsed.port;
    // std::ws drops the spaces after the port, so what starts at its first character; getline then
    // keeps the inner spaces of the exchange.
    std::getline(fields >> std::ws, parsed.what);
    lines.push_back(parsed);
  }
  return lines;
}

// The lines of the exchanges alone, without the notes of failed tries.
std::vector<TraceLine> WireLines(const std::vector<TraceLine>& lines) {
  std::vector<TraceLine> wire;
  for (const auto& line : lines) {
    // rfind from position 0 matches only at the start, so every line whose what begins with
    // "attempt " is dropped and all others are kept in order.
    if (line.what.rfind("attempt ", 0) != 0) {
      wire.push_back(line);
    }
  }
  return wire;
}

class TraceTest : public EngineTest {
 protected:
  // Every TraceTest starts with a trace open on wire.trace in the fixture's folder; a failed start
  // ends the test and prints the engine's error text.
  void SetUp() override {
    EngineTest::SetUp();
    path_ = (folder_ / "wire.trace").string();
    std::string error;
    ASSERT_TRUE(engine_.StartTrace(path_, error)) << error;
  }

  // Reads the whole file as it stands at the time of the call. AJobEndPutsTheTraceOnDisk uses it
  // without stopping the trace.
  std::string FileText() const {
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Stops the trace, so that everything is on disk, and reads it.
  std::string StopAndRead() {
    engine_.StopTrace();
    return FileText();
  }

  std::string path_;
};

// While tracing, CurrentPort is an object other than the port that was set, yet it reports that
// port's name. Handing CurrentPort back to SetCurrentPort must not stack a second trace, because
// after StopTrace the scripted port itself is current again.
TEST_F(TraceTest, OnlyATracedEngineStandsBetweenItselfAndThePort) {
  ScriptedPort port;
  engine_.SetCurrentPort(port);
  EXPECT_NE(&engine_.CurrentPort(), &port) << "traced: the engine talks to the trace";
  EXPECT_STREQ(engine_.CurrentPort().GetName(), "RS232");
  engine_.SetCurrentPort(engine_.CurrentPort());
  engine_.StopTrace();
  EXPECT_EQ(&engine_.CurrentPort(), &port) << "untraced: nothing in between";
  engine_.SetCurrentPort(port);
  EXPECT_EQ(&engine_.CurrentPort(), &port);
}

// A device answers the exit with its carriage return; the access sequence follows at once, then
// the identity and the information block.
class ProgramModeDevice : public ScriptedPort {
 public:
  // The answer depends only on what was written. The exact four-byte exit gets one byte back, and
  // any 16-byte write gets a 16-byte identity with bytes 4 and 5 set to 1. A lone 0x40 gets 128
  // bytes of 0xFF, and every other write gets no answer.
  ProgramModeDevice() {
    SetResponder([](ScriptedPort& port, const Bytes& written) {
      if (written == Bytes{0x80, 0x55, 0x1A, 0x1B}) {
        port.QueueAnswer({0x0D});
      } else if (written.size() == 16) {
        Bytes identity(16, 0);
        identity[4] = 1;
        identity[5] = 1;
        port.QueueAnswer(identity);
      } else if (written == Bytes{0x40}) {
        port.QueueAnswer(Bytes(128, 0xFF));
      }
    });
  }
};

// The exit runs with the entry, so the access sequence goes out right after the carriage return
// and again from the entry itself. The device must see it twice in clear, while the trace shows
// only the placeholder text.
TEST_F(TraceTest, ConnectionTraceShowsTheAccessSequenceOnlyAsAPlaceholder) {
  ProgramModeDevice device;
  engine_.SetCurrentPort(device);
  IVeltrPort& port = engine_.CurrentPort();
  CVeltrCommandProgramModeEnter entry;
  CVeltrCommandProgramModeExit exit;
  ASSERT_EQ(exit.Execute(port, &entry), Ok);
  uint32_t alreadySent = 0;  // and once more by the entry itself
  DeviceIdentity identity;
  ASSERT_EQ(entry.Execute(port, &alreadySent, &identity), Ok);
  CVeltrCommandEEPROMRead read;
  EepromInfoRecord record;
  ASSERT_EQ(read.Execute(port, &record), Ok);

  // Copies the sequence from the entry command's own buffer, which is exactly what the device
  // should have received.
  const Bytes clear(entry.At(0), entry.At(0) + entry.GetSize());
  const auto chunks = device.Chunks();
  ASSERT_EQ(std::count(chunks.begin(), chunks.end(), clear), 2) << "the device got it in clear";
  const std::string text = StopAndRead();
  const std::string sequence = Hex(entry.At(0), entry.GetSize());
  EXPECT_EQ(text.find(sequence), std::string::npos);
  // The 16 bytes form 47 characters of hex. substr(0, 23) is the first 8 bytes, and substr(24) is
  // the last 8, starting after the space at index 23, so neither half may leak either.
  EXPECT_EQ(text.find(sequence.substr(0, 23)), std::string::npos) << "its first half";
  EXPECT_EQ(text.find(sequence.substr(24)), std::string::npos) << "its second half";

  std::vector<std::string> whats;
  for (const auto& line : ParseTrace(text)) {
    whats.push_back(line.what);
  }
  const std::vector<std::string> expected = {
      "timeout 250",
      "> 4 80 55 1A 1B",
      "< 1 0D",
      "> 16 <access sequence, 16 bytes>",
      "timeout 1000",
      "> 16 <access sequence, 16 bytes>",
      "< 16 00 00 00 00 01 01 00 00 00 00 00 00 00 00 00 00",
  };
  // expected has 7 entries; the last two lines are the information block write and its answer, and
  // any lines in between are not checked.
  ASSERT_GE(whats.size(), expected.size() + 2);
  EXPECT_EQ(std::vector<std::string>(whats.begin(), whats.begin() + 7), expected);
  EXPECT_EQ(whats[whats.size() - 2], "> 1 40");
  // The answer line is "< ", the byte count, a space, then the hex of all 128 bytes.
  EXPECT_EQ(whats.back(), "< 128 " + Hex(Bytes(128, 0xFF).data(), 128));
}

// A warm boot into a silent line: the line speed changes, the time-out and the reads that timed
// out are all there, in order, with their times never going back.
TEST_F(TraceTest, SpeedChangesTimeoutsAndSilentReadsAreTraced) {
  // The port says it runs at 115200 and has three silences queued, one for each try of the warm
  // boot.
  ScriptedPort silent("RS232", kPortSerialObject, 115200);
  silent.QueueSilence(3);
  engine_.SetCurrentPort(silent);
  CVeltrCommandWarmBoot warmBoot;
  EXPECT_EQ(warmBoot.Execute(engine_.CurrentPort(), nullptr), NoResponse);

  // WireLines leaves out the "attempt " notes, so only the exchange lines of the three tries
  // remain.
  const auto lines = WireLines(ParseTrace(StopAndRead()));
  const std::vector<std::string> attempt = {
      "baud 57600", "timeout 500", "> 5 04 55 1A 1B 8E", "baud 115200", "<! 1 timed-out",
  };
  ASSERT_EQ(lines.size(), 3 * attempt.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].what, attempt[i % attempt.size()]) << "line " << i;
    EXPECT_EQ(lines[i].port, "RS232");
    // Each time must be at least the previous one. The first needs only to be non-negative, which
    // also rejects the default of -1.
    ASSERT_GE(lines[i].time, i == 0 ? 0 : lines[i - 1].time) << "line " << i;
  }
}

// A front end may hand the file on as soon as a job has ended, with the engine still running.
TEST_F(TraceTest, AJobEndPutsTheTraceOnDisk) {
  // The job runs a program-mode exit on the worker. The test skips notices until JobFinished,
  // allowing 30 seconds for each, then reads the file while the trace is still running.
  FakeDevicePort device;
  Connect(KL1A, 101, device);
  ASSERT_TRUE(engine_.StartJob(
      [](const JobContext& job) {
        CVeltrCommandProgramModeExit exit;
        static_cast<void>(exit.Execute(job.port, nullptr));
        return JobOutcome{};
      },
      JobRequest{}));
  for (;;) {
    const auto notice = engine_.Notices().Take(std::chrono::seconds(30));
    // An empty notice means 30 seconds passed with nothing queued.
    ASSERT_TRUE(notice) << "no job-finished notice";
    if (notice->kind == Notice::Kind::JobFinished) {
      break;
    }
  }
  engine_.WaitForWorker();
  engine_.ClearBusy();
  // The leading space and the trailing newline make the match the whole what field after the port,
  // up to the end of the line.
  EXPECT_NE(FileText().find(" > 4 80 55 1A 1B\n"), std::string::npos) << FileText();
}

// Builds an engine straight on the system ports, without the fixture. A refused StartTrace must
// put the system's message in error, leave tracing off and keep COM1's port current.
TEST(TraceFile, AnUnwritablePathIsRefusedWithTheSystemsReason) {
  CVeltrPortMap portMap;
  UpgradeEngine engine(MakeSystemPorts(portMap));
  std::string error;
  EXPECT_FALSE(engine.StartTrace("/nonexistent-folder/wire.trace", error));
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
  EXPECT_FALSE(engine.Tracing());
  EXPECT_EQ(&engine.CurrentPort(), &engine.PortFor(kPortCom1));
}

}  // namespace
}  // namespace veltr::test
