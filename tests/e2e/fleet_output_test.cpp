// The output of a run over many devices: display changes of several devices, mixed as their
// threads send them, each line told apart by its device.

#include <gtest/gtest.h>

#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/fleet_output.h"
#include "fleet/rollout.h"

namespace veltr::cli {
namespace {

// Everything printed, read back from a temporary file.
std::string Printed(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char chunk[4096];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    text.append(chunk, got);
  }
  return text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

const DeviceTag kEthernet = {"B07-1234", "PXR-FX", "Ethernet", "10.0.4.21"};
const DeviceTag kSerial = {"A01-0001", "KL1A", "COM2", ""};

DisplayChange Block(uint32_t block, uint32_t blocks, bool ended = false) {
  DisplayChange change;
  change.page = 1;
  change.line = 3;
  change.text = "   Uploading " + std::to_string(block) + " block of " + std::to_string(blocks) +
                " ..." + (ended ? " Done" : "");
  change.progress = {UploadStep::Logic, block, blocks, ended};
  return change;
}

DisplayChange Line(uint32_t line, const std::string& text) {
  DisplayChange change;
  change.line = line;
  change.text = text;
  return change;
}

class FleetOutputTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(file_, nullptr); }
  void TearDown() override { std::fclose(file_); }
  std::FILE* file_ = std::tmpfile();
};

// Two devices upload at once: every line names its device, and each device's lines read as its
// own single run would print them into a file.
TEST_F(FleetOutputTest, IntoAFileEveryLineStartsWithItsDevice) {
  FleetOutput output(file_, false, false);
  const size_t a = output.Add(kEthernet);
  const size_t b = output.Add(kSerial);
  output.Start();
  output.Display(a, Line(0, "   Searching Ethernet ... Connection established"));
  for (uint32_t block = 1; block <= 10; ++block) {
    output.Display(a, Block(block, 10));
    output.Display(b, Block(block, 10));
  }
  output.Display(a, Block(10, 10, true));
  output.Message(b, "Firmware upgrade failed: no response.\nSecond line", MessageIcon::Stop);

  const auto lines = Lines(Printed(file_));
  ASSERT_FALSE(lines.empty());
  size_t ofA = 0;
  size_t ofB = 0;
  for (const auto& line : lines) {
    const bool isA = line.rfind("[B07-1234 10.0.4.21] ", 0) == 0;
    const bool isB = line.rfind("[A01-0001 COM2] ", 0) == 0;
    EXPECT_TRUE(isA || isB) << line;
    ofA += isA;
    ofB += isB;
  }
  EXPECT_GT(ofA, 2u);
  EXPECT_GT(ofB, 2u);
  const std::string text = Printed(file_);
  EXPECT_NE(text.find("[B07-1234 10.0.4.21]    Uploading 1 block of 10 ...\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("[B07-1234 10.0.4.21]    Uploading 10 block of 10 ... Done\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[A01-0001 COM2] Firmware upgrade failed: no response.\n"
                      "[A01-0001 COM2] Second line\n"),
            std::string::npos)
      << text;
}

TEST_F(FleetOutputTest, JsonEventsCarryTheirDeviceAndTheResultListsEveryDevice) {
  FleetOutput output(file_, false, true);
  const size_t a = output.Add(kEthernet);
  output.Add(kSerial);
  output.Display(a, Block(3, 10));
  FleetResult done;
  done.message = "Firmware upgrade succeeded.";
  done.before = {true, 211, 211};
  done.after = {true, 213, 213};
  done.seconds = 12.5;
  FleetResult skipped;
  skipped.state = FleetResult::State::Skipped;
  skipped.code = 9;
  skipped.message = "Not reachable";
  output.Finish("upgrade", kExitSomeDevicesFailed, "1 of 2 devices failed", {done, skipped});

  const auto lines = Lines(Printed(file_));
  ASSERT_EQ(lines.size(), 2u);
  const auto event = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(event["block"], 3);
  EXPECT_EQ(event["device"], nlohmann::json({{"serial", "B07-1234"},
                                             {"type", "PXR-FX"},
                                             {"port", "Ethernet"},
                                             {"address", "10.0.4.21"},
                                             {"usbNode", ""}}));
  const auto result = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(result["event"], "result");
  EXPECT_EQ(result["code"], kExitSomeDevicesFailed);
  ASSERT_EQ(result["devices"].size(), 2u);
  EXPECT_EQ(result["devices"][0]["device"]["serial"], "B07-1234");
  EXPECT_EQ(result["devices"][0]["code"], 0);
  EXPECT_EQ(result["devices"][0]["before"]["logic"], "2.11");
  EXPECT_EQ(result["devices"][0]["after"]["processor"], "2.13");
  EXPECT_EQ(result["devices"][0]["seconds"], 12.5);
  EXPECT_EQ(result["devices"][1]["state"], "skipped");
  EXPECT_EQ(result["devices"][1]["message"], "Not reachable");
  EXPECT_TRUE(result["devices"][1]["after"].is_null());
}

