/*
 * Shows a run of one job over many devices. Each device has a row holding a CliOutput tagged with
 * that device, and events arrive by row index under one mutex, since they can come from several
 * threads. Without a terminal, or with JSON, each event is handed to the row's CliOutput, so the
 * devices' lines come out tagged and interleaved. On a terminal, events only update a row's step
 * and progress, and a board at the bottom of the screen is redrawn in place at most every
 * kRedrawInterval. Wave notices, answers to wave questions and the stop notice are written above
 * the board, which is then drawn again below them. Finish ends the run with one JSON result event
 * or a summary table.
 */
#include "cli/fleet_output.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/terminal.h"
#include "engine/device_info.h"
#include "engine/text_codec.h"
#include "fleet/rollout.h"

namespace veltr::cli {
namespace {

// A board line fits 80 columns: 36 for the device, then the step, or while an upload runs its
// name, a bar and the block count.
constexpr int kBoardBarWidth = 16;
// The 36 columns of the device head plus these 43 make 79, which leaves the last of 80 columns
// free.
constexpr size_t kBoardStepWidth = 43;
constexpr size_t kBoardUploadNameWidth = 12;
// A board of many devices redrawn at every block would flood a slow terminal.
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

// The same words serve the JSON "state" member and the summary's Result column. The final return
// is reached only by a value outside the enum.
const char* StateWord(FleetResult::State state) {
  switch (state) {
    case FleetResult::State::Done:
      return "done";
    case FleetResult::State::UpToDate:
      return "up to date";
    case FleetResult::State::Skipped:
      return "skipped";
    case FleetResult::State::NotStarted:
      return "not started";
    case FleetResult::State::Held:
      return "held";
  }
  return "done";
}

nlohmann::json CameBackJson(const std::optional<bool>& cameBack) {
  if (!cameBack) {
    return nullptr;
  }
  return *cameBack;
}

// "not checked" appears only when verification was asked for and the device was upgraded (Done
// with code 0) without an answer on whether it came back. Every other case without an answer shows
// "-".
std::string CameBackCell(const FleetResult& result, bool verified) {
  if (result.cameBack) {
    return *result.cameBack ? "yes" : "no";
  }
  const bool upgraded = result.state == FleetResult::State::Done && result.code == 0;
  return verified && upgraded ? "not checked" : "-";
}

nlohmann::json VersionsJson(const FleetVersions& versions) {
  if (!versions.known) {
    return nullptr;
  }
  return {{"logic", FormatVersion(versions.logic)},
          {"processor", FormatVersion(versions.processor)}};
}

std::string FirstLine(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

// The length is counted in bytes. A 50-byte text fitted to 43 keeps its first 40 bytes and adds
// "...", giving 43.
std::string Fit(const std::string& text, size_t width) {
  return text.size() <= width ? text : text.substr(0, width - 3) + "...";
}

}  // namespace

FleetOutput::FleetOutput(std::FILE* out, bool terminal, bool json)
    : out_(out), terminal_(terminal && !json), json_(json) {}

FleetOutput::~FleetOutput() = default;

// The returned index is the row number that every per-device method takes. Each row's CliOutput is
// built as not being a terminal, so even in a terminal run its output has the file form.
size_t FleetOutput::Add(const DeviceTag& device) {
  std::lock_guard lock(mutex_);
  Row row;
  row.device = device;
  row.output = std::make_unique<CliOutput>(out_, false, json_);
  row.output->Tag(device);
  rows_.push_back(std::move(row));
  return rows_.size() - 1;
}

// Only the tag changes. The redraw is throttled, so the new name can wait for the next draw.
void FleetOutput::Renamed(size_t row, const DeviceTag& device) {
  std::lock_guard lock(mutex_);
  rows_[row].device = device;
  rows_[row].output->Tag(device);
  Redraw(false);
}

void FleetOutput::Start() {
  std::lock_guard lock(mutex_);
  Redraw(true);
}

void FleetOutput::Write(const std::string& text) {
  // Each write is flushed at once, and the stream's error flag is cleared, so a failed write
  // leaves no error state behind for the writes after it.
  std::fputs(text.c_str(), out_);
  std::fflush(out_);
  std::clearerr(out_);
}

std::string FleetOutput::BoardLine(const DeviceTag& device, const std::string& step,
                                   const UploadProgress& progress) {
  char head[96];
  std::snprintf(head, sizeof head, "%-8s %-10s %-15s ", VisibleText(device.type).c_str(),
                VisibleText(device.serial).c_str(),
                VisibleText(device.address.empty() ? device.port : device.address).c_str());
  std::string line = head;
  // The bar is drawn only while a step runs, has not ended and knows its block count. For block
  // 129 of 922, 129 * 16 / 922 fills 2 of 16 cells. The min keeps the bar within bounds when block
  // exceeds blocks, and the 64-bit product cannot overflow.
  if (progress.Any() && !progress.ended && progress.blocks > 0) {
    // "Uploading 129 block of 922 ..." says no more than the bar and its count.
    const auto filled = static_cast<size_t>(uint64_t{std::min(progress.block, progress.blocks)} *
                                            kBoardBarWidth / progress.blocks);
    std::string name = UploadStepName(progress.step);
    // The step name is padded to 12 columns so that bars of different steps start in the same
    // column.
    name.resize(std::max(name.size(), kBoardUploadNameWidth), ' ');
    line += name + " [" + std::string(filled, '#') + std::string(kBoardBarWidth - filled, '.') +
            "] " + std::to_string(progress.block) + "/" + std::to_string(progress.blocks);
  } else {
    line += Fit(VisibleText(step), kBoardStepWidth);
  }
  return line;
}

// A byte of the form 10xxxxxx continues a sequence, so only lead bytes are counted. With columns
// 3, "abcd" becomes "abc".
std::string FleetOutput::ClipToColumns(const std::string& line, size_t columns) {
  size_t shown = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    // A UTF-8 sequence takes one column and is never cut.
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80 && shown++ == columns) {
      return line.substr(0, i);
    }
  }
  return line;
}

