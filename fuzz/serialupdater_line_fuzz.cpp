// The serial updater's line reading, over a real pseudo-terminal: whatever bytes a device sends,
// in whatever pieces the line delivers them, the reading loop (wait until readable, then take byte
// by byte) hands over every byte as it was sent, none changed, added or lost. The first input byte
// sets the size of the pieces; the rest are the device's bytes.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "serialupdater/serial_line.h"

namespace {

using veltr::fuzz::Require;

// Well below what the pseudo-terminal buffers, so that the device side never waits for a reader.
constexpr size_t kMostBytes = 1024;

struct Line {
  int device = -1;
  su::SerialLine line;

  Line() {
    device = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (device < 0 || grantpt(device) != 0 || unlockpt(device) != 0) {
      std::abort();
    }
    termios t{};
    tcgetattr(device, &t);
    cfmakeraw(&t);
    tcsetattr(device, TCSANOW, &t);
    if (!line.Open(ptsname(device), 19200)) {
      std::abort();
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Line pty;
  if (size == 0) {
    return 0;
  }
  const size_t piece = data[0] % 64 + 1;
  const std::vector<uint8_t> sent(data + 1, data + std::min(size, kMostBytes + 1));
  std::vector<uint8_t> received;
  for (size_t at = 0; at < sent.size(); at += piece) {
    const size_t n = std::min(piece, sent.size() - at);
    uint8_t byte = 0;
    // The pseudo-terminal frees its buffers behind the reader's back: a write may take less.
    for (size_t done = 0; done < n;) {
      const ssize_t w = write(pty.device, sent.data() + at + done, n - done);
      if (w > 0) {
        done += static_cast<size_t>(w);
        continue;
      }
      Require(w == 0 || errno == EINTR || errno == EAGAIN, "the device side can write");
      pollfd out{pty.device, POLLOUT, 0};
      Require(poll(&out, 1, 1000) >= 0, "the device side can wait to write");
      while (pty.line.ReadByte(byte)) {
        received.push_back(byte);
      }
    }
    while (pty.line.InputCount() > 0 && pty.line.ReadByte(byte)) {
      received.push_back(byte);
    }
  }
  uint8_t byte = 0;
  while (received.size() < sent.size() && pty.line.WaitReadable(200)) {
    while (pty.line.ReadByte(byte)) {
      received.push_back(byte);
    }
  }
  Require(received == sent, "every byte arrives as it was sent");
  Require(!pty.line.WaitReadable(0), "nothing more than was sent");
  return 0;
}
