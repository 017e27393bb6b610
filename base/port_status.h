#pragma once

#include <string>
#include <utility>

namespace veltr {

// What a port operation came to. Timed out is the device's silence; gone is a device or adapter
// that went away (unplugged, the far end of a line closed); a system error is any other refusal
// of the system, with its errno; not open is a caller's mistake. Only Done converts to true, so
// `if (!port.Read(answer))` reads as before.
class [[nodiscard]] PortStatus {
 public:
  enum class Kind { Done, TimedOut, Gone, SystemError, NotOpen };

  PortStatus() = default;
  static PortStatus Done() { return {}; }
  static PortStatus TimedOut() { return PortStatus(Kind::TimedOut, 0, {}); }
  // "/dev/ttyUSB0 is gone (EIO)"; error 0 leaves the errno name out.
  static PortStatus Gone(const std::string& what, int error) {
    return PortStatus(Kind::Gone, error, what + " is gone" + ErrnoSuffix(error));
  }
  // The whole reason in words ("cannot read from /dev/ttyS0: Input/output error").
  static PortStatus SystemError(std::string text, int error = 0) {
    return PortStatus(Kind::SystemError, error, std::move(text));
  }
  static PortStatus NotOpen(std::string text) {
    return PortStatus(Kind::NotOpen, 0, std::move(text));
  }

  explicit operator bool() const { return kind_ == Kind::Done; }
  Kind GetKind() const { return kind_; }
  // errno of a system error or a device gone; 0 otherwise or when the system gave none.
  int Errno() const { return errno_; }
  // The system's reason in words; empty when done and when the device was only silent.
  const std::string& Text() const { return text_; }
  // The reason for a reader, a silence included: "timed out".
  std::string Words() const { return kind_ == Kind::TimedOut ? "timed out" : text_; }

 private:
  PortStatus(Kind kind, int error, std::string text)
      : kind_(kind), errno_(error), text_(std::move(text)) {}

  // " (EIO)" for a device gone with an error; empty for error 0.
  static std::string ErrnoSuffix(int error);

  Kind kind_ = Kind::Done;
  int errno_ = 0;
  std::string text_;
};

}  // namespace veltr
