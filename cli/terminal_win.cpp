#include <windows.h>
// After windows.h.
#include <io.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>

#include "cli/terminal.h"
#include "transport/port_ethernet.h"

namespace veltr::cli {

namespace {
std::atomic<int>* g_flag = nullptr;

// Runs on a thread of its own that the system starts. Ctrl-C and Ctrl-Break are noted and
// handled. When the console closes, the user logs off or the system shuts down, the system ends
// the program as soon as this returns: it is noted and the handler waits, so that an upload
// under way gets the time the system grants before it ends the program anyway.
// The first signal is the one the run acts on and names; those that follow before it was looked
// at change nothing.
void Note(int signal) {
  int none = 0;
  g_flag->compare_exchange_strong(none, signal);
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      Note(SIGINT);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      Note(SIGTERM);
      for (;;) {
        Sleep(1000);
      }
    default:
      return FALSE;
  }
}
}  // namespace

void InstallSignalHandlers(std::atomic<int>* flag) {
  g_flag = flag;
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  // Listening for the devices on the network is never worth waiting for once a signal came.
  SetDiscoveryStopFlag(flag);
}

void EndBySignal(int signal) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(128 + signal);
}

bool WaitForInput(int milliseconds) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) {
    return true;  // nothing to wait on: the read ends at once
  }
  switch (GetFileType(in)) {
    case FILE_TYPE_CHAR:
      return WaitForSingleObject(in, static_cast<DWORD>(milliseconds)) != WAIT_TIMEOUT;
    case FILE_TYPE_PIPE: {
      const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(milliseconds);
      for (;;) {
        DWORD available = 0;
        // A pipe whose writer went away fails here: the read then sees its end.
        if (!PeekNamedPipe(in, nullptr, 0, nullptr, &available, nullptr) || available > 0) {
          return true;
        }
        const ULONGLONG now = GetTickCount64();
        if (now >= end) {
          return false;
        }
        Sleep(static_cast<DWORD>(std::min<ULONGLONG>(end - now, 10)));
      }
    }
    default:
      return true;  // a file is always ready
  }
}

// An output console counts only when it takes the escape sequences the progress lines are drawn
// with (Windows 10 and later, once asked); an older one gets the plain output of a pipe.
bool IsTerminal(int fd) {
  const intptr_t os = _get_osfhandle(fd);
  DWORD mode = 0;
  if (os == -1 || !GetConsoleMode(reinterpret_cast<HANDLE>(os), &mode)) {
    return false;
  }
  if (fd == 0) {
    return true;
  }
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
         SetConsoleMode(reinterpret_cast<HANDLE>(os), mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

int TerminalColumns(std::FILE* out) {
  const intptr_t os = _get_osfhandle(_fileno(out));
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (os == -1 || !GetConsoleScreenBufferInfo(reinterpret_cast<HANDLE>(os), &info)) {
    return 0;
  }
  return info.srWindow.Right - info.srWindow.Left + 1;
}

int TerminalRows(std::FILE* out) {
  const intptr_t os = _get_osfhandle(_fileno(out));
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (os == -1 || !GetConsoleScreenBufferInfo(reinterpret_cast<HANDLE>(os), &info)) {
    return 0;
  }
  return info.srWindow.Bottom - info.srWindow.Top + 1;
}

}  // namespace veltr::cli
