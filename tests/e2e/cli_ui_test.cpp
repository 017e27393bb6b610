// The command line's side of a device listing: the rows it prints and the device --first takes.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cli_output.h"
#include "cli/cli_ui.h"
#include "engine/run_end.h"

#include <nlohmann/json.hpp>
#include "transport/device_identity.h"

namespace veltr::cli {
namespace {

// What a CliOutput printed, caught in memory.
class Captured {
 public:
  Captured() : file_(open_memstream(&data_, &size_)) {}
  ~Captured() {
    std::fclose(file_);
    std::free(data_);
  }
  std::FILE* File() { return file_; }
  std::string Text() {
    std::fflush(file_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  std::FILE* file_;
};

const std::vector<FoundDevice> kFound = {
    {-1, -1, kDeviceNotResponding, "", ""},
    {0, 5, kDeviceOk, "A07-0625", ""},
    {24, 1, kDeviceOk, "B12-9999", ""},
    {-1, -1, kDeviceNotAvailable, "", ""},
};

TEST(FoundDeviceLineTest, AnsweredDevicesShowWhatTheySaidOthersOnlyTheirStatus) {
  const std::string ok = FoundDeviceLine(2, kFound[1]);
  EXPECT_NE(ok.find("  2  "), std::string::npos) << ok;
  EXPECT_NE(ok.find("KL1A"), std::string::npos) << ok;
  EXPECT_NE(ok.find("A07-0625"), std::string::npos) << ok;
  EXPECT_NE(ok.find("Upgrade"), std::string::npos) << ok;
  EXPECT_EQ(ok.substr(ok.size() - 2), "Ok") << ok;

  const std::string silent = FoundDeviceLine(1, kFound[0]);
  EXPECT_EQ(silent.find("Unknown"), std::string::npos) << silent;
  EXPECT_NE(silent.find("Not responding"), std::string::npos) << silent;
  EXPECT_NE(FoundDeviceLine(4, kFound[3]).find("Not available"), std::string::npos);

  // The columns line up under the heading, whatever the row says.
  const std::string heading = FoundDeviceHeading();
  EXPECT_EQ(ok.find("A07-0625"), heading.find("Serial number"));
  EXPECT_EQ(silent.find("Not responding"), heading.find("Status"));
}

struct SelectCase {
  const char* name;
  bool first;
  std::vector<FoundDevice> found;
  const char* chosen;  // nullptr: none
};

class SelectDeviceTest : public ::testing::TestWithParam<SelectCase> {};

TEST_P(SelectDeviceTest, TakesTheFirstOkDeviceOnlyWhenAskedTo) {
  const SelectCase& c = GetParam();
  Captured out;
  CliOutput output(out.File(), false, false);
  CliUi::Answers answers;
  answers.first = c.first;
  CliUi ui(output, answers);
  const auto chosen = ui.SelectDevice(kPortUsb, c.found);
  if (c.chosen == nullptr) {
    EXPECT_FALSE(chosen.has_value());
    // Without a choice the user gets the list to choose from.
    const std::string text = out.Text();
    for (size_t i = 0; i < c.found.size(); ++i) {
      EXPECT_NE(text.find(FoundDeviceLine(i + 1, c.found[i])), std::string::npos) << text;
    }
    return;
  }
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->serialNumber, c.chosen);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelectDeviceTest,
    ::testing::Values(SelectCase{"FirstSkipsDevicesThatDidNotAnswer", true, kFound, "A07-0625"},
                      SelectCase{"WithoutFirstOnlyLists", false, kFound, nullptr},
                      SelectCase{"FirstWithNoneOkLists", true, {kFound[0], kFound[3]}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FoundDeviceRowTest, JsonTellsTypeModeAndSerialNumberOnlyOfDevicesThatAnswered) {
  Captured out;
  CliOutput output(out.File(), false, true);
  PrintFoundDevices(output, kFound);
  const std::string text = out.Text();
  EXPECT_NE(text.find("{\"event\":\"device\",\"mode\":\"Upgrade\",\"row\":2,\"serialNumber\":"
                      "\"A07-0625\",\"status\":\"Ok\",\"statusCode\":0,\"type\":\"KL1A\"}"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("{\"event\":\"device\",\"row\":1,\"status\":\"Not responding\","
                      "\"statusCode\":1}"),
            std::string::npos)
      << text;
}

// A serial number letter sent as LF or NUL: the row stays one whole line and the serial number
// does not vanish; a letter that is a backslash cannot pass for an escape.
TEST(FoundDeviceLineTest, ControlLettersStayInTheRowAsEscapes) {
  const struct {
    uint8_t letter;
    const char* shown;
  } cases[] = {{0x0A, "\\x0a07-0625"},
               {0x00, "\\x0007-0625"},
               {0x1B, "\\x1b07-0625"},
               {'\\', "\\\\07-0625"},
               {0xFF, "\\xff07-0625"}};
  for (const auto& c : cases) {
    const FoundDevice device{0, 5, kDeviceOk, SerialNumberText(c.letter, 7, 3, 25), "10.0.0.2"};
    for (const bool withAddress : {false, true}) {
      FoundDevice shown = device;
      shown.address = withAddress ? device.address : "";
      const std::string line = FoundDeviceLine(1, shown);
      EXPECT_EQ(line.find_first_of(std::string("\n\r\x1b\0", 4)), std::string::npos) << line;
      EXPECT_NE(line.find(c.shown), std::string::npos) << line;
    }
  }
}

// On a terminal, the lines redrawn in place carry only the program's own line control; a device
// text's ESC, OSC, DEL, C1 and LF come out as escapes.
TEST(CliOutputTest, TerminalRedrawShowsDeviceControlsAsEscapes) {
  Captured captured;
  {
    CliOutput output(captured.File(), true, false);
    DisplayChange change;
    change.kind = DisplayChange::Kind::Line;
    change.text = "   Current User Text 1: \"\x1b]52;c;QQ==\x07\x7f\xc2\x9bX\nY\"";
    output.Display(change);
    output.Flush();
  }
  std::string text = captured.Text();
  // The program's own: carriage return and erase-line before a redraw.
  for (size_t at; (at = text.find("\r\x1b[K")) != std::string::npos;) {
    text.erase(at, 4);
  }
  // Drawn as it came, then once more as the line ends.
  const std::string shown = "   Current User Text 1: \"\\x1b]52;c;QQ==\\x07\\x7f\\u009bX\\x0aY\"";
  EXPECT_EQ(text, shown + shown + "\n");
}

TEST(JsonLineTest, DelAndC1ControlsAreEscapedLikeTheOthers) {
  const std::string line = JsonLine(
      nlohmann::json({{"text", "\x1b\x7f\xc2\x80\xc2\x9b\xc2\x9f\xc2\xa0\\u0085\xc3\xa9"}}));
  EXPECT_EQ(line, "{\"text\":\"\\u001b\\u007f\\u0080\\u009b\\u009f\xc2\xa0\\\\u0085\xc3\xa9\"}");
  EXPECT_EQ(nlohmann::json::parse(line)["text"],
            "\x1b\x7f\xc2\x80\xc2\x9b\xc2\x9f\xc2\xa0\\u0085\xc3\xa9");
}

// The run's status follows its own job, unless that succeeded and leaving upgrade mode after it
// failed: then neither success nor the job's failure.
TEST(EndOfRunTest, AFailedStepAfterASuccessIsNotASuccess) {
  const JobOutcome search = JobOutcome::OfSearch(ConnectResult::Connected);
  const JobOutcome upgraded = JobOutcome::OfWork(FirmwareUpgrade, Ok);
  const JobOutcome booted = JobOutcome::OfWork(DeviceBoot, Ok);
  const JobOutcome notBooted = JobOutcome::OfWork(DeviceBoot, NoResponse);
  const struct {
    const char* name;
    JobKind kind;
    std::vector<JobOutcome> outcomes;
    int32_t code;
    std::string message;
  } cases[] = {
      {"upgrade then boot", FirmwareUpgrade, {search, upgraded, booted}, 0, "last"},
      {"upgrade then no boot",
       FirmwareUpgrade,
       {search, upgraded, notBooted},
       kExitStillInUpgradeMode,
       kStillInUpgradeModeText},
      {"failed upgrade",
       FirmwareUpgrade,
       {search, JobOutcome::OfWork(FirmwareUpgrade, CommunicationFailed)},
       3,
       "last"},
      {"boot that failed", DeviceBoot, {search, notBooted}, NoResponse, "last"},
      {"no job of its own",
       SettingsErase,
       {JobOutcome::OfSearch(ConnectResult::NoDeviceFound)},
       9,
       "last"},
      {"nothing at all", UserTextUpgrade, {}, InternalError, "last"},
  };
  for (const auto& c : cases) {
    const RunEnd end = EndOfRun(c.kind, c.outcomes, "last");
    EXPECT_EQ(end.code, c.code) << c.name;
    EXPECT_EQ(end.message, c.message) << c.name;
  }
}

DisplayChange SearchLine(const std::string& text) {
  DisplayChange change;
  change.kind = DisplayChange::Kind::Line;
  change.line = 1;
  change.text = text;
  return change;
}

DisplayChange WaitingNotice(const std::string& text) {
  DisplayChange change;
  change.kind = DisplayChange::Kind::Waiting;
  change.text = text;
  return change;
}

// What is left on screen of terminal output: each carriage return or erase starts the line over.
std::vector<std::string> ScreenLines(const std::string& printed) {
  std::vector<std::string> lines(1);
  for (size_t i = 0; i < printed.size(); ++i) {
    if (printed.compare(i, 4, "\r\033[K") == 0) {
      lines.back().clear();
      i += 3;
    } else if (printed[i] == '\n') {
      lines.emplace_back();
    } else {
      lines.back() += printed[i];
    }
  }
  return lines;
}

struct WaitingCase {
  const char* name;
  bool terminal;
  bool json;
  bool shown;  // the notice reaches the output at all
};

class WaitingNoticeTest : public ::testing::TestWithParam<WaitingCase> {};

// The notice is the terminal's only: a log holds the system's texts alone, and once the wait is
// over nothing of it stays on the screen either.
TEST_P(WaitingNoticeTest, IsTransientOnATerminalAndAbsentFromAPlainLog) {
  const auto& c = GetParam();
  Captured out;
  CliOutput output(out.File(), c.terminal, c.json);
  const std::string waiting = "Waiting for an answer on COM1 (attempt 2 of 3)";
  output.Display(SearchLine("   Searching COM1 ..."));
  output.Display(WaitingNotice(waiting));
  const std::string during = out.Text();
  output.Display(WaitingNotice(""));
  output.Display(SearchLine("   Searching COM1 ... No device connected to port"));
  output.Display(WaitingNotice(waiting));  // a wait that the next message cuts short
  output.Message("Cannot establish connection!", MessageIcon::Exclamation);
  const std::string all = out.Text();

  EXPECT_EQ(during.find(waiting) != std::string::npos, c.shown) << during;
  if (c.json) {
    return;
  }
  if (c.terminal) {
    const auto lines = ScreenLines(during);
    EXPECT_NE(lines.back().find(waiting), std::string::npos) << "beside the line being drawn";
    EXPECT_EQ(lines.back().rfind("   Searching COM1 ...", 0), 0u) << lines.back();
  }
  const std::vector<std::string> expected = {"   Searching COM1 ... No device connected to port",
                                             "Cannot establish connection!", ""};
  EXPECT_EQ(ScreenLines(all), expected) << all;
}

INSTANTIATE_TEST_SUITE_P(Outputs, WaitingNoticeTest,
                         ::testing::Values(WaitingCase{"Terminal", true, false, true},
                                           WaitingCase{"PlainLog", false, false, false},
                                           WaitingCase{"Json", false, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltr::cli
