/*
 * Simulates HID devices and a backend over them for transport tests. A write goes through
 * FakeHidBackend::WriteReport into FakeHidDevice::Answer, which builds a checksummed identify or
 * mode answer and queues it as an input report; ReadReport then hands those reports back in order.
 * Handles are indexes into the backend's device list and are usable from Open until Close; calls
 * on any other handle fail or do nothing. Failures are kept in lastError_ and lastFailure_, and
 * nothing ever waits: an empty queue fails at once as a timeout.
 */
#include "fake_hid.h"

namespace veltr::test {

namespace {

// A frame as the devices send it: the length byte counts what follows, the sum8 of all the
// bytes before it comes last. Bytes the answer does not define carry a filler, so that a
// reader taking the wrong offset sees it.
std::vector<uint8_t> Frame(uint8_t length) {
  std::vector<uint8_t> frame(length + 1u, 0xEE);
  frame[0] = length;
  return frame;
}

// The sum also overwrites the filler in the last byte. Example: {3, 0x81, 254, 0xEE} sums to 3 +
// 129 + 254 = 386, so the last byte becomes 386 & 0xFF = 130.
void Seal(std::vector<uint8_t>& frame) {
  unsigned sum = 0;
  for (size_t i = 0; i + 1 < frame.size(); ++i) {
    sum += frame[i];
  }
  frame.back() = static_cast<uint8_t>(sum & 0xFF);
}

}  // namespace

void FakeHidDevice::QueueReport(const std::vector<uint8_t>& payload) {
  // Byte 0 is the report id and stays zero. The payload starts at byte 1, and anything past
  // inputLength - 1 bytes (64 for 65) is dropped.
  std::vector<uint8_t> report(inputLength, 0);
  for (size_t i = 0; i < payload.size() && i + 1 < report.size(); ++i) {
    report[i + 1] = payload[i];
  }
  pending.push_back(report);
}

void FakeHidDevice::Answer(const std::vector<uint8_t>& report) {
  if (report.size() < 4) {
    return;
  }
  const uint8_t count = report[1];
  const uint8_t command = report[2];
  // Byte 0 is the report id and byte 1 counts what follows. An addressed request carries the
  // command and then 0xFF 0xFF.
  const bool addressed = count == 4 && report.size() >= 6 && report[3] == 0xFF && report[4] == 0xFF;
  const bool plain = count == 2;
  if (!addressed && !plain) {
    return;
  }
  const bool identify = command == 0xF0;
  const bool mode = (addressed && command == 0x8A) || (plain && command == 0x81);
  if (!identify && !mode) {
    return;
  }
  // Only requests recognised above use up ignoreRequests. It is taken before the answer flags are
  // checked, so a request the device would not answer anyway still counts.
  if (ignoreRequests > 0) {
    --ignoreRequests;
    return;
  }
  std::vector<uint8_t> frame;
  if (identify && ((addressed && answersAddressedIdentify) || (plain && answersShortIdentify))) {
    // The addressed answer is the short one with the two address bytes after the code.
    const size_t shift = addressed ? 2 : 0;
    // Example: the newer plain answer is Frame(13), 14 bytes, with the code at 2, the variant at
    // 3, the serial at 9..12 and the sum at 13. The addressed answer moves all of these by 2, in a
    // 16-byte frame.
    frame = Frame((olderLayout ? 11 : 13) + shift);
    frame[1] = 0xF0;
    frame[2 + shift] = code;
    const size_t serial = (olderLayout ? 7 : 9) + shift;
    if (!olderLayout) {
      frame[3 + shift] = variant;
    }
    frame[serial] = letter;
    frame[serial + 1] = number;
    frame[serial + 2] = high;
    frame[serial + 3] = low;
  } else if (mode && addressed && answersAddressedMode) {
    frame = Frame(20);
    frame[1] = 0x8A;
    frame[16] = modeByte;
  } else if (mode && plain && answersShortMode) {
    frame = Frame(3);
    frame[1] = 0x81;
    frame[2] = modeByte;
  } else {
    // A known request whose answer is switched off queues nothing, so the port's next read fails
    // as a timeout.
    return;
  }
  // Only the length byte changes; the frame size and offsets stay. Seal runs after this, so the
  // checksum covers the changed byte.
  if (identify && identifyLengthOverride >= 0) {
    frame[0] = static_cast<uint8_t>(identifyLengthOverride);
  }
  Seal(frame);
  QueueReport(frame);
}

std::vector<std::string> FakeHidBackend::Enumerate() {
  ++enumerations_;
  std::vector<std::string> nodes;
  for (const FakeHidDevice* device : devices_) {
    nodes.push_back(device->node);
  }
  return nodes;
}

FakeHidDevice* FakeHidBackend::At(int handle) {
  if (handle < 0 || static_cast<size_t>(handle) >= devices_.size() || !open_[handle]) {
    return nullptr;
  }
  return devices_[handle];
}

int FakeHidBackend::Open(const std::string& node) {
  open_.resize(devices_.size(), false);
  for (size_t i = 0; i < devices_.size(); ++i) {
    if (devices_[i]->node != node) {
      continue;
    }
    // Only the first device with this node is matched. Opening a node that is already open fails
    // like an unopenable one.
    if (!devices_[i]->openable || open_[i]) {
      lastError_ = "cannot open " + node + ": Permission denied";
      return -1;
    }
    open_[i] = true;
    ++openHandles_;
    return static_cast<int>(i);
  }
  lastError_ = "cannot open " + node + ": No such file or directory";
  return -1;
}

bool FakeHidBackend::ReportLengths(int handle, uint32_t& input, uint32_t& output) {
  FakeHidDevice* device = At(handle);
  if (device == nullptr || !device->lengthsKnown) {
    return false;
  }
  input = device->inputLength;
  output = device->outputLength;
  return true;
}

bool FakeHidBackend::WriteReport(int handle, const uint8_t* report, uint32_t length) {
  FakeHidDevice* device = At(handle);
  if (device == nullptr || device->unplugged || length != device->outputLength) {
    lastError_ = "write failed";
    // Any length other than outputLength fails as a system error; Gone is reported only for an
    // open, unplugged device.
    lastFailure_ = device != nullptr && device->unplugged ? Failure::Gone : Failure::SystemError;
    return false;
  }
  std::vector<uint8_t> bytes(report, report + length);
  device->written.push_back(bytes);
  device->Answer(bytes);
  return true;
}

bool FakeHidBackend::ReadReport(int handle, uint8_t* report, uint32_t length, uint32_t timeoutMs) {
  FakeHidDevice* device = At(handle);
  if (device == nullptr) {
    return false;
  }
  // The read and its time-out are recorded even when the read then fails.
  ++device->reads;
  device->readTimeouts.push_back(timeoutMs);
  if (device->unplugged || device->pending.empty() || length != device->inputLength) {
    lastError_ = device->unplugged ? "device went away" : "no answer";
    lastFailure_ = device->unplugged ? Failure::Gone : Failure::TimedOut;
    return false;
  }
  const std::vector<uint8_t> next = device->pending.front();
  device->pending.pop_front();
  for (uint32_t i = 0; i < length; ++i) {
    report[i] = next[i];
  }
  return true;
}

void FakeHidBackend::DiscardInput(int handle) {
  // An unplugged device keeps its queue, and discarded is left unchanged.
  if (FakeHidDevice* device = At(handle); device != nullptr && !device->unplugged) {
    device->discarded += static_cast<int>(device->pending.size());
    device->pending.clear();
  }
}

bool FakeHidBackend::Close(int handle) {
  if (At(handle) == nullptr) {
    return false;
  }
  open_[handle] = false;
  --openHandles_;
  return true;
}

}  // namespace veltr::test
