#pragma once

#include <atomic>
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
#include "fleet/fleet_runner.h"

namespace veltr::cli {

// The output of a run over many devices, each worked on by a thread of its own. On a terminal one
// line per device, redrawn in place: type, serial number, address or port, the current step and
// a bar of block n of m. Into a file or pipe every line of a device as a single run would print
// it, prefixed with the device; with json every event carries the device. A summary table (or the
// final JSON result with every device) ends it. Every call may come from any thread.
class FleetOutput final : public IFleetObserver {
 public:
  FleetOutput(std::FILE* out, bool terminal, bool json);
  ~FleetOutput() override;

  // A device joins before Start; the number returned names it in the other calls.
  size_t Add(const DeviceTag& device);
  void Renamed(size_t row, const DeviceTag& device) override;
  // Draws the board on a terminal.
  void Start();

  void Display(size_t row, const DisplayChange& change) override;
  void Message(size_t row, const std::string& text, MessageIcon icon) override;
  void Question(size_t row, const std::string& text, const std::string& answer) override;
  void Note(size_t row, const std::string& text) override;
  // A device's end shows in the summary, which Finish writes from every result at once; on a
  // terminal a held device's line says why at once.
  void Finished(size_t row, const FleetResult& result) override;
  // "Please, wait for upload completion.", as a single run says it: on stderr (above the board on
  // a terminal), and with json as a note too.
  void Stopping(int signal) override;
  // The run's own words, not a device's.
  void Note(const std::string& text);
  // How the question between waves is answered: yes (--yes), asked on stdin (interactive, not
  // with json), else not answered (a stop).
  void AnswerWaves(bool yes, bool interactive);
  // The run checks that each upgraded device came back (the summary's "Came back" column).
  void SetVerified(bool verified) { verified_ = verified; }
  // "Wave 2 of 3: 2 devices." when a run has more than one wave.
  void WaveStarted(size_t wave, size_t waves, const std::vector<size_t>& rows) override;
  // "Wave 1 of 3 ended: 1 succeeded. Start wave 2 (12 devices)?", answered as AnswerWaves says.
  bool NextWave(const WaveReport& ended, size_t devicesInNext) override;
  bool FirstWave(size_t waves, size_t devicesInFirst) override;

  // The summary table, or with json the final result object with its devices array.
  void Finish(const std::string& command, int32_t code, const std::string& message,
              const std::vector<FleetResult>& results);

  bool Json() const { return json_; }

  // The board line of a device: type, serial number, address or port, step and bar.
  static std::string BoardLine(const DeviceTag& device, const std::string& step,
                               const UploadProgress& progress);
  // The line cut after the given number of columns (characters, not bytes).
  static std::string ClipToColumns(const std::string& line, size_t columns);
  // Which devices the board shows, in their order, on a terminal of terminalRows rows (0: not
  // known): all when they fit with a row to spare, else two rows fewer than the terminal has
  // (those at work first) and a line for the others.
  static std::vector<size_t> BoardRows(const std::vector<UploadProgress>& progress,
                                       size_t terminalRows);
  // The summary table's lines, heading first.
  // verified: the run checked that the devices came back, so a device upgraded but not checked
  // (a serial line) says "not checked".
  static std::vector<std::string> SummaryLines(const std::vector<DeviceTag>& devices,
                                               const std::vector<FleetResult>& results,
                                               bool verified = false);
  // The question between waves, without its answer.
  static std::string NextWaveQuestion(const WaveReport& ended, size_t devicesInNext);
  // "Start wave 1 of 3 (1 device)?": asked only when the waves are confirmed one by one.
  static std::string FirstWaveQuestion(size_t waves, size_t devicesInFirst);

 private:
  struct Row {
    DeviceTag device;
    std::unique_ptr<CliOutput> output;  // the device's lines when not on a terminal
    std::string step;
    UploadProgress progress;
  };
  void Redraw(bool now);
  // A wave question on the terminal (or answered as the run's first question is): true is yes.
  bool AskWave(const std::string& question);
  void Write(const std::string& text);
  // A question of the run's own and its answer, as a device's question is shown.
  void Tell(const std::string& question, const std::string& answer);

  std::FILE* out_;
  bool terminal_;
  bool json_;
  std::mutex mutex_;
  std::vector<Row> rows_;
  bool drawn_ = false;
  size_t drawnLines_ = 0;  // lines of the board last drawn, the cursor goes back up over them
  bool yes_ = false;
  bool interactive_ = false;
  bool verified_ = false;
  std::atomic<bool> stopping_{false};
  std::chrono::steady_clock::time_point lastDraw_{};
};

}  // namespace veltr::cli