// The board takes the last rows of the terminal: the cursor goes back up over it and every line
// is written again. The cursor cannot go up past the top of the screen, so a board taller than the
// terminal would scroll on every redraw: it then shows as many devices as fit, those at work
// first, and one line for the rest.
void FleetOutput::Redraw(bool now) {
  // With now false, a redraw within kRedrawInterval of the last one is skipped. There is no timer,
  // so a skipped change shows at the next draw of any row. ESC[nF moves the cursor to the start of
  // the line n lines up, and each line is cleared with ESC[K before it is written.
  if (!terminal_) {
    return;
  }
  const auto time = std::chrono::steady_clock::now();
  if (!now && time - lastDraw_ < kRedrawInterval) {
    return;
  }
  lastDraw_ = time;
  std::string text;
  // On the first draw, or after text was written above the board (drawn_ false), there is nothing
  // to go back up over.
  if (drawn_ && drawnLines_ > 0) {
    text += "\033[" + std::to_string(drawnLines_) + "F";
  }
  // A line longer than the terminal is wide would wrap onto a second row, and going back up over
  // the board would then land inside it.
  const int columns = TerminalColumns(out_);
  // A width of 0 or 1 is taken as unknown, and lines are not clipped then. Otherwise a line is
  // clipped to one column less than the width.
  const bool sized = columns > 1;
  std::vector<UploadProgress> progress;
  for (const Row& row : rows_) {
    progress.push_back(row.progress);
  }
  const std::vector<size_t> shown = BoardRows(progress, static_cast<size_t>(TerminalRows(out_)));
  for (size_t i : shown) {
    std::string line = BoardLine(rows_[i].device, rows_[i].step, rows_[i].progress);
    if (sized) {
      line = ClipToColumns(line, static_cast<unsigned>(columns) - 1u);
    }
    text += "\r\033[K" + line + "\n";
  }
  // drawnLines_ counts every line written, including the "+ n more" line, so the next draw goes
  // back up exactly that far.
  drawnLines_ = shown.size();
  if (shown.size() < rows_.size()) {
    const size_t hidden = rows_.size() - shown.size();
    text += "\r\033[K+ " + std::to_string(hidden) +
            (hidden == 1 ? " more device" : " more devices") + "\n";
    ++drawnLines_;
  }
  drawn_ = true;
  Write(text);
}

