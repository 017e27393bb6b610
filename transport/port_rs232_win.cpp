#include <windows.h>

#include "transport/port_rs232.h"
#include "transport/win_error.h"

namespace veltr {

namespace {

// What a fresh Open sets: a byte may lag 40 ms behind the one before, a whole answer may take
// one second plus 20 ms per byte.
constexpr DWORD kOpenReadInterval = 40;
constexpr DWORD kOpenReadTotalMultiplier = 20;
constexpr DWORD kOpenReadTotalConstant = 1000;
constexpr DWORD kWriteTotalMultiplier = 20;
constexpr DWORD kWriteTotalConstant = 1000;

HANDLE AsHandle(void* handle) {
  return static_cast<HANDLE>(handle);
}

// The errors a COM port answers with once its device went away (a USB adapter pulled, the far
// end of the line closed).
bool IsGone(DWORD code) {
  switch (code) {
    case ERROR_DEVICE_REMOVED:
    case ERROR_BAD_COMMAND:
    case ERROR_GEN_FAILURE:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_OPERATION_ABORTED:
    case ERROR_NOT_READY:
    case ERROR_BROKEN_PIPE:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string WindowsErrorText(uint32_t code) {
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&text), 0,
      nullptr);
  std::string words;
  if (length > 0 && text != nullptr) {
    words.assign(text, length);
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' ' ||
                              words.back() == '.')) {
      words.pop_back();
    }
  }
  if (text != nullptr) {
    LocalFree(text);
  }
  if (words.empty()) {
    words = "system error";
  }
  return words + " (" + std::to_string(code) + ")";
}

CVeltrPortRS232::CVeltrPortRS232(const CVeltrPortMap*) {}

CVeltrPortRS232::~CVeltrPortRS232() {
  static_cast<void>(Close());
}

ConnectResult CVeltrPortRS232::Open(const PortSettings& settings) {
  if (IsOpen()) {
    last_ = PortStatus::SystemError(name_ + " is already open");
    return ConnectResult::PortNotAvailable;
  }
  last_ = {};
  const int index = CVeltrPortMap::IndexOf(settings.name);
  if (index < 0) {
    last_ = PortStatus::SystemError("\"" + settings.name +
                                    "\" is not a serial port name (COM1 to COM4)");
    return ConnectResult::PortNotAvailable;
  }
  name_ = CVeltrPortMap::ComName(index);
  // "\\.\COMn" reaches every COM port, COM10 and above too; no sharing keeps out every other
  // program while this one works on the device.
  const std::string path = "\\\\.\\" + name_;
  HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    std::string text;
    switch (code) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
        text = name_ + " does not exist";
        break;
      case ERROR_ACCESS_DENIED:
      case ERROR_SHARING_VIOLATION:
        text = name_ + " is in use by another program";
        break;
      default:
        text = "cannot open " + name_ + ": " + WindowsErrorText(code);
        break;
    }
    last_ = PortStatus::SystemError(text, static_cast<int>(code));
    return ConnectResult::PortNotAvailable;
  }
  handle_ = handle;

  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  dcb.BaudRate = settings.baudRate > 0 ? static_cast<DWORD>(settings.baudRate) : 0;
  dcb.fBinary = TRUE;
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  std::string problem;
  if (!SetTimeouts(kOpenReadInterval, kOpenReadTotalMultiplier, kOpenReadTotalConstant)) {
    problem = SystemText("set the time-outs of");
  } else if (!SetCommState(AsHandle(handle_), &dcb)) {
    problem = name_ + " refused the line settings " + std::to_string(dcb.BaudRate) +
              " baud 8N1: " + WindowsErrorText(GetLastError());
  }
  if (!problem.empty()) {
    CloseHandle(AsHandle(handle_));
    handle_ = nullptr;
    last_ = PortStatus::SystemError(problem);
    return ConnectResult::PortNotAvailable;
  }
  return ConnectResult::Connected;
}

