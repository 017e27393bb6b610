#include "e2e/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#ifndef VELTR_PROCESS_WITHOUT_GTEST
#include <gtest/gtest.h>
#endif

namespace veltr::e2e {
namespace {

std::vector<char*> Argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  return argv;
}

void ExecChild(const std::string& program, const std::vector<std::string>& args, int out, int err,
               int in = -1) {
  const int input = in >= 0 ? in : open("/dev/null", O_RDONLY);
  dup2(input, STDIN_FILENO);
  dup2(out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  auto argv = Argv(program, args);
  execv(program.c_str(), argv.data());
  _exit(127);
}

// The user's own place for the device history, as this process found it at its start.
const std::string g_userStateHome = [] {
  const char* given = std::getenv("XDG_STATE_HOME");
  return std::string(given != nullptr ? given : "");
}();
// And for the settings, which may name a shared history.
const std::string g_userConfigHome = [] {
  const char* given = std::getenv("XDG_CONFIG_HOME");
  return std::string(given != nullptr ? given : "");
}();

// The programs keep their device history under XDG_STATE_HOME: unless the test named a place of
// its own, the runs go into a folder of this test process, removed at its exit, never into the
// user's history.
void KeepStateInATestFolder() {
  // A plain buffer: it is still there when the exit handler runs, after static objects are gone.
  static char folder[] = "/tmp/veltr-e2e-state-XXXXXX";
  static const bool made = [] {
    if (mkdtemp(folder) == nullptr) {
      return false;
    }
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    });
    return true;
  }();
  // Tests start programs from several threads at once; the environment is one for all of them.
  static std::mutex environment;
  const std::lock_guard lock(environment);
  const char* current = std::getenv("XDG_STATE_HOME");
  if (made && (current == nullptr || g_userStateHome == current)) {
    setenv("XDG_STATE_HOME", folder, 1);
  }
  // The device locks too: a test's runs meet each other, never those of a test running beside
  // it on a device of the same serial number, nor the machine's own runs.
  const char* locks = std::getenv("VELTR_LOCK_DIR");
  if (made && (locks == nullptr || *locks == '\0')) {
    const std::string folderOfLocks = std::string(folder) + "/locks";
    std::error_code ignored;
    std::filesystem::create_directories(folderOfLocks, ignored);
    setenv("VELTR_LOCK_DIR", folderOfLocks.c_str(), 1);
  }
  // Nor does a run send anything to the user's shared history: the settings are a test folder's,
  // and libpq's environment names no server, unless a test names its own.
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (made && (config == nullptr || g_userConfigHome == config)) {
    setenv("XDG_CONFIG_HOME", (std::string(folder) + "/config").c_str(), 1);
  }
  static const bool quiet = [] {
    for (const char* name : {"PGSERVICE", "PGHOST", "PGHOSTADDR"}) {
      unsetenv(name);
    }
    return true;
  }();
  (void)quiet;
}

}  // namespace

// veltr on Ethernet broadcasts, or sends to the address it is given. Started directly (not through
// the network lab's `ip netns exec`), it runs in the test's own namespace, which is the machine's:
// only a loopback address is allowed there.
static bool WouldLeaveTheMachine(const std::string& program, const std::vector<std::string>& args) {
  const std::string name = program.substr(program.find_last_of('/') + 1);
  if (name != "veltr" && name != "VeltrUpgrade") {
    return false;
  }
  bool ethernet = false;
  bool loopback = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "Ethernet" || args[i] == "--port=Ethernet") {
      ethernet = true;
    }
    if (args[i] == "--address" && i + 1 < args.size() && args[i + 1].rfind("127.", 0) == 0) {
      loopback = true;
    }
  }
  return ethernet && !loopback;
}

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     int timeoutSeconds, const SignalPlan* plan) {
  RunResult result;
  if (WouldLeaveTheMachine(program, args)) {
    result.exitCode = -2;
    result.err = "refused: " + program +
                 " on Ethernet without a loopback address would send to the network; run it in "
                 "the network lab";
    return result;
  }
  KeepStateInATestFolder();
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    return result;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto elapsed = [&start] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  int terminal = -1;
  int terminalSlave = -1;
  if (plan != nullptr && plan->terminalInput) {
    terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) {
      return result;
    }
    terminalSlave = open(ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  const pid_t pid = fork();
  if (pid == 0) {
    ExecChild(program, args, out[1], err[1], terminalSlave);
  }
  close(out[1]);
  close(err[1]);
  if (terminalSlave >= 0) {
    close(terminalSlave);
  }
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0 && elapsed() < timeoutSeconds) {
    // A signal planned for a time is sent on time, not at the next output.
    const bool timed = plan != nullptr && plan->afterSeconds >= 0 && result.signalledAt < 0;
    if (poll(fds, 2, timed ? 10 : 500) < 0) {
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
    if (plan != nullptr && result.signalledAt < 0 &&
        (timed ? elapsed() >= plan->afterSeconds
               : result.out.find(plan->after) != std::string::npos ||
                     result.err.find(plan->after) != std::string::npos)) {
      kill(pid, plan->signal);
      for (int more : plan->then) {
        usleep(20 * 1000);
        kill(pid, more);
      }
      result.signalledAt = elapsed();
      if (plan->closeOutput) {
        break;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) {
      close(fd.fd);
    }
  }
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (elapsed() > timeoutSeconds) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    usleep(10 * 1000);
  }
  if (terminal >= 0) {
    close(terminal);
  }
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.seconds = elapsed();
  return result;
}

BackgroundProgram::~BackgroundProgram() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (terminal_ >= 0) {
    close(terminal_);
  }
}

