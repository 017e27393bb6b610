#pragma once

#include <string>
#include <utility>

namespace veltr {

// What a port operation came to. Timed out is the device's silence; gone is a device or adapter
// that went away (unplugged, the far end of a line closed); a system error is any other refusal
// of the system, its errno in its words; not open is a caller's mistake. Only Done converts to
// true, so `if (!port.Read(answer))` reads as before.
class [[nodiscard]] PortStatus {
 public:
  enum class Kind { Done, TimedOut, Gone, SystemError, NotOpen };

  PortStatus() = default;
  static PortStatus Done() { return {}; }
  static PortStatus TimedOut() { return PortStatus(Kind::TimedOut, {}); }
  // "/dev/ttyUSB0 is gone (EIO)"; error 0 leaves the errno name out.
  static PortStatus Gone(const std::string& what, int error) {
    return PortStatus(Kind::Gone, what + " is gone" + ErrnoSuffix(error));
  }
  // The whole reason in words ("cannot read from /dev/ttyS0: Input/output error"); the errno is
  // in the words already.
  static PortStatus SystemError(std::string text, int /*error*/ = 0) {
    return PortStatus(Kind::SystemError, std::move(text));
  }
  static PortStatus NotOpen(std::string text) { return PortStatus(Kind::NotOpen, std::move(text)); }

  explicit operator bool() const { return kind_ == Kind::Done; }
  Kind GetKind() const { return kind_; }
  // The system's reason in words; empty when done and when the device was only silent.
  const std::string& Text() const { return text_; }
  // The reason for a reader, a silence included: "timed out".
  std::string Words() const { return kind_ == Kind::TimedOut ? "timed out" : text_; }

 private:
  PortStatus(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  // " (EIO)" for a device gone with an error; empty for error 0.
  static std::string ErrnoSuffix(int error);

  Kind kind_ = Kind::Done;
  std::string text_;
};

}  // namespace veltr
