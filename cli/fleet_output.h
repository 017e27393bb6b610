#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli/cli_output.h"
#include "cli/exit_status.h"
#include "engine/jobs.h"

namespace veltr::cli {

// Logic and processor version words as a device reported them; unknown before it answered.
struct FleetVersions {
  bool known = false;
  uint32_t logic = 0;
  uint32_t processor = 0;
};

// "2.11/2.13", or "-" when unknown.
std::string VersionsText(const FleetVersions& versions);

// How one device of a fleet run ended, for the summary and the final result.
struct FleetResult {
  enum class State { Done, UpToDate, Skipped, NotStarted };
  State state = State::Done;
  int32_t code = 0;     // the single run's exit status for this device
  std::string message;  // in the system's words: the job's final message, or why it was not run
  std::string detail;   // the system's reason beside the message, if any
  FleetVersions before;
  FleetVersions after;
  double seconds = 0;

  // Success, nothing to do, or not taken: the device does not make the run fail.
  bool Fine() const {
    return state == State::UpToDate || state == State::Skipped ||
           (state == State::Done && code == 0);
  }
};

// The output of a run over many devices, each worked on by a thread of its own. On a terminal one
// line per device, redrawn in place: type, serial number, address or port, the current step and
// a bar of block n of m. Into a file or pipe every line of a device as a single run would print
// it, prefixed with the device; with json every event carries the device. A summary table (or the
// final JSON result with every device) ends it. Every call may come from any thread.
class FleetOutput {
 public:
  FleetOutput(std::FILE* out, bool terminal, bool json);
  ~FleetOutput();

  // A device joins before Start; the number returned names it in the other calls.
  size_t Add(const DeviceTag& device);
  // What the search found out about a device (its serial number, type) once it is connected.
  void Rename(size_t row, const DeviceTag& device);
  // Draws the board on a terminal.
  void Start();

  void Display(size_t row, const DisplayChange& change);
  void Message(size_t row, const std::string& text, MessageIcon icon);
  void Question(size_t row, const std::string& text, const std::string& answer);
  void Note(size_t row, const std::string& text);
  // The run's own words, not a device's.
  void Note(const std::string& text);

  // The summary table, or with json the final result object with its devices array.
  void Finish(const std::string& command, int32_t code, const std::string& message,
              const std::vector<FleetResult>& results);

  bool Json() const { return json_; }

  // The board line of a device: type, serial number, address or port, step and bar.
  static std::string BoardLine(const DeviceTag& device, const std::string& step,
                               const UploadProgress& progress);
  // The summary table's lines, heading first.
  static std::vector<std::string> SummaryLines(const std::vector<DeviceTag>& devices,
                                               const std::vector<FleetResult>& results);

 private:
  struct Row {
    DeviceTag device;
    std::unique_ptr<CliOutput> output;  // the device's lines when not on a terminal
    std::string step;
    UploadProgress progress;
  };
  void Redraw(bool now);
  void Write(const std::string& text);

  std::FILE* out_;
  bool terminal_;
  bool json_;
  std::mutex mutex_;
  std::vector<Row> rows_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point lastDraw_{};
};

}  // namespace veltr::cli
