#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "cli/terminal.h"
#include "transport/port_ethernet.h"

namespace veltr::cli {

namespace {
std::atomic<int>* g_flag = nullptr;

// The first signal is the one the run acts on and names; those that follow before it was looked
// at change nothing.
void OnSignal(int signal) {
  int none = 0;
  g_flag->compare_exchange_strong(none, signal);
}
}  // namespace

void InstallSignalHandlers(std::atomic<int>* flag) {
  g_flag = flag;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a question read from the terminal returns at once, declined.
  action.sa_flags = 0;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    sigaction(signal, &action, nullptr);
  }
  // Listening for the devices on the network is never worth waiting for once a signal came.
  SetDiscoveryStopFlag(flag);
  // A closed terminal or a reader that went away must not end an upload; the writes just fail.
  std::signal(SIGPIPE, SIG_IGN);
}

void EndBySignal(int signal) {
  std::fflush(stdout);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
  std::_Exit(128 + signal);
}

bool WaitForInput(int milliseconds) {
  pollfd in{STDIN_FILENO, POLLIN, 0};
  const int ready = poll(&in, 1, milliseconds);
  return ready > 0 || (ready < 0 && errno != EINTR);
}

bool IsTerminal(int fd) {
  return isatty(fd) != 0;
}

int TerminalColumns(std::FILE* out) {
  winsize size{};
  return ioctl(fileno(out), TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

int TerminalRows(std::FILE* out) {
  winsize size{};
  return ioctl(fileno(out), TIOCGWINSZ, &size) == 0 ? size.ws_row : 0;
}

}  // namespace veltr::cli
