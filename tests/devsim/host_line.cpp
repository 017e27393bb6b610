/*
 * Gives tests the host end of a pseudo-terminal serial line, plus helpers that build the byte
 * frames the host sends and the answers it expects. HostLine opens a pty pair when it is
 * constructed and puts the slave end in raw mode. Write, Read, Silent, Purge and SetSpeed all act
 * on that slave descriptor, and the master stays open until destruction. The free functions build
 * fixed requests, page frames carrying 16-bit sums and their acknowledgements, seeded page
 * contents, and small naming and timing utilities for the test files.
 */
#include "host_line.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "devsim/wire_format.h"

namespace devsim_test {

// Throws if any pty step fails, so a constructed HostLine always has both descriptors open.
// cfmakeraw turns off line editing, echo and character translation, so bytes such as 0x0D and 0x1A
// pass through unchanged.
HostLine::HostLine() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    throw std::runtime_error("cannot open a pseudo-terminal");
  }
  // ptsname returns a static buffer, so the name is copied into path_ before any later call can
  // overwrite it.
  path_ = ptsname(master_);
  slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) {
    throw std::runtime_error("cannot open " + path_);
  }
  termios t;
  tcgetattr(slave_, &t);
  cfmakeraw(&t);
  tcsetattr(slave_, TCSANOW, &t);
}

HostLine::~HostLine() {
  close(slave_);
  close(master_);
}

// Only the termios speed field changes; the raw settings from the constructor are read back by
// tcgetattr and kept.
void HostLine::SetSpeed(speed_t speed) {
  termios t;
  tcgetattr(slave_, &t);
  cfsetspeed(&t, speed);
  tcsetattr(slave_, TCSANOW, &t);
}

// Loops because write may accept fewer bytes than asked. A zero or negative return throws instead
// of retrying. tcdrain then blocks until the bytes have left the slave, so timing measured by the
// caller starts after sending.
void HostLine::Write(const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(slave_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      throw std::runtime_error("write to the slave failed");
    }
    done += static_cast<std::size_t>(n);
  }
  tcdrain(slave_);
}

// Returns at most count bytes, and fewer when the deadline passes, poll times out or fails, or
// read returns nothing; callers test size() or empty() to tell an answer from silence. Each poll
// waits only for the time left before the single deadline, so several partial reads never add up
// to more than timeoutMs. A count of zero returns an empty result at once.
Bytes HostLine::Read(std::size_t count, int timeoutMs) {
  Bytes out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (out.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      break;
    }
    pollfd p{slave_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) {
      break;
    }
    std::uint8_t buffer[1024];
    // Reads no more than are still missing, so bytes past count stay queued for the next Read.
    const ssize_t n = read(slave_, buffer, std::min(sizeof buffer, count - out.size()));
    if (n <= 0) {
      break;
    }
    out.insert(out.end(), buffer, buffer + n);
  }
  return out;
}

// True when not even one byte arrives within ms; a byte that does arrive is consumed.
bool HostLine::Silent(int ms) {
  return Read(1, ms).empty();
}

// TCIFLUSH discards bytes received but not yet read, such as late or stray answers, so the next
// Read sees only fresh replies.
void HostLine::Purge() {
  tcflush(slave_, TCIFLUSH);
}

// The host sends the bytes the simulator waits for.
Bytes AccessSequence() {
  const auto sequence = devsim::AccessSequence();
  return Bytes(sequence.begin(), sequence.end());
}

Bytes ExitRequest() {
  return {0x80, 0x55, 0x1A, 0x1B};
}
Bytes WarmBootRequest() {
  return {0x04, 0x55, 0x1A, 0x1B, 0x8E};
}

// The sum is taken modulo 65536; for example 256 bytes of 0xFF give 65280 (0xFF00).
std::uint16_t Sum16(const Bytes& data) {
  unsigned sum = 0;
  for (std::uint8_t b : data) {
    sum += b;
  }
  return static_cast<std::uint16_t>(sum % 65536);
}

