#pragma once

// Runs the suite's programs as child processes, the way a user or a script would.

#include <sys/types.h>

#include <string>
#include <vector>

namespace veltr::e2e {

struct RunResult {
  int exitCode = -1;
  std::string out;
  std::string err;
  double seconds = 0;
  double signalledAt = -1;  // seconds after the start the planned signal was sent; -1 never
};

// A signal for the program once its standard output or error holds `after`. With closeOutput the
// reading ends there and both pipes are closed, as when the terminal the program wrote to went
// away. With terminalInput its standard input is a pseudo-terminal nobody types on, so that it
// asks its questions there and waits.
struct SignalPlan {
  int signal = 0;
  std::string after;
  double afterSeconds = -1;  // when not negative: this long after the start instead, output or not
  bool closeOutput = false;
  bool terminalInput = false;
  std::vector<int> then;  // more signals, one after the other right behind the first
};

// Runs a program to its end with stdin from /dev/null; both outputs are collected whole.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     int timeoutSeconds = 180, const SignalPlan* plan = nullptr);

// A program left running while the test goes on: both its outputs go into a file, its standard
// input is a terminal nobody types on, so that a question waits there.
class BackgroundProgram {
 public:
  BackgroundProgram() = default;
  // Kills a program still running.
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  bool Start(const std::string& program, const std::vector<std::string>& args,
             const std::string& outFile);
  std::string Output() const;
  // True once the output holds text, false when it did not within seconds.
  bool WaitForOutput(const std::string& text, int seconds) const;
  // Types text on its terminal, as someone answering its question would.
  bool Type(const std::string& text) const;
  // Sends signal (unless 0) and waits for the end: the exit status, 128 + n when signal n
  // ended it.
  int Wait(int signal = 0);
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int terminal_ = -1;
  std::string outFile_;
};

// veltr-devsim in the background: started with its options, its slave path read from its first
// line, stopped with SIGTERM (it saves its state on the way out). It runs --strict: a request the
// device would not take fails the test that was running (a benchmark hears of it on stderr),
// unless the test said it sends such requests on purpose.
class SimulatorProcess {
 public:
  SimulatorProcess() = default;
  ~SimulatorProcess();
  SimulatorProcess(const SimulatorProcess&) = delete;
  SimulatorProcess& operator=(const SimulatorProcess&) = delete;

  // Before Start: the test sends requests the device does not take on purpose (or drives the
  // device into a state where the host's next requests are refused, a reset mid-upload).
  void ExpectProtocolErrors() { strict_ = false; }

  // errorFile: where its stderr goes (for --verbose); empty: the test's own.
  bool Start(const std::string& program, const std::vector<std::string>& args,
             const std::string& errorFile = "");
  // Waits for the process to end; true when it ended by itself with status 0.
  bool Stop();
  // Kills the process without letting it save anything (a power loss); waits for its end.
  void Kill();
  const std::string& SlavePath() const { return slave_; }

 private:
  pid_t pid_ = -1;
  std::string slave_;
  bool strict_ = true;
  std::string command_;    // for the words of a failure
  std::string errorFile_;  // where its stderr went, if not the test's own
};

}  // namespace veltr::e2e
