/*
 * Implements the HID backend on Windows. Enumerate lists the present HID device interfaces through
 * SetupAPI and keeps those whose attributes carry the Veltr vendor and product ids. Open takes one
 * such device without sharing, for overlapped I/O, and returns a small integer id that maps to a
 * Device record holding the handle, the node path and two events. ReportLengths, WriteReport,
 * ReadReport and DiscardInput look the id up first, and both transfers go through Transfer, which
 * waits with a time-out and cancels a late request. Failures set the text and the kind that
 * LastError and LastFailure return.
 */
#include <windows.h>
// After windows.h, which they need. MinGW's HID header declares C functions without saying so.
extern "C" {
#include <hidsdi.h>
}
#include <setupapi.h>

#include <map>
#include <vector>

#include "transport/hid_win.h"
#include "transport/win_error.h"

namespace veltr {

namespace {

// How long a write of one report may take before it is cancelled.
constexpr DWORD kWriteTimeoutMs = 2000;

// Codes read as a device that is unplugged or being removed, reported as Failure::Gone; code 0,
// which callers pass when they have no system code, is not among them and so counts as
// SystemError.
bool IsGone(DWORD code) {
  switch (code) {
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
    case ERROR_GEN_FAILURE:
    case ERROR_BAD_COMMAND:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_NOT_READY:
      return true;
    default:
      return false;
  }
}

class CWindowsHid final : public IVeltrHidBackend {
 public:
  // Closes every device still open; each close cancels the device's pending requests before the
  // handle goes.
  ~CWindowsHid() override {
    for (auto& [id, device] : open_) {
      CloseDevice(device);
    }
  }

  std::vector<std::string> Enumerate() override {
    std::vector<std::string> nodes;
    GUID hidClass{};
    HidD_GetHidGuid(&hidClass);
    HDEVINFO set =
        SetupDiGetClassDevsA(&hidClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
      Fail("cannot list the HID devices", GetLastError());
      return nodes;
    }
    SP_DEVICE_INTERFACE_DATA item{};
    item.cbSize = sizeof item;
    // The loop ends when SetupDiEnumDeviceInterfaces returns false, past the last interface or on
    // an error, and the error is not reported.
    for (DWORD index = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &hidClass, index, &item);
         ++index) {
      DWORD size = 0;
      // Called without a buffer only to learn the size needed; this call fails by design, so only
      // the size is looked at, and an entry too small for the detail struct is skipped.
      SetupDiGetDeviceInterfaceDetailA(set, &item, nullptr, 0, &size, nullptr);
      if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
        continue;
      }
      std::vector<unsigned char> room(size);
      auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(room.data());
      // cbSize must be the fixed size of the struct, not the size of the buffer behind it.
      detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
      if (!SetupDiGetDeviceInterfaceDetailA(set, &item, detail, size, nullptr, nullptr)) {
        continue;
      }
      // This device path is the node that Open later takes.
      const std::string path = detail->DevicePath;
      // No access asked: the attributes can be read while another program has the device.
      HANDLE probe = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
      if (probe == INVALID_HANDLE_VALUE) {
        continue;
      }
      HIDD_ATTRIBUTES attributes{};
      attributes.Size = sizeof attributes;
      const bool ours = HidD_GetAttributes(probe, &attributes) &&
                        attributes.VendorID == kVeltrUsbVendorId &&
                        attributes.ProductID == kVeltrUsbProductId;
      CloseHandle(probe);
      if (ours) {
        nodes.push_back(path);
      }
    }
    SetupDiDestroyDeviceInfoList(set);
    return nodes;
  }

  int Open(const std::string& node) override {
    // No sharing: while this run has the device, no other program reaches it.
    HANDLE handle = CreateFileA(node.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      // Open asks for no sharing, so both codes mean another handle already holds the device.
      if (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) {
        Fail(node + " is in use by another program", code);
      } else {
        Fail("cannot open " + node + ": " + WindowsErrorText(code), code);
      }
      return -1;
    }
    Device device;
    device.handle = handle;
    device.node = node;
    // Manual-reset events, created unsignalled; Transfer resets the one it uses before each
    // request.
    device.readEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    device.writeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (device.readEvent == nullptr || device.writeEvent == nullptr) {
      Fail("cannot make an event for " + node, GetLastError());
      // CloseDevice closes the handle and whichever event was made, and skips the one that is
      // null.
      CloseDevice(device);
      return -1;
    }
    // Ids start at 1 and are only ever increased, so a closed id is not handed out again by this
    // object; -1 means failure.
    const int id = next_++;
    open_[id] = device;
    return id;
  }

  bool ReportLengths(int handle, uint32_t& input, uint32_t& output) override {
    Device* device = Find(handle);
    if (device == nullptr) {
      return false;
    }
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    if (!HidD_GetPreparsedData(device->handle, &preparsed)) {
      Fail("cannot read the report layout of " + device->node, GetLastError());
      return false;
    }
    HIDP_CAPS caps{};
    const bool read = HidP_GetCaps(preparsed, &caps) == HIDP_STATUS_SUCCESS;
    // Freed before the check so that both the success and the failure path release the preparsed
    // data.
    HidD_FreePreparsedData(preparsed);
    if (!read) {
      Fail("cannot read the report lengths of " + device->node, 0);
      return false;
    }
    input = caps.InputReportByteLength;
    output = caps.OutputReportByteLength;
    return true;
  }