bool BackgroundProgram::Start(const std::string& program, const std::vector<std::string>& args,
                              const std::string& outFile) {
  KeepStateInATestFolder();
  outFile_ = outFile;
  terminal_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal_ < 0 || grantpt(terminal_) != 0 || unlockpt(terminal_) != 0) {
    return false;
  }
  const int in = open(ptsname(terminal_), O_RDWR | O_NOCTTY | O_CLOEXEC);
  const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (in < 0 || out < 0) {
    return false;
  }
  pid_ = fork();
  if (pid_ == 0) {
    ExecChild(program, args, out, out, in);
  }
  close(in);
  close(out);
  return pid_ > 0;
}

std::string BackgroundProgram::Output() const {
  std::ifstream in(outFile_);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool BackgroundProgram::Type(const std::string& text) const {
  return terminal_ >= 0 &&
         write(terminal_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool BackgroundProgram::WaitForOutput(const std::string& text, int seconds) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (Output().find(text) != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int BackgroundProgram::Wait(int signal) {
  if (signal != 0) {
    kill(pid_, signal);
  }
  int status = 0;
  if (waitpid(pid_, &status, 0) != pid_) {
    return -1;
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

namespace {

// The exit status of a simulator that counted protocol errors under --strict.
constexpr int kProtocolErrorsStatus = 3;

#ifdef VELTR_PROCESS_WITHOUT_GTEST
// A benchmark's simulators: their errors are told, the figures still printed.
void ProtocolErrors(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
}
#else
// A test's simulators: their errors fail the test that was running.
void ProtocolErrors(const std::string& what) {
  ADD_FAILURE() << what;
}
#endif

// The simulator's own lines about its protocol errors, from the file its stderr went to.
std::string ProtocolErrorLines(const std::string& errorFile) {
  std::ifstream in(errorFile);
  std::string lines;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("veltr-devsim: ", 0) == 0) {
      lines += "\n  " + line;
    }
  }
  return lines;
}

}  // namespace

SimulatorProcess::~SimulatorProcess() {
  Stop();
}

bool SimulatorProcess::Start(const std::string& program, const std::vector<std::string>& given,
                             const std::string& errorFile) {
  std::vector<std::string> args = given;
  if (strict_ && std::find(args.begin(), args.end(), "--strict") == args.end()) {
    args.push_back("--strict");
  }
  command_ = program;
  for (const auto& arg : args) {
    command_ += " " + arg;
  }
  errorFile_ = errorFile;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    return false;
  }
  const int err = errorFile.empty()
                      ? STDERR_FILENO
                      : open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // A test that dies without its teardown (a sanitizer halting it) must not leave the simulator
    // behind: it would hold the test's output open and ctest would wait for it until its time-out.
    // The signal follows the forking thread; every test starts its simulators on its main thread.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
      _exit(127);
    }
    ExecChild(program, args, out[1], err);
  }
  close(out[1]);
  if (err != STDERR_FILENO && err >= 0) {
    close(err);
  }
  // The first line is the slave's path; the simulator is ready to answer once it is printed.
  pollfd fd = {out[0], POLLIN, 0};
  char c = 0;
  while (poll(&fd, 1, 5000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') {
    slave_ += c;
  }
  close(out[0]);
  return !slave_.empty();
}

bool SimulatorProcess::Stop() {
  if (pid_ <= 0) {
    return false;
  }
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  if (strict_ && WIFEXITED(status) && WEXITSTATUS(status) == kProtocolErrorsStatus) {
    ProtocolErrors("the simulated device saw requests it does not take in its state (" + command_ +
                   ")" +
                   (errorFile_.empty() ? std::string("; its stderr names them")
                                       : ProtocolErrorLines(errorFile_)));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void SimulatorProcess::Kill() {
  if (pid_ <= 0) {
    return;
  }
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace veltr::e2e
