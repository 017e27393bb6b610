#pragma once

#include <string>

#include "base/port.h"

namespace veltr {

// What one try of an exchange came to. Abandon ends the tries at once: a step that cannot go on
// (a port that will not take its rate back) would fail every later try the same way.
enum class AttemptVerdict { Done, Failed, Abandon };

// The one loop behind every "at most n tries" rule. attempt(why) makes one try and, when it does
// not give Done, says why in why. The port hears of every try and of every failure, so that a
// wire trace records each retry and the engine can show what it waits on; NoteAttemptsOver ends
// the tries either way. True when a try gave Done.
template <typename Attempt>
bool RunAttempts(IVeltrPort& port, int attempts, Attempt&& attempt) {
  for (int n = 1; n <= attempts; ++n) {
    port.NoteAttempt(n, attempts);
    std::string why;
    const AttemptVerdict verdict = attempt(why);
    if (verdict == AttemptVerdict::Done) {
      port.NoteAttemptsOver();
      return true;
    }
    port.NoteAttemptFailed(n, attempts, why);
    if (verdict == AttemptVerdict::Abandon) {
      break;
    }
  }
  port.NoteAttemptsOver();
  return false;
}

}  // namespace veltr
