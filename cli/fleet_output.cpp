#include "cli/fleet_output.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "engine/device_info.h"
#include "engine/text_codec.h"

namespace veltr::cli {
namespace {

constexpr int kBoardBarWidth = 20;
constexpr size_t kBoardStepWidth = 44;
// A board of many devices redrawn at every block would flood a slow terminal.
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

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
  }
  return "done";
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

std::string Fit(const std::string& text, size_t width) {
  return text.size() <= width ? text : text.substr(0, width - 3) + "...";
}

}  // namespace

FleetOutput::FleetOutput(std::FILE* out, bool terminal, bool json)
    : out_(out), terminal_(terminal && !json), json_(json) {}

FleetOutput::~FleetOutput() = default;

size_t FleetOutput::Add(const DeviceTag& device) {
  std::lock_guard lock(mutex_);
  Row row;
  row.device = device;
  row.output = std::make_unique<CliOutput>(out_, false, json_);
  row.output->Tag(device);
  rows_.push_back(std::move(row));
  return rows_.size() - 1;
}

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
  std::string line = head + Fit(VisibleText(step), kBoardStepWidth);
  if (progress.Any() && !progress.ended && progress.blocks > 0) {
    const auto filled =
        static_cast<size_t>(uint64_t{progress.block} * kBoardBarWidth / progress.blocks);
    line.append(kBoardStepWidth + 1 - std::min(kBoardStepWidth, VisibleText(step).size()), ' ');
    line += "[" + std::string(filled, '#') + std::string(kBoardBarWidth - filled, '.') + "] " +
            std::to_string(progress.block) + "/" + std::to_string(progress.blocks);
  }
  return line;
}

// The board takes the last rows of the terminal: the cursor goes back up over it and every line
// is written again.
void FleetOutput::Redraw(bool now) {
  if (!terminal_) {
    return;
  }
  const auto time = std::chrono::steady_clock::now();
  if (!now && time - lastDraw_ < kRedrawInterval) {
    return;
  }
  lastDraw_ = time;
  std::string text;
  if (drawn_ && !rows_.empty()) {
    text += "\033[" + std::to_string(rows_.size()) + "F";
  }
  for (const Row& row : rows_) {
    text += "\r\033[K" + BoardLine(row.device, row.step, row.progress) + "\n";
  }
  drawn_ = true;
  Write(text);
}

void FleetOutput::Display(size_t row, const DisplayChange& change) {
  std::lock_guard lock(mutex_);
  Row& r = rows_[row];
  if (!terminal_) {
    r.output->Display(change);
    return;
  }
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
    r.output->Message(text, icon);
    r.output->Flush();
    return;
  }
  r.step = FirstLine(text);
  r.progress = {};
  Redraw(true);
}

void FleetOutput::Question(size_t row, const std::string& text, const std::string& answer) {
  std::lock_guard lock(mutex_);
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

void FleetOutput::Note(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (json_) {
    Write(JsonLine({{"event", "note"}, {"text", text}}) + "\n");
    return;
  }
  Write(TerminalSafe(text, true) + "\n");
}

std::vector<std::string> FleetOutput::SummaryLines(const std::vector<DeviceTag>& devices,
                                                   const std::vector<FleetResult>& results) {
  std::vector<std::string> lines;
  char line[512];
  std::snprintf(line, sizeof line, "%-28s %-8s %-24s %8s  %s", "Device", "Type", "Before -> after",
                "Time", "Result");
  lines.emplace_back(line);
  for (size_t i = 0; i < devices.size() && i < results.size(); ++i) {
    const FleetResult& r = results[i];
    const std::string versions = VersionsText(r.before) + " -> " + VersionsText(r.after);
    char time[16];
    std::snprintf(time, sizeof time, "%.1f s", r.seconds);
    const std::string result = r.state == FleetResult::State::Done
                                   ? FirstLine(r.message)
                                   : std::string(StateWord(r.state)) +
                                         (r.message.empty() ? "" : ": " + FirstLine(r.message));
    std::snprintf(
        line, sizeof line, "%-28s %-8s %-24s %8s  %s", VisibleText(DeviceLabel(devices[i])).c_str(),
        VisibleText(devices[i].type).c_str(), versions.c_str(), time, VisibleText(result).c_str());
    lines.emplace_back(line);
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
                              {"seconds", r.seconds}};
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
    Redraw(true);
  }
  std::string text;
  for (const auto& line : SummaryLines(devices, results)) {
    text += line + "\n";
  }
  Write(text + TerminalSafe(message) + "\n");
}

}  // namespace veltr::cli
