/*
 * Gives each IVeltrPort call on ScriptedPort the same path: NextCallFails counts the call against
 * its failure plan, the call appends a PortEvent, and StatusOf turns the outcome into a status,
 * keeping failures for LastError. Write passes its bytes to the responder, which may queue
 * answers, and Read takes the next scripted result off the front. The record accessors rebuild
 * their views from events_.
 */
#include "support/scripted_port.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

namespace veltr::test {

ScriptedPort::ScriptedPort(std::string name, PortId portId, uint32_t baudRate)
    : name_(std::move(name)), portId_(portId), baudRate_(baudRate) {}

// A count of zero or less queues nothing.
void ScriptedPort::QueueSilence(int count) {
  for (int i = 0; i < count; ++i) {
    QueueRead(ReadResult::Silent());
  }
}

std::vector<PortEvent> ScriptedPort::EventsOf(PortOp op) const {
  std::vector<PortEvent> out;
  std::copy_if(events_.begin(), events_.end(), std::back_inserter(out),
               [op](const PortEvent& e) { return e.op == op; });
  return out;
}

// Failed writes stay in events_ but are left out here.
std::vector<Bytes> ScriptedPort::Chunks() const {
  std::vector<Bytes> out;
  for (const PortEvent& e : events_) {
    if (e.op == PortOp::kWrite && e.ok) {
      out.push_back(e.bytes);
    }
  }
  return out;
}

Bytes ScriptedPort::Sent() const {
  Bytes out;
  for (const Bytes& chunk : Chunks()) {
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  return out;
}

std::vector<uint32_t> ScriptedPort::Timeouts() const {
  std::vector<uint32_t> out;
  for (const PortEvent& e : EventsOf(PortOp::kSetTimeout)) {
    out.push_back(e.value);
  }
  return out;
}

std::vector<uint32_t> ScriptedPort::BaudRateCalls() const {
  std::vector<uint32_t> out;
  for (const PortEvent& e : EventsOf(PortOp::kSetBaudRate)) {
    out.push_back(e.value);
  }
  return out;
}

// The counter rises before the check, so the first call is number 1. Calls that fail are counted
// too.
bool ScriptedPort::NextCallFails(PortOp op) {
  const int call = ++counts_[Index(op)];
  return failures_[Index(op)].Fails(call);
}

// Open is not counted and no plan can fail it. The hook, when set, wins over openResult_, and the
// port counts as open only on Connected.
ConnectResult ScriptedPort::Open(const PortSettings& settings) {
  settings_ = settings;
  opens_.push_back(settings);
  const ConnectResult result = openHook_ ? openHook_(settings) : openResult_;
  open_ = result == ConnectResult::Connected;
  return result;
}

PortStatus ScriptedPort::Close() {
  ++closes_;
  open_ = false;
  return {};
}

// A success leaves last_ alone, so LastError keeps the most recent failure.
PortStatus ScriptedPort::StatusOf(bool ok, PortStatus failure) {
  if (ok) {
    return {};
  }
  last_ = std::move(failure);
  return last_;
}

// The event keeps the asked value even when the call fails, while timeout_ changes only on
// success.
PortStatus ScriptedPort::SetTimeout(uint32_t milliseconds) {
  const bool ok = !NextCallFails(PortOp::kSetTimeout);
  if (ok) {
    timeout_ = milliseconds;
  }
  events_.push_back({PortOp::kSetTimeout, ok, {}, milliseconds});
  return StatusOf(ok, failure_);
}

PortStatus ScriptedPort::SetBaudRate(uint32_t rate) {
  const bool ok = !NextCallFails(PortOp::kSetBaudRate);
  if (ok) {
    baudRate_ = rate;
  }
  events_.push_back({PortOp::kSetBaudRate, ok, {}, rate});
  return StatusOf(ok, failure_);
}

// The responder runs after the event is recorded, so any reads it queues serve the next Read.
PortStatus ScriptedPort::Write(const CVeltrBuffer& buffer) {
  const bool ok = !NextCallFails(PortOp::kWrite);
  const uint32_t size = buffer.GetSize();
  Bytes bytes(size);
  if (size != 0) {
    std::memcpy(bytes.data(), buffer.At(0), size);
  }
  events_.push_back({PortOp::kWrite, ok, bytes, baudRate_});
  if (ok && responder_) {
    responder_(*this, bytes);
  }
  return StatusOf(ok, failure_);
}

// A plan failure returns before the script is touched, and an empty script reads as a time-out.
PortStatus ScriptedPort::Read(CVeltrBuffer& buffer) {
  if (NextCallFails(PortOp::kRead)) {
    events_.push_back({PortOp::kRead, false, {}, baudRate_});
    return StatusOf(false, readFailure_);
  }
  if (reads_.empty()) {
    events_.push_back({PortOp::kRead, false, {}, baudRate_});
    return StatusOf(false, PortStatus::TimedOut());
  }
  ReadResult result = std::move(reads_.front());
  reads_.pop_front();
  const uint32_t size = buffer.GetSize();
  // Delivery is clipped to the buffer. With a buffer of 8 and an answer of 10, 8 bytes are copied
  // and the read fails, because 10 is not 8.
  const size_t delivered = std::min<size_t>(result.bytes.size(), size);
  if (delivered != 0) {
    std::memcpy(buffer.At(0), result.bytes.data(), delivered);
  }
  const bool ok = !result.fails && result.bytes.size() == size;
  result.bytes.resize(delivered);
  events_.push_back({PortOp::kRead, ok, std::move(result.bytes), baudRate_});
  return StatusOf(ok, PortStatus::TimedOut());
}

}  // namespace veltr::test