std::vector<size_t> FleetOutput::BoardRows(const std::vector<UploadProgress>& progress,
                                           size_t terminalRows) {
  std::vector<size_t> shown(progress.size());
  for (size_t i = 0; i < shown.size(); ++i) {
    shown[i] = i;
  }
  // One row stays free for the cursor under the board, one for the line of those not shown.
  if (terminalRows < 3 || progress.size() < terminalRows) {
    return shown;
  }
  // For example, 30 devices on 24 rows leave room for 22. The devices at work are taken first in
  // list order, say 5, then the first 17 of the rest. The indexes come back ascending, so the
  // board keeps list order.
  const size_t room = terminalRows - 2;
  std::vector<bool> take(progress.size(), false);
  size_t taken = 0;
  for (size_t i = 0; i < progress.size() && taken < room; ++i) {
    if (progress[i].Any() && !progress[i].ended) {
      take[i] = true;
      ++taken;
    }
  }
  for (size_t i = 0; i < progress.size() && taken < room; ++i) {
    if (!take[i]) {
      take[i] = true;
      ++taken;
    }
  }
  shown.clear();
  for (size_t i = 0; i < progress.size(); ++i) {
    if (take[i]) {
      shown.push_back(i);
    }
  }
  return shown;
}

void FleetOutput::Display(size_t row, const DisplayChange& change) {
  std::lock_guard lock(mutex_);
  Row& r = rows_[row];
  if (!terminal_) {
    r.output->Display(change);
    return;
  }
  // On a terminal, only line changes with text reach the board, and other kinds of change are
  // dropped. A step that has ended forces a draw, so its final count is not lost to the throttle.
  if (change.kind != DisplayChange::Kind::Line || change.text.empty()) {
    return;
  }
  r.step = change.text;
  r.progress = change.progress;
  Redraw(change.progress.ended);
}

void FleetOutput::Message(size_t row, const std::string& text, MessageIcon icon) {
  std::lock_guard lock(mutex_);
  Row& r = rows_[row];
  if (!terminal_) {
    // The flush ends a line left open, so the next device's output starts on a line of its own.
    r.output->Message(text, icon);
    r.output->Flush();
    return;
  }
  // The board shows only the message's first line, and the cleared progress removes the bar.
  r.step = FirstLine(text);
  r.progress = {};
  Redraw(true);
}

void FleetOutput::Question(size_t row, const std::string& text, const std::string& answer) {
  std::lock_guard lock(mutex_);
  // On a terminal, a device's question is not shown at all.
  if (!terminal_) {
    rows_[row].output->Question(text, answer);
  }
}

void FleetOutput::Note(size_t row, const std::string& text) {
  std::lock_guard lock(mutex_);
  Row& r = rows_[row];
  if (!terminal_) {
    r.output->Note(text);
    return;
  }
  r.step = FirstLine(text);
  r.progress = {};
  Redraw(true);
}

void FleetOutput::Finished(size_t row, const FleetResult& result) {
  // Only a Held result changes the board. Other endings leave the row as its last event left it.
  if (result.state != FleetResult::State::Held) {
    return;
  }
  std::lock_guard lock(mutex_);
  if (!terminal_) {
    return;
  }
  Row& r = rows_[row];
  r.step = FirstLine(result.message);
  r.progress = {};
  Redraw(false);
}

// A note for the whole run carries no device tag.
void FleetOutput::Note(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (json_) {
    Write(JsonLine({{"event", "note"}, {"text", text}}) + "\n");
    return;
  }
  Write(TerminalSafe(text, true) + "\n");
}

void FleetOutput::AnswerWaves(bool yes, bool interactive) {
  std::lock_guard lock(mutex_);
  yes_ = yes;
  interactive_ = interactive;
}

