#include "cli/cli_output.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "engine/text_codec.h"
#include "protocol/device_types.h"
#include "transport/device_identity.h"

namespace veltr::cli {
namespace {

constexpr int kBarWidth = 30;

const char* IconName(MessageIcon icon) {
  switch (icon) {
    case MessageIcon::Information:
      return "information";
    case MessageIcon::Question:
      return "question";
    case MessageIcon::Exclamation:
      return "exclamation";
    case MessageIcon::Stop:
      return "stop";
    case MessageIcon::None:
      break;
  }
  return "none";
}

const char* KindName(DisplayChange::Kind kind) {
  switch (kind) {
    case DisplayChange::Kind::Line:
      return "line";
    case DisplayChange::Kind::PageCleared:
      return "page-cleared";
    case DisplayChange::Kind::PageShown:
      return "page-shown";
    case DisplayChange::Kind::Title:
      return "title";
    case DisplayChange::Kind::Waiting:
      return "waiting";
  }
  return "line";
}

}  // namespace

const char* UploadStepName(UploadStep step) {
  switch (step) {
    case UploadStep::Logic:
      return "logic";
    case UploadStep::Processor:
      return "processor";
    case UploadStep::Bios:
      return "bios";
    case UploadStep::UpgradeCode:
      return "upgrade-code";
    case UploadStep::None:
      break;
  }
  return "none";
}

std::string TerminalSafe(const std::string& text, bool keepLineBreaks) {
  return EscapeControls(text, keepLineBreaks, false);
}

std::string JsonLine(const nlohmann::json& event) {
  const std::string dumped = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The dump leaves DEL and the C1 controls (C2 80 to C2 9F) raw: valid JSON, but live on the
  // terminal that shows it. Outside strings neither byte occurs, so they are escaped where found.
  std::string out;
  out.reserve(dumped.size());
  for (size_t i = 0; i < dumped.size(); ++i) {
    const auto byte = static_cast<unsigned char>(dumped[i]);
    const auto next = i + 1 < dumped.size() ? static_cast<unsigned char>(dumped[i + 1]) : 0;
    char escape[8];
    if (byte == 0x7F) {
      out += "\\u007f";
    } else if (byte == 0xC2 && next >= 0x80 && next < 0xA0) {
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(next));
      out += escape;
      ++i;
    } else {
      out += dumped[i];
    }
  }
  return out;
}

CliOutput::CliOutput(std::FILE* out, bool terminal, bool json)
    : out_(out), terminal_(terminal && !json), json_(json) {}

nlohmann::json DeviceJson(const DeviceTag& device) {
  return {{"serial", device.serial},
          {"type", device.type},
          {"port", device.port},
          {"address", device.address},
          {"usbNode", device.node}};
}

void CliOutput::Tag(const DeviceTag& device) {
  tag_ = device;
  terminal_ = false;
}

void CliOutput::Emit(nlohmann::json event) {
  if (tag_) {
    event["device"] = DeviceJson(*tag_);
  }
  Print(JsonLine(event) + "\n");
}

void CliOutput::Display(const DisplayChange& change) {
  if (json_) {
    nlohmann::json event = {{"event", KindName(change.kind)}, {"page", change.page}};
    if (change.kind == DisplayChange::Kind::Line) {
      event["line"] = change.line;
    }
    if (change.kind == DisplayChange::Kind::Line || change.kind == DisplayChange::Kind::Title ||
        change.kind == DisplayChange::Kind::Waiting) {
      event["text"] = change.text;
    }
    if (change.progress.Any()) {
      event["step"] = UploadStepName(change.progress.step);
      event["block"] = change.progress.block;
      event["blocks"] = change.progress.blocks;
      event["ended"] = change.progress.ended;
    }
    Emit(event);
    return;
  }
  if (change.kind == DisplayChange::Kind::Line && !change.text.empty()) {
    Line(change);
  } else if (change.kind == DisplayChange::Kind::Waiting) {
    Waiting(change.text);
  }
}

void CliOutput::Waiting(const std::string& text) {
  waiting_ = text;
  if (!terminal_) {
    return;
  }
  if (pending_ && !pending_->block) {
    Print("\r\033[K" + VisibleText(pending_->text) + WaitingSuffix());
  } else if (!pending_) {
    Print("\r\033[K" + (text.empty() ? std::string() : TerminalSafe(text)));
    waitingAlone_ = !text.empty();
  }
}

std::string CliOutput::WaitingSuffix() const {
  return waiting_.empty() ? std::string() : "  \033[2m" + TerminalSafe(waiting_) + "\033[0m";
}

void CliOutput::Line(const DisplayChange& change) {
  if (pending_ && (pending_->page != change.page || pending_->line != change.line)) {
    Flush();
  }
  if (change.progress.Any()) {
    BlockLine(change);
    return;
  }
  // A line that is replaced rather than extended (the cold boot count-down) is kept in a log at
  // each state: what was waited for, and for how long.
  if (pending_ && !terminal_ && !pending_->block && change.text.rfind(pending_->text, 0) != 0) {
    Flush();
  }
  pending_ = Pending{change.page, change.line, change.text, false};
  if (terminal_) {
    Print("\r\033[K" + VisibleText(change.text) + WaitingSuffix());
    waitingAlone_ = false;
  }
}

