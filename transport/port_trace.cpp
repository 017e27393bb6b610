/*
 * Passes each call on to the wrapped port first, then writes it to the wire trace, returning the
 * inner result unchanged. Wrap must come before any other call, since every method goes through
 * inner_. The label starts as the inner port's name and becomes the name Open was asked for.
 */
#include "transport/port_trace.h"

namespace veltr {

// Required before any other call: every method dereferences inner_, which stays null until then.
void CVeltrPortTrace::Wrap(IVeltrPort& port) {
  inner_ = &port;
  label_ = port.GetName();
}

ConnectResult CVeltrPortTrace::Open(const PortSettings& settings) {
  const ConnectResult result = inner_->Open(settings);
  // The name the search asked for ("COM2") says more than the object's ("RS232").
  label_ = settings.name.empty() ? std::string(inner_->GetName()) : settings.name;
  // Spaces become underscores so the label stays one word: "COM 2" turns into "COM_2".
  for (char& c : label_) {
    if (c == ' ') {
      c = '_';
    }
  }
  // Logged after the inner Open, so the baud rate shown is the one Open left set.
  trace_.Event(
      label_, "open",
      std::to_string(static_cast<int32_t>(result)) + " " + std::to_string(inner_->GetBaudRate()));
  return result;
}

PortStatus CVeltrPortTrace::Close() {
  PortStatus closed = inner_->Close();
  // The close line is written even when the inner Close failed; its status is not logged.
  trace_.Event(label_, "close");
  return closed;
}

PortStatus CVeltrPortTrace::SetTimeout(uint32_t milliseconds) {
  PortStatus ok = inner_->SetTimeout(milliseconds);
  trace_.Event(label_, "timeout", std::to_string(milliseconds) + (ok ? "" : " failed"));
  return ok;
}

PortStatus CVeltrPortTrace::Write(const CVeltrBuffer& buffer) {
  PortStatus ok = inner_->Write(buffer);
  if (ok) {
    trace_.Bytes(label_, ">", buffer);
  } else {
    // A failed write still logs the bytes it tried, marked ">!", with the reason.
    trace_.Bytes(label_, ">!", buffer, ok.Text());
  }
  return ok;
}

PortStatus CVeltrPortTrace::Read(CVeltrBuffer& buffer) {
  PortStatus ok = inner_->Read(buffer);
  if (ok) {
    trace_.Bytes(label_, "<", buffer);
  } else {
    // A silent device has no reason in words.
    trace_.ReadFailed(label_, buffer.GetSize(), ok.Text());
  }
  return ok;
}

PortStatus CVeltrPortTrace::SetBaudRate(uint32_t rate) {
  PortStatus ok = inner_->SetBaudRate(rate);
  trace_.Event(label_, "baud", std::to_string(rate) + (ok ? "" : " failed"));
  return ok;
}

void CVeltrPortTrace::NoteAttemptFailed(int attempt, int attempts, const std::string& why) {
  trace_.Event(label_, "attempt",
               std::to_string(attempt) + " of " + std::to_string(attempts) + " failed" +
                   (why.empty() ? std::string() : " # " + why));
  // Logged before being forwarded, so the trace line precedes whatever the inner port does.
  inner_->NoteAttemptFailed(attempt, attempts, why);
}

}  // namespace veltr
