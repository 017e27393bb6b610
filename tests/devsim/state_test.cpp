// The device's memory on disk, its reload, and what the options may change in it.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "device_rig.h"
#include "devsim/serial_number.h"

namespace devsim_test {
namespace {

using devsim::Mode;

// Every test gets a fresh TempDir. Options() starts the device in program mode and saves its
// memory into that folder, so the tests can send page frames at once and read the saved state back
// with LoadState.
class StateTest : public DeviceRig {
 protected:
  devsim::SimulatorOptions Options() {
    devsim::SimulatorOptions options;
    options.start = Mode::kProgram;
    options.stateDir = dir.path();
    return options;
  }
  TempDir dir;
};

TEST_F(StateTest, SavedOnceTheLineIsQuiet) {
  StartDevice(Device("MT30E"), Options());
  line.SetSpeed(B115200);
  const Bytes data = PagePattern(42);
  ASSERT_EQ(line.Exchange(LogicPageFrame(9, data), 4), PageAck(data));

  std::optional<devsim::DeviceState> saved;
  // The save follows the line going quiet, not the acknowledgement. So the test polls up to 40
  // times at 50 ms, about two seconds in all, and stops as soon as the folder loads with page 9
  // holding the data.
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    saved = devsim::LoadState(dir.path());
    if (saved && saved->LogicPage(9) == data) {
      break;
    }
  }
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->LogicPage(9), data) << "written while the device still runs";
  // A page never written loads as 256 bytes of 0xFF.
  EXPECT_EQ(saved->LogicPage(8), Bytes(256, 0xFF));
}

TEST_F(StateTest, MemorySurvivesARestart) {
  devsim::IdentityChanges changes;
  changes.serialNumber = "C-12-0042";
  StartDevice(Device("VR2-TP", changes), Options());
  line.SetSpeed(B115200);
  // A 64-byte block: "first run" at its start, two set bytes at 60 and 61, and 0xFF elsewhere.
  // Command 0x42 echoes it back, and after the restart it must reappear at offset 64 of the
  // 128-byte info answer.
  Bytes texts(64, 0xFF);
  std::copy_n("first run", 9, texts.begin());
  texts[60] = 0x02;
  texts[61] = 0x11;
  EXPECT_EQ(EchoExchange(0x42, texts), texts);
  const Bytes logic = PagePattern(1);
  const Bytes processor = PagePattern(2);
  ASSERT_EQ(line.Exchange(LogicPageFrame(5, logic), 4), PageAck(logic));
  ASSERT_EQ(line.Exchange(ProcessorPageFrame(700, processor), 4), PageAck(processor));
  StopDevice();

  std::string error;
  auto reloaded = devsim::LoadState(dir.path(), &error);
  ASSERT_TRUE(reloaded) << error;
  EXPECT_EQ(reloaded->identity.type, 30);
  EXPECT_EQ(reloaded->identity.serialNumber, "C-12-0042");
  EXPECT_EQ(reloaded->LogicPage(5), logic);
  EXPECT_EQ(reloaded->ProcessorPage(700), processor);
  // Three writes were made above and the log holds three entries. The last sequence is kept to
  // show that the next run goes on numbering from it.
  ASSERT_EQ(reloaded->writeLog.size(), 3u);
  const std::uint64_t lastSequence = reloaded->writeLog.back().sequence;

  // The restart uses what was loaded from disk, not a fresh Device(), so everything checked below
  // has come through the folder.
  StartDevice(*reloaded, Options());
  const Bytes identity = ExitAndEnter(B115200);
  ASSERT_EQ(identity.size(), 16u);
  EXPECT_EQ(std::string(identity.begin() + 8, identity.end()), "  VR2-TP");
  const Bytes info = line.Exchange({0x40}, 128);
  ASSERT_EQ(info.size(), 128u);
  EXPECT_EQ(DecodeSerial(info.data()), "C-12-0042");
  EXPECT_TRUE(std::equal(texts.begin(), texts.end(), info.begin() + 64));
  // One more page write after the restart adds a log entry. Page 700 from the first run must still
  // be there afterwards.
  ASSERT_EQ(line.Exchange(ProcessorPageFrame(0, logic), 4), PageAck(logic));
  StopDevice();

  const auto again = devsim::LoadState(dir.path());
  ASSERT_TRUE(again);
  EXPECT_GT(again->writeLog.back().sequence, lastSequence) << "numbering goes on";
  EXPECT_EQ(again->ProcessorPage(700), processor);
}

// A soak of many upgrades in one simulator: the log keeps the newest writes only, in memory and
// in the folder, and goes on numbering them.
TEST_F(StateTest, WriteLogStaysBoundedAfterManyPageWrites) {
  // 300 writes spread over logic pages 0 to 7 with a limit of 40. The checks allow between 20 and
  // 39 entries, so trimming may drop several entries at once. Numbering starts at 1: the last
  // entry is sequence 300, for page 299 % 8 = 3, and nextSequence is 301.
  static constexpr std::size_t kLimit = 40;
  static constexpr std::uint32_t kPages = 300;
  devsim::DeviceState state = Device("MT30E");
  state.writeLogLimit = kLimit;
  StartDevice(state, Options());
  line.SetSpeed(B115200);
  for (std::uint32_t i = 0; i < kPages; ++i) {
    const Bytes data = PagePattern(i);
    ASSERT_EQ(line.Exchange(LogicPageFrame(i % 8, data), 4), PageAck(data)) << "page " << i;
  }
  // The same checks run on the live snapshot and on the saved folder. The ASSERT inside the lambda
  // only leaves the lambda.
  const auto newestInOrder = [](const devsim::DeviceState& s) {
    ASSERT_FALSE(s.writeLog.empty());
    EXPECT_LT(s.writeLog.size(), kLimit);
    EXPECT_GE(s.writeLog.size(), kLimit / 2);
    EXPECT_EQ(s.writeLog.back().sequence, kPages);
    EXPECT_EQ(s.writeLog.back().page, (kPages - 1) % 8);
    for (std::size_t i = 1; i < s.writeLog.size(); ++i) {
      EXPECT_EQ(s.writeLog[i].sequence, s.writeLog[i - 1].sequence + 1);
    }
  };
  const devsim::DeviceState live = device->Snapshot();
  newestInOrder(live);
  StopDevice();

  const auto saved = devsim::LoadState(dir.path());
  ASSERT_TRUE(saved);
  newestInOrder(*saved);
  EXPECT_EQ(saved->nextSequence, kPages + 1);
}