void CliOutput::BlockLine(const DisplayChange& change) {
  const std::string& text = change.text;
  const uint32_t block = change.progress.block;
  const uint32_t blocks = change.progress.blocks;
  // A line whose text does not count the blocks (the upgrade code's) is printed to a file only
  // in its final form, as before it had progress.
  const bool newText = !pending_ || pending_->text != text;
  pending_ = Pending{change.page, change.line, text, true};
  if (change.progress.ended) {
    Flush();
    lastDecile_ = 0;
    return;
  }
  const uint32_t decile = blocks == 0 ? 10 : block * 10 / blocks;
  if (terminal_) {
    const int filled =
        blocks == 0 ? kBarWidth : static_cast<int>(uint64_t{block} * kBarWidth / blocks);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kBarWidth - filled), '.');
    char percent[8];
    std::snprintf(percent, sizeof percent, "%3u%%",
                  blocks == 0 ? 100u : static_cast<unsigned>(uint64_t{block} * 100 / blocks));
    Print("\r\033[K" + VisibleText(text) + " [" + bar + "] " + percent);
  } else if (newText && block < blocks && (block == 1 || decile > lastDecile_)) {
    Print(VisibleText(text) + "\n");
  }
  lastDecile_ = block == 1 ? decile : std::max(decile, lastDecile_);
}

void CliOutput::Flush() {
  if (!pending_) {
    if (waitingAlone_) {
      Print("\r\033[K");
      waitingAlone_ = false;
    }
    return;
  }
  Print((terminal_ ? "\r\033[K" : "") + VisibleText(pending_->text) + "\n");
  pending_.reset();
}

// Output that cannot be written (a terminal that was closed, a reader that went away) is dropped:
// the job behind it must run to its end all the same.
void CliOutput::Print(const std::string& text) {
  if (tag_) {
    PrintTagged(text);
    return;
  }
  std::fputs(text.c_str(), out_);
  std::fflush(out_);
  std::clearerr(out_);
}

// Every line of a tagged output starts with its device, the lines of a message of several lines
// too, so that a reader of the mixed output of many devices can sort it by device.
void CliOutput::PrintTagged(const std::string& text) {
  const std::string prefix = "[" + VisibleText(DeviceLabel(*tag_)) + "] ";
  std::string out;
  for (char c : text) {
    if (atLineStart_ && !json_) {
      out += prefix;
    }
    out += c;
    atLineStart_ = c == '\n';
  }
  std::fputs(out.c_str(), out_);
  std::fflush(out_);
  std::clearerr(out_);
}

void CliOutput::Message(const std::string& text, MessageIcon icon) {
  if (json_) {
    Emit(nlohmann::json({{"event", "message"}, {"icon", IconName(icon)}, {"text", text}}));
    return;
  }
  Flush();
  Print(TerminalSafe(text, true) + "\n");
}

void CliOutput::Question(const std::string& text, const std::string& answer) {
  if (json_) {
    Emit(nlohmann::json({{"event", "question"}, {"text", text}, {"answer", answer}}));
    return;
  }
  Flush();
  Print(TerminalSafe(text, true) + "\n-> " + TerminalSafe(answer) + "\n");
}

void CliOutput::Note(const std::string& text) {
  if (json_) {
    Emit(nlohmann::json({{"event", "note"}, {"text", text}}));
    return;
  }
  Flush();
  Print(TerminalSafe(text, true) + "\n");
}

void CliOutput::Result(const std::string& command, int32_t code, const std::string& message,
                       const std::string& detail) {
  if (json_) {
    nlohmann::json result = {
        {"event", "result"}, {"command", command}, {"code", code}, {"message", message}};
    if (!detail.empty()) {
      result["detail"] = detail;
    }
    if (cameBack_) {
      result["came_back"] = *cameBack_ ? nlohmann::json(**cameBack_) : nlohmann::json(nullptr);
    }
    Emit(result);
    return;
  }
  Flush();
}

void CliOutput::FoundDeviceRow(size_t row, const FoundDevice& device, const std::string& text) {
  if (!json_) {
    Note(text);
    return;
  }
  nlohmann::json event = {{"event", "device"},
                          {"row", row},
                          {"status", DeviceStatusText(device.status)},
                          {"statusCode", device.status}};
  // Only a device that answered has a type, mode and serial number to tell.
  if (device.status == kDeviceOk) {
    event["type"] = GetShortName(device.type);
    event["serialNumber"] = device.serialNumber;
    event["mode"] = ModeText(device.mode);
  }
  if (!device.address.empty()) {
    event["address"] = device.address;
  }
  Emit(event);
}

}  // namespace veltr::cli