// The low byte of Sum16: 0xFF00 becomes 0x00.
std::uint8_t Sum8(const Bytes& data) {
  return static_cast<std::uint8_t>(Sum16(data) % 256);
}

// The frame is code, two address bytes, the data, then the data's Sum16 high byte first; the sum
// covers only the data, not the header.
Bytes PageFrame(std::uint8_t code, std::uint8_t address1, std::uint8_t address2,
                const Bytes& data) {
  Bytes frame(3 + data.size());
  frame[0] = code;
  frame[1] = address1;
  frame[2] = address2;
  std::copy(data.begin(), data.end(), frame.begin() + 3);
  const std::uint16_t sum = Sum16(data);
  frame.push_back(static_cast<std::uint8_t>(sum / 256));
  frame.push_back(static_cast<std::uint8_t>(sum % 256));
  return frame;
}

// The address is index times two, high byte first: index 3 gives address 6, sent as 0x00, 0x06.
Bytes LogicPageFrame(std::uint32_t index, const Bytes& data) {
  const std::uint32_t address = index * 2;
  return PageFrame(0x10, static_cast<std::uint8_t>(address / 256),
                   static_cast<std::uint8_t>(address % 256), data);
}

// Here the index itself goes low byte first: index 300 is sent as 0x2C, 0x01.
Bytes ProcessorPageFrame(std::uint32_t index, const Bytes& data) {
  return PageFrame(0x20, static_cast<std::uint8_t>(index % 256),
                   static_cast<std::uint8_t>(index / 256), data);
}

// The acknowledgement is 0x55, then the data's Sum16 high and low bytes, then 0xFF, always four
// bytes.
Bytes PageAck(const Bytes& data) {
  const std::uint16_t sum = Sum16(data);
  return {0x55, static_cast<std::uint8_t>(sum / 256), static_cast<std::uint8_t>(sum % 256), 0xFF};
}

// Fills 256 bytes from a linear congruential state seeded by seed, keeping bits 16 to 23 of each
// step. The same seed always gives the same page, so tests can rebuild expected contents.
Bytes PagePattern(std::uint32_t seed) {
  Bytes page(256);
  std::uint32_t x = seed * 2654435761u + 12345;
  for (auto& b : page) {
    x = x * 1103515245u + 12345;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return page;
}

// Walks backwards from offset 58. Each stored byte gives its value as (232 - byte) mod 256, and
// the low four bits of a byte give the step back to the next one, with 0 meaning 16. Returns an
// empty string when the third value is not an upper-case letter. The last value is read as signed
// before it is combined with the first.
std::string DecodeSerial(const std::uint8_t* area) {
  auto value = [](std::uint8_t x) { return (232 - x + 256) % 256; };
  auto back = [](std::uint8_t x) { return (x % 16) == 0 ? 16 : x % 16; };
  int p = 58;
  const int value0 = value(area[p]);
  p = (area[p] % 16) == 0 ? 42 : p - area[p] % 16;
  const int value1 = value(area[p]);
  p -= back(area[p]);
  const int letter = value(area[p]);
  if (letter < 65 || letter > 90) {
    return "";
  }
  p -= back(area[p]);
  int high = value(area[p]);
  if (high > 127) {
    high -= 256;
  }
  const int number = high * 200 + value0;
  char text[40];
  std::snprintf(text, sizeof text, "%c-%02d-%02d%02d", letter, value1, number / 100, number % 100);
  return text;
}

// Replaces every character that is not alphanumeric with '_' so the text can serve as a googletest
// parameter name: "drop the second" becomes "drop_the_second".
std::string Label(const std::string& text) {
  std::string label;
  for (char c : text) {
    label.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  }
  return label;
}

// Gives fractional milliseconds on the monotonic clock, so wall-clock changes cannot skew the
// timing checks.
double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace devsim_test