// On a terminal the board keeps one line per device and draws it again in place.
TEST_F(FleetOutputTest, OnATerminalEachDeviceKeepsOneLineRedrawnInPlace) {
  FleetOutput output(file_, true, false);
  const size_t a = output.Add(kEthernet);
  output.Add(kSerial);
  output.Start();
  output.Display(a, Block(5, 10, true));
  const std::string text = Printed(file_);
  EXPECT_NE(text.find("\033[2F"), std::string::npos) << "the cursor goes back over two lines";

  const std::string line =
      FleetOutput::BoardLine(kEthernet, Block(5, 10).text, Block(5, 10).progress);
  EXPECT_EQ(line.rfind("PXR-FX   B07-1234   10.0.4.21", 0), 0u) << line;
  EXPECT_NE(line.find("logic        [########........] 5/10"), std::string::npos) << line;
  const std::string hostile = FleetOutput::BoardLine({"\033]0;x\a", "KL1A", "COM1", ""}, "", {});
  EXPECT_EQ(hostile.find('\033'), std::string::npos) << "device texts shown escaped";
}

// A board line wider than the terminal wraps, and the next redraw, going back up one row per
// device, lands inside the board: every line fits 80 columns, and a narrower terminal cuts it.
TEST_F(FleetOutputTest, BoardLinesFitTheTerminalSoRedrawsStayInPlace) {
  const DeviceTag widest = {"A-01-0010", "PL1-TP", "Ethernet", "255.255.255.255"};
  for (const auto& progress : {Block(1009, 1009), Block(0, 1009), Block(922, 922)}) {
    const std::string line = FleetOutput::BoardLine(widest, progress.text, progress.progress);
    EXPECT_LT(line.size(), 80u) << line;
  }
  EXPECT_LT(FleetOutput::BoardLine(widest, std::string(200, 'x'), {}).size(), 80u);

  int master = -1;
  int slave = -1;
  winsize size{};
  size.ws_col = 50;
  size.ws_row = 24;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
  std::FILE* terminal = fdopen(slave, "w");
  ASSERT_NE(terminal, nullptr);
  {
    FleetOutput output(terminal, true, false);
    const size_t a = output.Add(widest);
    output.Start();
    output.Display(a, Block(500, 1009));
  }
  std::fclose(terminal);
  std::string shown;
  char chunk[4096];
  for (ssize_t got = 0; (got = read(master, chunk, sizeof chunk)) > 0;) {
    shown.append(chunk, static_cast<size_t>(got));
  }
  close(master);
  ASSERT_NE(shown.find("A-01-0010"), std::string::npos) << shown;
  std::istringstream rows(shown);
  for (std::string row; std::getline(rows, row, '\n');) {
    // What follows the last "erase line" is what the row shows.
    const size_t erase = row.rfind("\033[K");
    const std::string visible = erase == std::string::npos ? row : row.substr(erase + 3);
    EXPECT_LE(visible.size(), 50u) << visible;
  }
  EXPECT_EQ(FleetOutput::ClipToColumns("ab\u00e9cd", 3), "ab\u00e9");
}

