#include <signal.h>

#include "engine/run_end.h"

namespace veltr {

// Windows tells a console program of Ctrl-C (SIGINT) and of its console closing or the session
// ending (SIGTERM); it has no hang-up.
std::string SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "signal " + std::to_string(signal);
  }
}

}  // namespace veltr
