#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "engine/device_tag.h"
#include "engine/display.h"
#include "engine/jobs.h"

namespace veltr::cli {

// The name of an upload step as --json gives it: "logic", "processor", "bios", "upgrade-code".
const char* UploadStepName(UploadStep step);

// Prints what the engine reports: the display lines as they change, the messages of the job end,
// and the final result. On a terminal a line is shown at once and redrawn in place while it grows
// (the search lines, the cold boot count-down), and the lines that count the blocks of an upload
// get a progress bar; into a file or pipe every line is printed in its final form, with block
// progress every tenth, and a line that is replaced by another text (not extended) is printed
// before each replacement. What the engine waits on (the waiting notice) is shown on a terminal
// only, dimmed behind the line being drawn, and goes when the wait ends or the line is final; a
// file or pipe gets the lines alone (--json has the notices as events). Display texts are printed
// with their control characters made visible (TerminalSafe). With json, every event is one JSON
// object on a line of its own.
class CliOutput {
 public:
  CliOutput(std::FILE* out, bool terminal, bool json);

  void Display(const DisplayChange& change);
  void Message(const std::string& text, MessageIcon icon);
  void Question(const std::string& text, const std::string& answer);
  void Note(const std::string& text);  // the front end's own words, not the system's
  // detail: the reason beside the message ("page 37 of 1009: /dev/ttyUSB0 is gone (EIO)"), in
  // the JSON result object when there is one.
  void Result(const std::string& command, int32_t code, const std::string& message,
              const std::string& detail = {});
  // From now on the JSON result object carries "came_back": true, false or null (not checked).
  // Never called, the result has no such member.
  void SetCameBack(std::optional<bool> back) { cameBack_ = back; }
  // One device of a listing: row is its place in the list, from 1; text its line on a terminal.
  void FoundDeviceRow(size_t row, const FoundDevice& device, const std::string& text);
  // Ends a line still being drawn, so that the next output starts on a line of its own.
  void Flush();

  bool Json() const { return json_; }
  // From now on every line printed starts with "[label] " and every JSON event carries the
  // device: the output of one device among many, never on a terminal of its own.
  void Tag(const DeviceTag& device);

 private:
  struct Pending {
    uint32_t page;
    uint32_t line;
    std::string text;
    bool block;  // an "Uploading n block of m" line
  };
  void Line(const DisplayChange& change);
  void Waiting(const std::string& text);
  // The waiting notice as it follows the line on a terminal; empty when nothing is awaited.
  std::string WaitingSuffix() const;
  void BlockLine(const DisplayChange& change);
  void Emit(nlohmann::json event);
  void Print(const std::string& text);
  void PrintTagged(const std::string& text);

  std::FILE* out_;
  bool terminal_;
  bool json_;
  std::optional<Pending> pending_;
  std::string waiting_;
  bool waitingAlone_ = false;  // the notice stands on a terminal line of its own
  uint32_t lastDecile_ = 0;
  std::optional<DeviceTag> tag_;
  bool atLineStart_ = true;
  std::optional<std::optional<bool>> cameBack_;
};

// The device as the "device" member of a JSON event.
nlohmann::json DeviceJson(const DeviceTag& device);

// text with every control character written visibly (ESC as \x1b, a C1 control as \u009b, a
// byte that is not UTF-8 as \xff), so that a device or package text cannot move the cursor, change
// colours or retitle the terminal it is shown on. Line breaks stay when keepLineBreaks is set: the
// system's own messages have several lines.
// The system's own texts; device texts go through VisibleText, which escapes the backslash too.
std::string TerminalSafe(const std::string& text, bool keepLineBreaks = false);

// One event as one line of JSON: text that is not UTF-8 replaced, and DEL and the C1 controls
// escaped as \u sequences like the other controls, so that no string carries a live control.
std::string JsonLine(const nlohmann::json& event);

}  // namespace veltr::cli