void FleetOutput::WaveStarted(size_t wave, size_t waves, const std::vector<size_t>& rows) {
  // A run of a single wave gets no notice.
  if (waves < 2) {
    return;
  }
  std::lock_guard lock(mutex_);
  const std::string text = "Wave " + std::to_string(wave) + " of " + std::to_string(waves) + ": " +
                           std::to_string(rows.size()) +
                           (rows.size() == 1 ? " device." : " devices.");
  if (json_) {
    nlohmann::json devices = nlohmann::json::array();
    for (size_t row : rows) {
      devices.push_back(DeviceJson(rows_[row].device));
    }
    Write(JsonLine({{"event", "wave"},
                    {"wave", wave},
                    {"waves", waves},
                    {"text", text},
                    {"devices", std::move(devices)}}) +
          "\n");
    return;
  }
  if (terminal_) {
    // Above the board, which is drawn again below it.
    Write((drawn_ && drawnLines_ > 0 ? "\033[" + std::to_string(drawnLines_) + "F\r\033[K"
                                     : std::string()) +
          text + "\n");
    drawn_ = false;
    Redraw(true);
    return;
  }
  Write(text + "\n");
}

std::string FleetOutput::NextWaveQuestion(const WaveReport& ended, size_t devicesInNext) {
  // A second wave of 3 devices ends with " Start wave 2 (3 devices)?" after the report of wave 1.
  return WaveEndedText(ended) + " Start wave " + std::to_string(ended.wave + 1) + " (" +
         std::to_string(devicesInNext) + (devicesInNext == 1 ? " device" : " devices") + ")?";
}

// Callers hold the mutex. Outside JSON, the answer follows on a "-> " line. On a terminal the
// board is then drawn below it, and without a terminal Redraw does nothing.
void FleetOutput::Tell(const std::string& question, const std::string& answer) {
  if (json_) {
    Write(JsonLine({{"event", "question"}, {"text", question}, {"answer", answer}}) + "\n");
    return;
  }
  Write(question + "\n-> " + answer + "\n");
  drawn_ = false;
  Redraw(true);
}

std::string FleetOutput::FirstWaveQuestion(size_t waves, size_t devicesInFirst) {
  return "Start wave 1 of " + std::to_string(waves) + " (" + std::to_string(devicesInFirst) +
         (devicesInFirst == 1 ? " device" : " devices") + ")?";
}

bool FleetOutput::FirstWave(size_t waves, size_t devicesInFirst) {
  return AskWave(FirstWaveQuestion(waves, devicesInFirst));
}

bool FleetOutput::NextWave(const WaveReport& ended, size_t devicesInNext) {
  return AskWave(NextWaveQuestion(ended, devicesInNext));
}

// The mutex is held only while answering from the options and writing the prompt. During the wait
// for input it is released, so the runner's events are not held up.
bool FleetOutput::AskWave(const std::string& question) {
  {
    std::lock_guard lock(mutex_);
    if (yes_) {
      Tell(question, "yes (--yes)");
      return true;
    }
    if (!interactive_ || json_) {
      Tell(question, "not answered: run with --yes to confirm");
      return false;
    }
    std::fputs((question + " [y/N] ").c_str(), stderr);
    std::fflush(stderr);
  }
  // A signal while the question waits is a no; the runner tells the rest they did not start.
  for (;;) {
    // stopping_ is set by Stopping, which stores it before taking the mutex, so the wait sees it
    // even while another thread holds the lock.
    if (stopping_.load()) {
      std::fputs("\n", stderr);
      return false;
    }
    if (WaitForInput(100)) {
      break;
    }
  }
  std::string line;
  // A failed read counts as no. Only "y", "Y" or "yes" start the wave.
  const bool read = static_cast<bool>(std::getline(std::cin, line));
  std::lock_guard lock(mutex_);
  drawn_ = false;  // the board comes again below the answer
  return read && (line == "y" || line == "Y" || line == "yes");
}