bool CVeltrPortRS232::SetTimeouts(uint32_t interval, uint32_t multiplier, uint32_t constant) {
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = interval;
  timeouts.ReadTotalTimeoutMultiplier = multiplier;
  timeouts.ReadTotalTimeoutConstant = constant;
  timeouts.WriteTotalTimeoutMultiplier = kWriteTotalMultiplier;
  timeouts.WriteTotalTimeoutConstant = kWriteTotalConstant;
  return SetCommTimeouts(AsHandle(handle_), &timeouts) != 0;
}

PortStatus CVeltrPortRS232::Close() {
  if (!IsOpen()) {
    return {};
  }
  const BOOL closed = CloseHandle(AsHandle(handle_));
  handle_ = nullptr;
  if (!closed) {
    return SystemFailure("close");
  }
  return {};
}

PortStatus CVeltrPortRS232::SetTimeout(uint32_t milliseconds) {
  if (!IsOpen()) {
    return NotOpen();
  }
  // A read of n bytes ends after t + n x t in all, or once the line stays silent for t after a
  // byte.
  if (!SetTimeouts(milliseconds, milliseconds, milliseconds)) {
    return SystemFailure("set the time-outs of");
  }
  return {};
}

PortStatus CVeltrPortRS232::Write(const CVeltrBuffer& buffer) {
  if (!IsOpen()) {
    return NotOpen();
  }
  // Whatever the device sent between two transactions is dropped here, so it is never read as
  // the next answer. Only the receive side: the tail of the previous write may still be on its
  // way out.
  PurgeComm(AsHandle(handle_), PURGE_RXCLEAR | PURGE_RXABORT);
  const uint32_t count = buffer.GetSize();
  if (count == 0) {
    return {};
  }
  DWORD written = 0;
  if (!WriteFile(AsHandle(handle_), buffer.At(0), count, &written, nullptr)) {
    return SystemFailure("write to");
  }
  if (written != count) {
    return Failed(PortStatus::SystemError("writing to " + name_ +
                                          " timed out (the output queue does not drain)"));
  }
  // Return only once the bytes have left: a caller that changes the rate or waits for an answer
  // right after a write must not race the UART.
  if (!FlushFileBuffers(AsHandle(handle_))) {
    return SystemFailure("drain the output of");
  }
  return {};
}

PortStatus CVeltrPortRS232::Read(CVeltrBuffer& buffer) {
  if (!IsOpen()) {
    return NotOpen();
  }
  const uint32_t count = buffer.GetSize();
  if (count == 0) {
    return {};
  }
  DWORD got = 0;
  if (!ReadFile(AsHandle(handle_), buffer.At(0), count, &got, nullptr)) {
    return SystemFailure("read from");
  }
  if (got != count) {
    return Failed(PortStatus::TimedOut());
  }
  return {};
}

PortStatus CVeltrPortRS232::SetBaudRate(uint32_t rate) {
  if (!IsOpen()) {
    return NotOpen();
  }
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(AsHandle(handle_), &dcb)) {
    return SystemFailure("read the line settings of");
  }
  dcb.BaudRate = rate;
  if (!SetCommState(AsHandle(handle_), &dcb)) {
    return Failed(PortStatus::SystemError(name_ + " refused " + std::to_string(rate) +
                                          " baud: " + WindowsErrorText(GetLastError())));
  }
  return {};
}

uint32_t CVeltrPortRS232::GetBaudRate() const {
  if (!IsOpen()) {
    return 0;
  }
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(AsHandle(handle_), &dcb)) {
    return 0;
  }
  return dcb.BaudRate;
}

PortStatus CVeltrPortRS232::NotOpen() {
  return Failed(PortStatus::NotOpen("the serial port is not open"));
}

PortStatus CVeltrPortRS232::Failed(PortStatus status) {
  last_ = status;
  return status;
}

std::string CVeltrPortRS232::SystemText(const char* what) const {
  return std::string("cannot ") + what + " " + name_ + ": " + WindowsErrorText(GetLastError());
}

PortStatus CVeltrPortRS232::SystemFailure(const char* what) {
  const DWORD code = GetLastError();
  if (IsGone(code)) {
    return Failed(PortStatus::Gone(name_, 0));
  }
  return Failed(PortStatus::SystemError(
      std::string("cannot ") + what + " " + name_ + ": " + WindowsErrorText(code),
      static_cast<int>(code)));
}

}  // namespace veltr