// The second change names only text 2 and the uploader version. The type and hardware version from
// the first change must survive, and so must EEPROM bytes 0 to 93.
TEST_F(StateTest, ChangesTouchOnlyWhatTheyName) {
  devsim::IdentityChanges first;
  first.hardwareVersion = 120;
  first.serialNumber = "D-01-0203";
  first.text1 = "one";
  first.text2 = "two";
  devsim::DeviceState state = Device("MT20E", first);
  const auto before = state;

  devsim::IdentityChanges second;
  second.text2 = "second";
  second.uploaderVersion = 111;
  std::string error;
  ASSERT_TRUE(devsim::ApplyChanges(state, second, &error)) << error;
  EXPECT_EQ(state.identity.type, before.identity.type);
  EXPECT_EQ(state.identity.hardwareVersion, 120);
  EXPECT_EQ(state.identity.uploaderVersion, 111);
  EXPECT_TRUE(std::equal(before.eeprom.begin(), before.eeprom.begin() + 94, state.eeprom.begin()))
      << "serial and text 1";
  // Text 2 starts at byte 94. The six bytes of "second" end at 99, and byte 100 stays 0xFF, so the
  // text is not padded or terminated with anything else.
  EXPECT_EQ(std::string(state.eeprom.begin() + 94, state.eeprom.begin() + 100), "second");
  EXPECT_EQ(state.eeprom[100], 0xFF);
}

// Two damages, each named in the error: a folder that does not exist names identity.json, and a
// whole saved folder whose eeprom.bin was cut to the five bytes "short" names eeprom.bin.
TEST_F(StateTest, DamagedFolderIsReportedNotGuessed) {
  std::string error;
  EXPECT_FALSE(devsim::LoadState(dir.Sub("missing"), &error));
  EXPECT_NE(error.find("identity.json"), std::string::npos) << error;

  ASSERT_TRUE(devsim::SaveState(dir.path(), Device("HS1")));
  std::ofstream(dir.Sub("eeprom.bin"), std::ios::binary | std::ios::trunc) << "short";
  EXPECT_FALSE(devsim::LoadState(dir.path(), &error));
  EXPECT_NE(error.find("eeprom.bin"), std::string::npos) << error;
}

struct BadChangeCase {
  const char* what;
  devsim::IdentityChanges changes;
};

devsim::IdentityChanges Serial(const char* text) {
  devsim::IdentityChanges c;
  c.serialNumber = text;
  return c;
}

// Each case breaks one rule on its own. Text 1 runs from byte 64 up to text 2 at 94, which is 30
// bytes, so 31 is one too many. The identifier fills bytes 8 to 15 of the identity, which is 8
// bytes, so 7 is too short. Type 33 is one past the highest number the name parser takes.
const BadChangeCase kBadChanges[] = {
    {"lower-case letter", Serial("b-07-1234")},
    {"group without its leading zero", Serial("B-7-1234")},
    {"group above a byte", Serial("B-256-1234")},
    {"number out of reach", Serial("B-07-25656")},
    {"no dashes", Serial("B071234")},
    {"empty", Serial("")},
    {"text of 31 bytes",
     [] {
       devsim::IdentityChanges c;
       c.text1 = std::string(31, 'x');
       return c;
     }()},
    {"identifier of 7 bytes",
     [] {
       devsim::IdentityChanges c;
       c.identifier = "  KL1 A";
       return c;
     }()},
    {"type 33",
     [] {
       devsim::IdentityChanges c;
       c.type = 33;
       return c;
     }()},
};

// Each case starts from a fresh KL1A state, and a refusal must come with a non-empty reason.
TEST_F(StateTest, BadChangesAreRefusedWithAReason) {
  for (const BadChangeCase& c : kBadChanges) {
    devsim::DeviceState state = Device("KL1A");
    std::string error;
    EXPECT_FALSE(devsim::ApplyChanges(state, c.changes, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
}

struct TypeNameCase {
  const char* name;
  std::optional<int> type;
};

// Names match without regard to case. Plain decimal numbers 0 to 32 are taken as type numbers.
// Anything else, including an empty name or a trailing space, gives nullopt.
const TypeNameCase kTypeNames[] = {
    {"KL1A", 0},
    {"KL1A-96k", 1},
    {"PXR(-TP)", 24},
    {"pxr(-tp)", 24},
    {"RIF Engine", 10},
    {"32", 32},
    {"0", 0},
    {"33", std::nullopt},
    {"-1", std::nullopt},
    {"Unknown", std::nullopt},
    {"", std::nullopt},
    {"KL1A ", std::nullopt},
};

TEST(TypeNameTest, ShortNamesAndNumbers) {
  for (const TypeNameCase& c : kTypeNames) {
    EXPECT_EQ(devsim::ParseTypeName(c.name), c.type) << '"' << c.name << '"';
  }
}

}  // namespace
}  // namespace devsim_test
