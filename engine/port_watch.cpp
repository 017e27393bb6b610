/*
 * Forwards every port call to whichever port is current and shows a command's retries as the
 * waiting notice, named by the name the last Open was given.
 */
#include "engine/port_watch.h"

namespace veltr {

ConnectResult CVeltrPortWatch::Open(const PortSettings& settings) {
  label_ = settings.name;
  return current_->Open(settings);
}

void CVeltrPortWatch::NoteAttempt(int attempt, int attempts) {
  current_->NoteAttempt(attempt, attempts);
  // When no Open has given a name yet, or the Open's name was empty, the notice names the current
  // port by its own name.
  notice_.Begin(WaitingText(label_.empty() ? current_->GetName() : label_, attempt, attempts));
}

void CVeltrPortWatch::NoteAttemptsOver() {
  current_->NoteAttemptsOver();
  notice_.End();
}

std::string CVeltrPortWatch::WaitingText(const std::string& port, int attempt, int attempts) {
  return "Waiting for an answer on " + port + " (attempt " + std::to_string(attempt) + " of " +
         std::to_string(attempts) + ")";
}

}  // namespace veltr