// With JSON, the notice goes out as a note event on the output and also as plain text on stderr,
// because the terminal flag is off then. On a terminal with a board drawn, the notice replaces the
// board's first line and the board is drawn again below it.
void FleetOutput::Stopping(int /*signal*/) {
  static const std::string kWait = "Please, wait for upload completion.";
  stopping_.store(true);
  std::lock_guard lock(mutex_);
  if (json_) {
    Write(JsonLine({{"event", "note"}, {"text", kWait}}) + "\n");
  }
  if (terminal_ && drawn_ && drawnLines_ > 0) {
    // Over the board's first line, and the board drawn again below it.
    Write("\033[" + std::to_string(drawnLines_) + "F\r\033[K" + kWait + "\n");
    drawn_ = false;
    Redraw(true);
    return;
  }
  std::fputs((kWait + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// Results are paired with devices by index, up to the shorter list. Widths are in bytes and are
// measured for the first five columns only, since the last column is not padded. Time is
// right-aligned, and the columns are separated by one or two spaces.
std::vector<std::string> FleetOutput::SummaryLines(const std::vector<DeviceTag>& devices,
                                                   const std::vector<FleetResult>& results,
                                                   bool verified) {
  // Columns as wide as their widest cell, so that a row of usual texts fits 80 columns.
  using Cells = std::array<std::string, 6>;
  std::vector<Cells> rows = {{"Device", "Type", "Before -> after", "Time", "Came back", "Result"}};
  for (size_t i = 0; i < devices.size() && i < results.size(); ++i) {
    const FleetResult& r = results[i];
    char time[16];
    std::snprintf(time, sizeof time, "%.1f s", r.seconds);
    // A device not started says why in its message, which names its state already.
    const bool ownWords =
        r.state == FleetResult::State::Done ||
        ((r.state == FleetResult::State::NotStarted || r.state == FleetResult::State::Held) &&
         !r.message.empty());
    const std::string result = ownWords
                                   ? FirstLine(r.message)
                                   : std::string(StateWord(r.state)) +
                                         (r.message.empty() ? "" : ": " + FirstLine(r.message));
    rows.push_back({VisibleText(DeviceLabel(devices[i])), VisibleText(devices[i].type),
                    VersionsText(r.before) + " -> " + VersionsText(r.after), time,
                    CameBackCell(r, verified), VisibleText(result)});
  }
  std::array<size_t, 5> widths{};
  for (const Cells& row : rows) {
    for (size_t c = 0; c < widths.size(); ++c) {
      widths[c] = std::max(widths[c], row[c].size());
    }
  }
  std::vector<std::string> lines;
  for (const Cells& row : rows) {
    std::string line;
    for (size_t c = 0; c < 3; ++c) {
      line += row[c] + std::string(widths[c] - row[c].size() + 1, ' ');
    }
    line += std::string(widths[3] - row[3].size(), ' ') + row[3] + "  " + row[4] +
            std::string(widths[4] - row[4].size() + 2, ' ') + row[5];
    lines.push_back(std::move(line));
  }
  return lines;
}

void FleetOutput::Finish(const std::string& command, int32_t code, const std::string& message,
                         const std::vector<FleetResult>& results) {
  std::lock_guard lock(mutex_);
  std::vector<DeviceTag> devices;
  for (const Row& row : rows_) {
    devices.push_back(row.device);
  }
  // A run that produced no results gives an empty devices list, and entries carry "detail" only
  // when it is non-empty.
  if (json_) {
    nlohmann::json list = nlohmann::json::array();
    for (size_t i = 0; i < devices.size() && i < results.size(); ++i) {
      const FleetResult& r = results[i];
      nlohmann::json entry = {{"device", DeviceJson(devices[i])},
                              {"state", StateWord(r.state)},
                              {"code", r.code},
                              {"message", r.message},
                              {"before", VersionsJson(r.before)},
                              {"after", VersionsJson(r.after)},
                              {"seconds", r.seconds},
                              {"came_back", CameBackJson(r.cameBack)}};
      if (!r.detail.empty()) {
        entry["detail"] = r.detail;
      }
      list.push_back(std::move(entry));
    }
    Write(JsonLine({{"event", "result"},
                    {"command", command},
                    {"code", code},
                    {"message", message},
                    {"devices", std::move(list)}}) +
          "\n");
    return;
  }
  if (terminal_) {
    // The board is drawn once more, forced, so that it shows each device's last state above the
    // summary.
    Redraw(true);
  }
  std::string text;
  for (const auto& line : SummaryLines(devices, results, verified_)) {
    text += line + "\n";
  }
  Write(text + TerminalSafe(message) + "\n");
}

}  // namespace veltr::cli