// A board taller than the terminal: the cursor cannot go back up past the top of the screen, so
// every redraw would scroll and leave copies of the board behind. It keeps to the terminal's rows,
// the devices at work shown first and one line for the rest.
TEST_F(FleetOutputTest, ABoardOfMoreDevicesThanTheTerminalHasRowsStaysOnTheScreen) {
  int master = -1;
  int slave = -1;
  winsize size{};
  size.ws_col = 80;
  size.ws_row = 24;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
  std::string shown;
  std::thread reader([&] {
    char chunk[4096];
    for (ssize_t got = 0; (got = read(master, chunk, sizeof chunk)) > 0;) {
      shown.append(chunk, static_cast<size_t>(got));
    }
  });
  std::FILE* terminal = fdopen(slave, "w");
  ASSERT_NE(terminal, nullptr);
  {
    FleetOutput output(terminal, true, false);
    for (size_t n = 0; n < 40; ++n) {
      output.Add({"S-" + std::to_string(100 + n), "PXR-FX", "Ethernet", "10.0.4.1"});
    }
    output.Start();
    output.Display(30, Block(5, 10));
    output.Note(31, "Waiting for the device");
    output.WaveStarted(1, 2, {0, 1});
  }
  std::fclose(terminal);
  reader.join();
  close(master);
  // Every redraw goes back over what it drew, which fits the screen.
  size_t redraws = 0;
  for (size_t at = shown.find("\033["); at != std::string::npos; at = shown.find("\033[", at + 1)) {
    const size_t end = shown.find_first_not_of("0123456789", at + 2);
    if (end != std::string::npos && shown[end] == 'F') {
      EXPECT_LE(std::stoul(shown.substr(at + 2, end - at - 2)), 23u) << shown.substr(at, 8);
      ++redraws;
    }
  }
  EXPECT_GE(redraws, 2u);
  // The wave's line goes above the board, which is drawn again below it.
  ASSERT_NE(shown.rfind("Wave 1 of 2: 2 devices."), std::string::npos) << shown;
  const std::string last = shown.substr(shown.rfind("Wave 1 of 2: 2 devices."));
  EXPECT_NE(last.find("+ 18 more devices"), std::string::npos) << last;
  EXPECT_NE(last.find("S-130"), std::string::npos) << "the device at work is shown";
  EXPECT_NE(last.find("S-100"), std::string::npos) << last;
  EXPECT_EQ(last.find("S-139"), std::string::npos) << last;

  // Which rows: all that fit with one to spare; else those at work first, in their order.
  const UploadProgress idle{};
  const UploadProgress working{UploadStep::Logic, 1, 10, false};
  const UploadProgress ended{UploadStep::Logic, 10, 10, true};
  EXPECT_EQ(FleetOutput::BoardRows({idle, idle, idle}, 0), (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ(FleetOutput::BoardRows({idle, idle, idle}, 4), (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ(FleetOutput::BoardRows({idle, idle, idle, idle}, 4), (std::vector<size_t>{0, 1}));
  EXPECT_EQ(FleetOutput::BoardRows({ended, idle, working, idle, working}, 4),
            (std::vector<size_t>{2, 4}));
  EXPECT_EQ(FleetOutput::BoardRows({ended, idle, working, idle, idle}, 5),
            (std::vector<size_t>{0, 1, 2}));
}

TEST_F(FleetOutputTest, SummaryRowsShowVersionsResultAndTime) {
  FleetResult upToDate;
  upToDate.state = FleetResult::State::UpToDate;
  upToDate.before = upToDate.after = {true, 213, 213};
  FleetResult notStarted;
  notStarted.state = FleetResult::State::NotStarted;
  const auto lines = FleetOutput::SummaryLines({kEthernet, kSerial}, {upToDate, notStarted});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("2.13/2.13 -> 2.13/2.13"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("up to date"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("A01-0001 COM2"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("- -> -"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("not started"), std::string::npos) << lines[2];
  for (const auto& line : lines) {
    EXPECT_LT(line.size(), 80u) << line;
  }
  EXPECT_EQ(lines[0].find("Type"), lines[1].find("PXR-FX")) << "columns line up";

  // A device a signal kept from starting, as the run ends it: the reason once, in the run's words,
  // not behind the state word again.
  FleetResult stopped = notStarted;
  stopped.code = kNotStartedCode;
  stopped.message = NotStartedMessage(SIGTERM);
  const auto stoppedLines = FleetOutput::SummaryLines({kSerial}, {stopped});
  ASSERT_EQ(stoppedLines.size(), 2u);
  const std::string reason = "s  -          Not started: stopped by SIGTERM.";
  const std::string& row = stoppedLines[1];
  ASSERT_GE(row.size(), reason.size()) << row;
  EXPECT_EQ(row.substr(row.size() - reason.size()), reason) << row;
  EXPECT_EQ(row.find("not started"), std::string::npos) << row;
}

// Held and left-out devices never read as upgraded; the came-back check shows in a column of its
// own and in each JSON entry.
TEST_F(FleetOutputTest, HeldAndCameBackInTheSummaryAndTheJson) {
  FleetResult back;
  back.message = "Firmware upgrade succeeded.";
  back.cameBack = true;
  FleetResult notBack;
  notBack.code = 1;
  notBack.message = "Firmware upgrade failed: the device did not come back after the upgrade.";
  notBack.cameBack = false;
  FleetResult held;
  held.state = FleetResult::State::Held;
  held.code = kHeldCode;
  held.message = HeldMessage(1, 0);
  FleetResult serial;  // upgraded on a serial line: nothing to ask it with
  serial.message = "Firmware upgrade succeeded.";
  const std::vector<FleetResult> results = {back, notBack, held, serial};
  const std::vector<DeviceTag> devices = {kEthernet, kEthernet, kEthernet, kSerial};

  const auto lines = FleetOutput::SummaryLines(devices, results, true);
  ASSERT_EQ(lines.size(), 5u);
  const size_t column = lines[0].find("Came back");
  ASSERT_NE(column, std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].substr(column, 5), "yes  ") << lines[1];
  EXPECT_EQ(lines[2].substr(column, 4), "no  ") << lines[2];
  EXPECT_EQ(lines[3].substr(column, 3), "-  ") << lines[3];
  EXPECT_NE(lines[3].find("Held: the rollout stopped after 1 device failed (limit 0)."),
            std::string::npos)
      << lines[3];
  EXPECT_EQ(lines[4].substr(column, 11), "not checked") << lines[4];
  EXPECT_EQ(FleetOutput::SummaryLines({kSerial}, {serial})[1].find("not checked"),
            std::string::npos)
      << "a run that checks nothing says nothing was left unchecked";

  FleetOutput output(file_, false, true);
  for (const auto& device : devices) {
    output.Add(device);
  }
  output.Finish("upgrade", kExitSomeDevicesFailed, "4 devices: 1 failed, 1 held", results);
  const auto result = nlohmann::json::parse(Lines(Printed(file_)).back());
  ASSERT_EQ(result["devices"].size(), 4u);
  EXPECT_EQ(result["devices"][0]["came_back"], true);
  EXPECT_EQ(result["devices"][1]["came_back"], false);
  EXPECT_TRUE(result["devices"][2]["came_back"].is_null());
  EXPECT_EQ(result["devices"][2]["state"], "held");
  EXPECT_EQ(result["devices"][2]["code"], kHeldCode);
  EXPECT_NE(result["devices"][2]["code"], 0);
  EXPECT_EQ(result["devices"][2]["message"], HeldMessage(1, 0));
}

// The question between waves, as asked, and its answer without anyone at the terminal.
TEST_F(FleetOutputTest, TheQuestionBetweenWavesIsAnsweredAsTheRunsFirst) {
  const WaveReport ended{1, 3, 1, 1, 0, 0, 0};
  EXPECT_EQ(FleetOutput::NextWaveQuestion(ended, 12),
            "Wave 1 of 3 ended: 1 succeeded. Start wave 2 (12 devices)?");
  EXPECT_EQ(FleetOutput::FirstWaveQuestion(3, 1), "Start wave 1 of 3 (1 device)?");
  {
    FleetOutput output(file_, false, false);
    output.AnswerWaves(true, false);
    EXPECT_TRUE(output.NextWave(ended, 12));
    output.AnswerWaves(false, false);
    EXPECT_FALSE(output.NextWave(ended, 12));
  }
  const std::string text = Printed(file_);
  EXPECT_NE(text.find("Start wave 2 (12 devices)?\n-> yes (--yes)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Start wave 2 (12 devices)?\n-> not answered: run with --yes to confirm\n"),
            std::string::npos)
      << text;
}

// On a terminal without --yes the question waits for its answer on stdin; a signal while it waits
// is a no.
TEST_F(FleetOutputTest, TheQuestionBetweenWavesWaitsForTheAnswerOrASignal) {
  const WaveReport ended{1, 2, 1, 1, 0, 0, 0};
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  const int savedStdin = dup(STDIN_FILENO);
  ASSERT_EQ(dup2(pipeEnds[0], STDIN_FILENO), STDIN_FILENO);
  std::cin.clear();
  FleetOutput output(file_, false, false);
  output.AnswerWaves(false, true);
  ASSERT_EQ(write(pipeEnds[1], "y\n", 2), 2);
  const bool yes = output.NextWave(ended, 3);
  ASSERT_EQ(write(pipeEnds[1], "\n", 1), 1);  // the default: no
  const bool empty = output.NextWave(ended, 3);
  std::thread signal([&output] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    output.Stopping(SIGTERM);
  });
  const bool signalled = output.NextWave(ended, 3);
  signal.join();
  dup2(savedStdin, STDIN_FILENO);
  close(savedStdin);
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  std::cin.clear();
  EXPECT_TRUE(yes);
  EXPECT_FALSE(empty);
  EXPECT_FALSE(signalled);
}

}  // namespace
}  // namespace veltr::cli
