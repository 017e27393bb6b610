#include "engine/connection.h"

#include <cstdio>
#include <optional>

#include "engine/app_settings.h"
#include "engine/device_info.h"
#include "engine/device_tag.h"
#include "engine/job.h"
#include "engine/job_context.h"
#include "engine/page_lines.h"
#include "engine/uploads.h"
#include "protocol/commands.h"

namespace veltr {
namespace {

constexpr uint32_t kConnectionPage = 0;
constexpr uint32_t kSingleSearchLine = 1;
constexpr uint32_t kColdBootTries = 10;
// Each try of the count-down lasts one second, so "Cold boot: N" counts the seconds the user has
// left. A serial read of one byte waits the time-out twice (the total's constant and its one-byte
// multiplier), hence half of it.
constexpr uint32_t kColdBootTryMs = 1000;
constexpr uint32_t kColdBootReadTimeoutMs = kColdBootTryMs / 2;
constexpr uint8_t kCarriageReturn = 0x0D;

CVeltrPageLines ConnectionLines(const JobContext& job) {
  return CVeltrPageLines(job.display, kConnectionPage);
}

std::string SearchingLine(PortId port) {
  return std::string("   Searching ") + PortNameOf(port) + " ...";
}

std::string ResultSuffix(ConnectResult result) {
  return std::string(" ") + ConnectResultText(result);
}

// COM1 to COM4 on lines 1 to 4; any other port on line 0.
uint32_t SerialLineOf(PortId port) {
  return IsComPort(port) ? static_cast<uint32_t>(port - kPortCom1 + 1) : 0;
}

// Reaches program mode's request with the already-sent flag: 1 when the request went out right
// behind an answer (exit, warm boot or cold boot), 0 when the entry command must send it itself.
// Anything but Connected ends the attempt (a cold boot that never came, a port that broke).
ConnectResult PrepareProgramMode(const JobContext& job, const ConnectRequest& request,
                                 uint32_t& alreadySent) {
  IVeltrPort& port = job.port;
  alreadySent = 0;
  // USB and Ethernet devices take the entry request at any time.
  if (!IsComPort(request.port)) {
    return ConnectResult::Connected;
  }
  if (request.coldBoot) {
    const ConnectResult waited = ColdBootWait(job, request.port);
    alreadySent = waited == ConnectResult::Connected ? 1 : 0;
    return waited;
  }
  CVeltrCommandProgramModeEnter entry;
  CVeltrCommandProgramModeExit exit;
  if (exit.Execute(port, &entry) == Ok) {
    alreadySent = 1;
    return ConnectResult::Connected;
  }
  // A device running its firmware does not answer the exit; it listens for the warm boot.
  CVeltrCommandWarmBoot warmBoot;
  alreadySent = warmBoot.Execute(port, &entry) == Ok ? 1 : 0;
  return ConnectResult::Connected;
}

ConnectResult CloseWith(IVeltrPort& port, ConnectResult result) {
  CloseAfterFailure(port);
  return result;
}

ConnectRequest AttemptRequest(const JobRequest& job) {
  ConnectRequest request;
  request.expectedType = job.expectedType;
  request.chosenUsbDevice = job.chosenUsbDevice;
  request.chosenEthernetDevice = job.chosenEthernetDevice;
  request.coldBoot = job.coldBoot;
  return request;
}

// A failed step inside an attempt, with the port's reason when it has one.
ConnectResult FailedStep(const JobContext& job, PortId port, const char* step, ResultCode result) {
  const std::string reason = job.port.LastError().Text();
  job.connectionDetails.push_back(std::string(PortNameOf(port)) + ": " + step + ": " +
                                  (reason.empty() ? ResultText(result) : reason));
  return CloseWith(job.port, ConnectResultOf(result));
}

// The reasons behind the search's failed steps, in one line.
std::string JoinedDetails(const JobContext& job) {
  std::string detail;
  for (const auto& reason : job.connectionDetails) {
    detail += (detail.empty() ? "" : "; ") + reason;
  }
  return detail;
}

}  // namespace

ConnectResult ConnectResultOf(ResultCode result) {
  switch (result) {
    case Ok:
      return ConnectResult::Connected;
    case FailedOpenPort:
      return ConnectResult::PortNotAvailable;
    case NoResponse:
      return ConnectResult::NoDeviceConnected;
    case CommunicationFailed:
      return ConnectResult::BrokenConnection;
    case FailedLoadFile:
      return ConnectResult::UpgradeCodeFailed;
    case InvalidParameter:
    case DamagedFile:
    case Crc:
    case InternalError:
      // No connection text of their own ("Unknown error"), but each keeps its number: a damaged
      // upgrade code file is not a program fault.
      return static_cast<ConnectResult>(result);
    default:
      return ConnectResult::OtherFailure;
  }
}

JobOutcome Search(const JobContext& job) {
  if (job.ports.IsConnected()) {
    return JobOutcome::OfSearch(ConnectResult::Connected);
  }
  job.connectionDetails.clear();
  ConnectionLines(job).Clear();
  ConnectionLines(job).Set(0, "Establishing connection");

  const JobRequest& asked = job.request;
  ConnectRequest request = AttemptRequest(asked);
  // Whether any port tried opened: when none did, no device heard the search.
  int tried = 0;
  int unopened = 0;
  const auto attempt = [&] {
    const ConnectResult result = Attempt(job, request);
    ++tried;
    unopened += result == ConnectResult::PortNotAvailable ? 1 : 0;
    return result;
  };

  if (asked.port == kPortUsb || asked.port == kPortEthernet) {
    request.port = asked.port;
    ConnectionLines(job).Set(kSingleSearchLine, SearchingLine(request.port));
    const ConnectResult result = attempt();
    ConnectionLines(job).Append(kSingleSearchLine, ResultSuffix(result));
    if (result == ConnectResult::SelectionRequired) {
      return JobOutcome::OfSearch(result, kSearchStep);
    }
    // The device answered, but the package lacks its upgrade code: no other pass can find it.
    if (result == ConnectResult::UpgradeCodeFailed) {
      return JobOutcome::OfSearch(result, kUpgradeCodeStep, JoinedDetails(job));
    }
  } else {
    const bool tryAll = asked.autoselect && !asked.coldBoot;
    for (int i = 0; i < kSerialPortCount; ++i) {
      request.port = static_cast<PortId>(kPortCom1 + i);
      const uint32_t line = SerialLineOf(request.port);
      ConnectionLines(job).Set(line, SearchingLine(request.port));
      if (job.ports.IsConnected() || (asked.port != request.port && !tryAll)) {
        ConnectionLines(job).Append(line, " Skipped");
        continue;
      }
      const ConnectResult result = attempt();
      ConnectionLines(job).Append(line, ResultSuffix(result));
    }
  }

  if (!job.ports.IsConnected()) {
    const char* step = asked.coldBoot ? kColdBootStep : kSearchStep;
    if (tried > 0 && unopened == tried) {
      step = kOpenPortStep;
    }
    return JobOutcome::OfSearch(ConnectResult::NoDeviceFound, step, JoinedDetails(job));
  }
  WriteDeviceInfoLines(job.display, job.device);
  return JobOutcome::OfSearch(ConnectResult::Connected);
}

namespace {

// Opens the request's port as the job's port; a port that would not open leaves the system's
// reason among the connection details.
ConnectResult OpenPort(const JobContext& job, const ConnectRequest& request) {
  job.ports.UsePort(request.port);
  PortSettings settings;
  settings.name = PortNameOf(request.port);
  settings.baudRate = BaudRateForType(request.expectedType);
  settings.serialNumber = request.chosenUsbDevice;
  settings.address = request.chosenEthernetDevice;
  settings.udpPort = kDeviceUdpPort;
  const ConnectResult opened = job.port.Open(settings);
  if (opened != ConnectResult::Connected) {
    const std::string reason = job.port.LastError().Text();
    if (!reason.empty()) {
      job.connectionDetails.push_back(settings.name + ": " + reason);
    }
  }
  return opened;
}

// A USB or Ethernet device that does not run the upgrade code yet gets it first.
ConnectResult EnsureUpgradeCode(const JobContext& job, PortId port) {
  if (job.port.GetMode() == kModeUpgradeCode) {
    return ConnectResult::Connected;
  }
  ConnectionLines(job).Append(kSingleSearchLine, " Uploading upgrade code ...");
  const Outcome uploaded = UploadUpgradeCode(job, job.port.GetDeviceType());
  if (uploaded.Succeeded()) {
    return ConnectResult::Connected;
  }
  if (!uploaded.detail.empty()) {
    job.connectionDetails.push_back(std::string(PortNameOf(port)) + ": " + uploaded.detail);
  }
  return ConnectResultOf(uploaded.code);
}

}  // namespace

ConnectResult Attempt(const JobContext& job, const ConnectRequest& request) {
  const ConnectResult opened = OpenPort(job, request);
  if (opened != ConnectResult::Connected) {
    return opened;
  }
  IVeltrPort& port = job.port;
  if (const ConnectResult coded = EnsureUpgradeCode(job, request.port);
      coded != ConnectResult::Connected) {
    return CloseWith(port, coded);
  }
  uint32_t alreadySent = 0;
  const ConnectResult prepared = PrepareProgramMode(job, request, alreadySent);
  if (prepared != ConnectResult::Connected) {
    return CloseWith(port, prepared);
  }

  CVeltrCommandProgramModeEnter entry;
  DeviceIdentity identity;
  const ResultCode entered = entry.Execute(port, &alreadySent, &identity);
  if (entered != Ok) {
    return CloseWith(port, ConnectResultOf(entered));
  }
  job.device.TakeIdentity(identity);

  CVeltrCommandEEPROMRead read;
  EepromInfoRecord record;
  const ResultCode readResult = read.Execute(port, &record);
  if (readResult != Ok) {
    return FailedStep(job, request.port, "reading the device information", readResult);
  }
  job.device.TakeEeprom(record);
  job.ports.SetConnected(true);
  return ConnectResult::Connected;
}

ConnectResult ColdBootWait(const JobContext& job, PortId port) {
  const uint32_t line = SerialLineOf(port);
  IVeltrPort& serial = job.port;
  // A port that refuses its time-out is broken, not without a device. The search line keeps
  // its text as it always reads; the detail beside it says what happened.
  if (const PortStatus set = serial.SetTimeout(kColdBootReadTimeoutMs); !set) {
    job.connectionDetails.push_back(std::string(PortNameOf(port)) +
                                    ": cannot set the time-out for the cold boot: " +
                                    (set.Text().empty() ? "refused" : set.Text()));
    return ConnectResult::NoDeviceConnected;
  }
  CVeltrBuffer byte;
  if (!byte.Resize(1)) {
    return ConnectResult::OtherFailure;
  }
  for (uint32_t n = kColdBootTries; n >= 1; --n) {
    char text[96];
    std::snprintf(text, sizeof text, "   Searching %s ... Cold boot: %u", PortNameOf(port), n);
    ConnectionLines(job).Set(line, text);
    if (serial.Read(byte) && *byte.At(0) == kCarriageReturn) {
      // The device takes the request only while its loader listens, right behind the carriage
      // return; whether it went out shows in the entry's answer, which is read next.
      CVeltrCommandProgramModeEnter entry;
      static_cast<void>(serial.Write(entry));
      ConnectionLines(job).Set(line, SearchingLine(port));
      return ConnectResult::Connected;
    }
  }
  ConnectionLines(job).Set(line, SearchingLine(port));
  return ConnectResult::NoDeviceConnected;
}

namespace {

// "PL1-TP A01-0096"; the type alone when the device holds no serial number.
std::string IdentityText(DeviceType type, const std::string& serialNumber) {
  const std::string name = IsKnownDeviceType(type) ? GetShortName(type) : "an unknown type";
  return serialNumber.empty() ? name : name + " " + serialNumber;
}

// Where the job's device is: its address, its USB node or its COM port.
std::string PlaceOfDevice(const JobContext& job) {
  const PortId port = job.port.GetPortId();
  if (port == kPortEthernet) {
    return job.request.chosenEthernetDevice.empty() ? "the Ethernet port"
                                                    : job.request.chosenEthernetDevice;
  }
  if (port == kPortUsb) {
    const std::string node = job.port.DeviceNode();
    return node.empty() ? "the USB port" : node;
  }
  const PortId reached = job.ports.ReachedPort();
  return IsComPort(reached) ? PortNameOf(reached) : "the serial port";
}

// A device the job was not started for: it gets nothing more, except that a device whose firmware
// this connection stopped (it had to be given the upgrade code first) is let go again, so that the
// search leaves it as it found it. Either way the next job searches again.
void LetGoOfAnotherDevice(const JobContext& job) {
  IVeltrPort& port = job.port;
  if (!IsComPort(port.GetPortId()) && port.GetMode() != kModeUpgradeCode) {
    CVeltrCommandProgramModeExit exit;
    static_cast<void>(exit.Execute(port, nullptr));
    static_cast<void>(port.Close());
  } else {
    CloseAfterFailure(port);
  }
  job.ports.SetConnected(false);
}

}  // namespace

Outcome ConfirmDevice(const JobContext& job) {
  const std::optional<DeviceIdentityTag>& expected = job.request.expectedDevice;
  if (!expected) {
    return Outcome::Success();
  }
  // What this connection read when it was made: the program-mode answer and the information
  // block. Nothing more is asked of the device before the first write.
  const DeviceIdentityTag found{job.device.type, job.device.serialNumber};
  if (IsSameDevice(*expected, found)) {
    return Outcome::Success();
  }
  const std::string detail = "the device at " + PlaceOfDevice(job) + " now reports " +
                             IdentityText(found.type, found.serialNumber) + ", not " +
                             IdentityText(expected->type, RecordedSerial(expected->serialNumber)) +
                             "; nothing written";
  LetGoOfAnotherDevice(job);
  return Outcome::Failure(InvalidParameter, "checking the device", detail);
}

ResultCode Disconnect(const JobContext& job) {
  if (!job.ports.IsConnected()) {
    return Ok;
  }
  IVeltrPort& port = job.port;
  CVeltrCommandProgramModeExit exit;
  const ResultCode result = exit.Execute(port, nullptr);
  // The exit's result is what the caller hears; the device is out of program mode or not,
  // whatever the close says.
  static_cast<void>(port.Close());
  job.ports.SetConnected(false);
  return result;
}

}  // namespace veltr
