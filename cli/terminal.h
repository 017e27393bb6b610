#pragma once

#include <atomic>
#include <cstdio>

// What veltr asks of the system it runs on, beside the ports: signals, the terminal.
namespace veltr::cli {

// Ctrl-C and the system's other requests to end (SIGTERM, a hang-up; on Windows the console
// closing) only note their number in *flag: the program decides when to end.
void InstallSignalHandlers(std::atomic<int>* flag);
// Ends the program as the signal would have ended it.
[[noreturn]] void EndBySignal(int signal);
// Waits at most milliseconds for standard input to have something to read (a line, its end, an
// error); false when the time ran out first.
bool WaitForInput(int milliseconds);
// fd (0 standard input, 1 standard output, 2 standard error) is a terminal a user sits at: on
// Windows a console, not the NUL device the run-time counts as one too.
bool IsTerminal(int fd);
// The columns of the terminal out writes to; 0 when it is none or does not say.
int TerminalColumns(std::FILE* out);
// The rows of the terminal out writes to; 0 when it is none or does not say.
int TerminalRows(std::FILE* out);

}  // namespace veltr::cli