  bool WriteReport(int handle, const uint8_t* report, uint32_t length) override {
    Device* device = Find(handle);
    if (device == nullptr) {
      return false;
    }
    DWORD done = 0;
    if (!Transfer(
            *device, device->writeEvent, kWriteTimeoutMs, done,
            [&](OVERLAPPED* ov) { return WriteFile(device->handle, report, length, nullptr, ov); },
            "write to")) {
      return false;
    }
    // Transfer succeeded, so done holds the byte count Windows reported for the write.
    if (done != length) {
      Fail("a short write to " + device->node, 0);
      return false;
    }
    return true;
  }

  bool ReadReport(int handle, uint8_t* report, uint32_t length, uint32_t timeoutMs) override {
    Device* device = Find(handle);
    if (device == nullptr) {
      return false;
    }
    DWORD done = 0;
    if (!Transfer(
            *device, device->readEvent, timeoutMs, done,
            [&](OVERLAPPED* ov) { return ReadFile(device->handle, report, length, nullptr, ov); },
            "read from")) {
      return false;
    }
    if (done != length) {
      Fail("a report of " + std::to_string(done) + " bytes from " + device->node + " where " +
               std::to_string(length) + " were due",
           0);
      return false;
    }
    return true;
  }

  void DiscardInput(int handle) override {
    if (Device* device = Find(handle)) {
      HidD_FlushQueue(device->handle);
    }
  }

  bool Close(int handle) override {
    auto found = open_.find(handle);
    if (found == open_.end()) {
      return false;
    }
    const bool closed = CloseDevice(found->second);
    open_.erase(found);
    return closed;
  }

  std::string LastError() const override { return lastError_; }
  Failure LastFailure() const override { return failure_; }
  // Windows error codes are not errno values, so none is offered here.
  int LastErrno() const override { return 0; }

 private:
  struct Device {
    HANDLE handle = INVALID_HANDLE_VALUE;
    HANDLE readEvent = nullptr;
    HANDLE writeEvent = nullptr;
    std::string node;
  };

  Device* Find(int handle) {
    auto found = open_.find(handle);
    if (found == open_.end()) {
      Fail("no such HID handle", 0);
      return nullptr;
    }
    return &found->second;
  }

  static bool CloseDevice(Device& device) {
    bool closed = true;
    if (device.handle != INVALID_HANDLE_VALUE) {
      // Pending requests are cancelled before the handle is closed.
      CancelIo(device.handle);
      closed = CloseHandle(device.handle) != 0;
    }
    for (HANDLE event : {device.readEvent, device.writeEvent}) {
      if (event != nullptr) {
        CloseHandle(event);
      }
    }
    // Resetting the record makes a second CloseDevice on it do nothing and return true.
    device = {};
    return closed;
  }

  // One overlapped request, waited for at most timeoutMs; a request still pending then is
  // cancelled and its end waited for, so that none outlives the call (the buffer is the caller's).
  template <typename Start>
  bool Transfer(Device& device, HANDLE event, DWORD timeoutMs, DWORD& done, Start start,
                const char* what) {
    OVERLAPPED ov{};
    ov.hEvent = event;
    // Without the reset, a signal left by an earlier request would end the wait at once.
    ResetEvent(event);
    // A true return means the request completed at once; done is then filled by
    // GetOverlappedResult without waiting.
    if (!start(&ov)) {
      const DWORD code = GetLastError();
      if (code != ERROR_IO_PENDING) {
        FailTransfer(device, what, code);
        return false;
      }
      // Both a time-out and a failed wait end up here and are reported as TimedOut.
      if (WaitForSingleObject(event, timeoutMs) != WAIT_OBJECT_0) {
        CancelIoEx(device.handle, &ov);
        // TRUE waits for the cancelled request to finish, so that neither the caller's buffer nor
        // the OVERLAPPED on this stack is used after return.
        GetOverlappedResult(device.handle, &ov, &done, TRUE);
        failure_ = Failure::TimedOut;
        // A time-out carries only its failure kind and no message text.
        lastError_.clear();
        return false;
      }
    }
    // FALSE, since the request has already finished by this point.
    if (!GetOverlappedResult(device.handle, &ov, &done, FALSE)) {
      FailTransfer(device, what, GetLastError());
      return false;
    }
    return true;
  }

  void FailTransfer(const Device& device, const char* what, DWORD code) {
    if (IsGone(code)) {
      failure_ = Failure::Gone;
      lastError_ = device.node + " is gone";
      return;
    }
    Fail(std::string("cannot ") + what + " " + device.node + ": " + WindowsErrorText(code), code);
  }

  void Fail(const std::string& text, DWORD code) {
    // For example, Fail("...", ERROR_DEVICE_REMOVED) records Gone, while Fail("...", 0) records
    // SystemError.
    failure_ = IsGone(code) ? Failure::Gone : Failure::SystemError;
    lastError_ = text;
  }

  std::map<int, Device> open_;
  int next_ = 1;
  std::string lastError_;
  Failure failure_ = Failure::SystemError;
};

}  // namespace

std::unique_ptr<IVeltrHidBackend> MakeWindowsHidBackend() {
  return std::make_unique<CWindowsHid>();
}

}  // namespace veltr
