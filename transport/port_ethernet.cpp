#include "transport/port_ethernet.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/attempts.h"
#include "protocol/sums.h"
#include "transport/device_identity.h"

namespace veltr {

namespace {

// The discovery request, framed as any command: count, code 8F, FF FF, one payload byte, sum8.
constexpr uint8_t kDiscoveryRequest[6] = {0x05, 0x8F, 0xFF, 0xFF, 0x01, 0x93};
constexpr uint32_t kLongestDiscoveryAnswer = 31;
// A discovery listens until the network has been quiet this long.
constexpr uint32_t kDiscoveryQuietTime = 500;
// ... and never longer than this in all. Devices answer within tens of milliseconds, so a network
// that is not quiet after a few seconds is not a network of devices answering once: a host that
// answers again and again, or a broken device, must not hold the search (and a fleet's searches
// behind it) for ever.
constexpr uint32_t kDiscoveryLongest = 3000;
// ... and lists at most this many senders, far more than one link of devices holds; the rest of a
// flood is dropped, not kept in memory and probed one by one.
constexpr size_t kMostDiscoveredDevices = 128;
constexpr int kAttempts = 3;
// The reachability probe connects exactly as a connecting Open would.
constexpr uint32_t kProbeReceiveTimeout = 500;

// Where the fields sit in the two discovery answer layouts; the longer one comes from newer
// devices, which put a padding byte before the address and their identity further back.
struct DiscoveryLayout {
  uint8_t length;  // F[0]: the byte count after it
  uint8_t ip;
  uint8_t code;
  uint8_t variant;
  uint8_t serial;  // letter, number, high, low
  uint8_t mode;
};
constexpr DiscoveryLayout kDiscoveryLayouts[] = {
    {19, 5, 9, 10, 12, 18},
    {30, 6, 20, 21, 23, 29},
};

std::optional<uint32_t> ParseDotted(const std::string& text) {
  unsigned octets[4];
  char tail = 0;
  if (std::sscanf(text.c_str(), "%3u.%3u.%3u.%3u%c", &octets[0], &octets[1], &octets[2], &octets[3],
                  &tail) != 4) {
    return std::nullopt;
  }
  for (unsigned octet : octets) {
    if (octet > 255) {
      return std::nullopt;
    }
  }
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') {
      return std::nullopt;
    }
  }
  return IpFromOctets(static_cast<uint8_t>(octets[0]), static_cast<uint8_t>(octets[1]),
                      static_cast<uint8_t>(octets[2]), static_cast<uint8_t>(octets[3]));
}

std::atomic<const std::atomic<int>*> g_discoveryStop{nullptr};

bool DiscoveryStopped() {
  const std::atomic<int>* flag = g_discoveryStop.load();
  return flag != nullptr && flag->load() != 0;
}

}  // namespace

void SetDiscoveryStopFlag(const std::atomic<int>* flag) {
  g_discoveryStop.store(flag);
}

std::optional<DiscoveryAnswer> DecodeDiscoveryAnswer(const uint8_t* f, long length) {
  if (length < 1) {
    return std::nullopt;
  }
  for (const DiscoveryLayout& layout : kDiscoveryLayouts) {
    if (f[0] != layout.length) {
      continue;
    }
    // A datagram cut short would leave the sum and the fields behind it undefined.
    if (length < layout.length + 1 || f[1] != 0x8F || f[2] != 0xFF || f[3] != 0xFF ||
        f[4] != 0x01 || Sum8(f, layout.length) != f[layout.length]) {
      return std::nullopt;
    }
    DiscoveryAnswer answer;
    const uint8_t* ip = f + layout.ip;
    answer.ip = IpFromOctets(ip[0], ip[1], ip[2], ip[3]);
    const uint8_t* serial = f + layout.serial;
    answer.type = DecodeDeviceType(f[layout.code], f[layout.variant], serial[1]);
    answer.serialNumber = SerialNumberText(serial[0], serial[1], serial[2], serial[3]);
    answer.mode = ModeIndex(f[layout.mode]);
    return answer;
  }
  return std::nullopt;
}

UdpAddress CVeltrPortEthernet::AddressFromText(const std::string& text, uint16_t udpPort) {
  UdpAddress address{kIpNone, udpPort};
  if (!text.empty() && std::isalpha(static_cast<unsigned char>(text[0]))) {
    if (std::optional<uint32_t> ip = network_.LookUpHost(text)) {
      address.ip = *ip;
    }
  } else if (std::optional<uint32_t> ip = ParseDotted(text)) {
    address.ip = *ip;
  }
  return address;
}

ConnectResult CVeltrPortEthernet::Open(const PortSettings& settings) {
  lastError_.clear();
  last_ = {};
  if (settings.address.empty()) {
    return Discover(settings.udpPort);
  }
  return Connect(settings);
}

ConnectResult CVeltrPortEthernet::Connect(const PortSettings& settings) {
  if (!IsSocketOpen() && !MakeSocket(false)) {
    SetSystemError("cannot make a UDP socket", errno);
    CloseSocket();
    return ConnectResult::PortNotAvailable;
  }
  const UdpAddress address = AddressFromText(settings.address, settings.udpPort);
  if (!CVeltrSocketUDP::Connect(address)) {
    // An address text that resolved to nothing ends here too: a connected socket without
    // broadcast permission refuses 255.255.255.255.
    if (address.ip == kIpNone && settings.address != IpText(kIpNone)) {
      lastError_ = std::isalpha(static_cast<unsigned char>(settings.address[0]))
                       ? "the host name \"" + settings.address + "\" is not known"
                       : "\"" + settings.address + "\" is not a dotted IPv4 address";
    } else {
      SetSystemError("cannot reach " + settings.address, socket_->LastErrno());
    }
    CloseSocket();
    return ConnectResult::PortNotAvailable;
  }
  if (!Identify(true) && !Identify(false)) {
    CloseSocket();
    return ConnectResult::BrokenConnection;
  }
  return ConnectResult::Connected;
}

// The addressed form first; devices that do not know it answer only the short form. Type and
// serial number are taken from each identify answer as it comes, so a short identify after a
// failed addressed mode request replaces them.
bool CVeltrPortEthernet::Identify(bool addressed) {
  // Each answer comes as one datagram of its whole frame, L + 1 bytes; L itself is not looked at.
  const IdentifyLayout& layout = addressed ? kIdentifyAddressedAnswer : kIdentifyShortAnswer;
  CVeltrBuffer identify;
  if (!identify.Resize(layout.length + 1u) ||
      !Transaction(addressed ? kIdentifyAddressed : kIdentifyShort, addressed ? 5 : 3, identify)) {
    return false;
  }
  const Identity identity = DecodeIdentity(identify.At(0), layout);
  deviceType_ = identity.type;
  serialNumber_ = identity.serialNumber;

  const ModeLayout& modeLayout = addressed ? kModeAddressedAnswer : kModeShortAnswer;
  CVeltrBuffer mode;
  if (!mode.Resize(modeLayout.length + 1u) ||
      !Transaction(addressed ? kModeAddressed : kModeShort, addressed ? 5 : 3, mode)) {
    return false;
  }
  mode_ = ModeIndex(*mode.At(modeLayout.mode));
  return true;
}

bool CVeltrPortEthernet::Transaction(const uint8_t* request, uint32_t requestSize,
                                     CVeltrBuffer& answer) {
  CVeltrBuffer frame;
  if (!frame.Resize(requestSize)) {
    return false;
  }
  std::memcpy(frame.At(0), request, requestSize);
  return RunAttempts(*this, kAttempts, [&](std::string& why) {
    if (const PortStatus written = Write(frame); !written) {
      why = "write failed: " + written.Words();
    } else if (const PortStatus read = Read(answer); !read) {
      why = read.Words();
    } else if (*answer.At(0) == 0) {
      why = "empty answer";
    } else {
      return AttemptVerdict::Done;
    }
    return AttemptVerdict::Failed;
  });
}

ConnectResult CVeltrPortEthernet::Discover(uint16_t udpPort) {
  found_.clear();
  foundIps_.clear();
  // A socket left connected to one device has no broadcast permission: start afresh.
  CloseSocket();
  if (!MakeSocket(true)) {
    SetSystemError("cannot make a broadcast UDP socket", errno);
    CloseSocket();
    return ConnectResult::PortNotAvailable;
  }
  // Devices answer to the port they were asked from, so the request must leave from udpPort.
  if (!socket_->Bind(udpPort)) {
    const int error = socket_->LastErrno();
    if (error == EADDRINUSE) {
      lastError_ = "UDP port " + std::to_string(udpPort) + " is in use by another program";
    } else {
      SetSystemError("cannot listen on UDP port " + std::to_string(udpPort), error);
    }
    CloseSocket();
    return ConnectResult::PortNotAvailable;
  }
  if (!socket_->SetReceiveTimeout(kDiscoveryQuietTime)) {
    SetSystemError("cannot set the receive time-out", socket_->LastErrno());
    CloseSocket();
    return ConnectResult::PortNotAvailable;
  }
  CVeltrBuffer request;
  if (!request.Resize(sizeof kDiscoveryRequest)) {
    CloseSocket();
    return ConnectResult::NoDeviceFound;
  }
  std::memcpy(request.At(0), kDiscoveryRequest, sizeof kDiscoveryRequest);
  if (!SendTo(request, DiscoveryDestination(udpPort))) {
    SetSystemError("cannot send the discovery request", socket_->LastErrno());
    CloseSocket();
    return ConnectResult::NoDeviceFound;
  }
  ReceiveAnswers();
  CloseSocket();
  CheckReachability(udpPort);
  return found_.empty() ? ConnectResult::NoDeviceFound : ConnectResult::SelectionRequired;
}

// Anything that is not a whole answer is skipped, the copy of our own request that the bound
// socket may hear included. Listening ends when the network stays quiet, when the longest
// discovery time has passed, when the list is full, or when the stop flag is set. One sender is
// one device, whatever address its answers claim: a host that answers with a new made-up address
// each time is listed once.
void CVeltrPortEthernet::ReceiveAnswers() {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  const Clock::time_point end = Clock::now() + milliseconds(kDiscoveryLongest);
  Clock::time_point quietFrom = Clock::now();
  std::vector<uint32_t> senders;
  while (found_.size() < kMostDiscoveredDevices && !DiscoveryStopped()) {
    const Clock::time_point now = Clock::now();
    const Clock::time_point until = std::min(end, quietFrom + milliseconds(kDiscoveryQuietTime));
    if (now >= until) {
      return;
    }
    const auto wait = std::chrono::ceil<milliseconds>(until - now).count();
    if (!socket_->SetReceiveTimeout(static_cast<uint32_t>(wait))) {
      return;
    }
    uint8_t datagram[kLongestDiscoveryAnswer] = {};
    uint32_t sender = 0;
    const long length = socket_->ReceiveFrom(datagram, sizeof datagram, &sender);
    if (length < 0 && socket_->LastErrno() == EINTR) {
      continue;  // the stop flag says whether it ends here
    }
    if (length <= 0) {
      return;
    }
    quietFrom = Clock::now();
    // Both layouts fit the buffer, so a longer datagram still has all its fields in it.
    const std::optional<DiscoveryAnswer> answer = DecodeDiscoveryAnswer(datagram, length);
    if (!answer) {
      continue;
    }
    // A socket that cannot name the sender leaves the address the answer claims.
    const uint32_t from = sender != 0 ? sender : answer->ip;
    if (std::find(senders.begin(), senders.end(), from) != senders.end()) {
      continue;
    }
    senders.push_back(from);
    FoundDevice device;
    device.type = answer->type;
    device.mode = answer->mode;
    device.status = kDeviceOk;
    device.serialNumber = answer->serialNumber;
    device.address = IpText(answer->ip);
    found_.push_back(device);
    foundIps_.push_back(answer->ip);
  }
}

// A device may answer a broadcast from a subnet this machine cannot talk to directly (a
// misconfigured address); it is listed, but cannot be chosen.
void CVeltrPortEthernet::CheckReachability(uint16_t udpPort) {
  for (size_t i = 0; i < found_.size(); ++i) {
    std::unique_ptr<IVeltrUdpSocket> probe = network_.MakeSocket();
    if (!probe) {
      continue;
    }
    if (!probe->Connect({foundIps_[i], udpPort}) ||
        !probe->SetReceiveTimeout(kProbeReceiveTimeout)) {
      found_[i].status = kDeviceNotReachable;
      continue;
    }
    found_[i].status = SubnetStatus(*probe, foundIps_[i]);
  }
}

int32_t CVeltrPortEthernet::SubnetStatus(IVeltrUdpSocket& socket, uint32_t deviceIp) {
  const std::optional<uint32_t> local = socket.LocalAddress();
  if (!local) {
    return kDeviceOk;
  }
  const std::optional<std::vector<NetInterface>> interfaces = network_.LocalInterfaces();
  if (!interfaces) {
    return kDeviceOk;
  }
  for (const NetInterface& item : *interfaces) {
    if (item.up && !item.loopback && item.address == *local &&
        (item.netmask & deviceIp) == (item.netmask & *local)) {
      return kDeviceOk;
    }
  }
  return kDeviceNotReachable;
}

PortStatus CVeltrPortEthernet::SetTimeout(uint32_t milliseconds) {
  if (!IsSocketOpen()) {
    return NotOpen();
  }
  if (!socket_->SetReceiveTimeout(milliseconds)) {
    return SocketFailure("cannot set the receive time-out");
  }
  return {};
}

PortStatus CVeltrPortEthernet::Write(const CVeltrBuffer& buffer) {
  if (buffer.GetSize() == 0) {
    return {};
  }
  if (!IsSocketOpen()) {
    return NotOpen();
  }
  // Datagrams that came in since the last exchange, a late or duplicated answer above all, are
  // thrown away as the serial port's purge throws away bytes: read as the answer to this
  // request, each answer after it would be one behind.
  socket_->DiscardPending();
  const long sent = socket_->Send(buffer.At(0), buffer.GetSize());
  if (sent < 0) {
    return SocketFailure("cannot send to the device");
  }
  if (sent != static_cast<long>(buffer.GetSize())) {
    return Failed(PortStatus::SystemError("sent " + std::to_string(sent) + " of " +
                                          std::to_string(buffer.GetSize()) + " bytes"));
  }
  return {};
}

PortStatus CVeltrPortEthernet::Read(CVeltrBuffer& buffer) {
  if (buffer.GetSize() == 0) {
    return {};
  }
  if (!IsSocketOpen()) {
    return NotOpen();
  }
  const long received = socket_->Receive(buffer.At(0), buffer.GetSize());
  if (received < 0) {
    const int error = socket_->LastErrno();
    if (error == EAGAIN || error == EWOULDBLOCK) {
      return Failed(PortStatus::TimedOut());
    }
    return SocketFailure("cannot receive from the device");
  }
  if (received != static_cast<long>(buffer.GetSize())) {
    return Failed(PortStatus::SystemError("an answer of " + std::to_string(received) +
                                          " bytes where " + std::to_string(buffer.GetSize()) +
                                          " were due"));
  }
  return {};
}

PortStatus CVeltrPortEthernet::LastError() const {
  return lastError_.empty() ? last_ : PortStatus::SystemError(lastError_);
}

PortStatus CVeltrPortEthernet::Failed(PortStatus status) {
  lastError_.clear();
  last_ = status;
  return status;
}

PortStatus CVeltrPortEthernet::SocketFailure(const std::string& what) {
  const int error = socket_->LastErrno();
  return Failed(PortStatus::SystemError(what + ": " + std::strerror(error), error));
}

PortStatus CVeltrPortEthernet::NotOpen() {
  return Failed(PortStatus::NotOpen("the Ethernet port is not open"));
}

void CVeltrPortEthernet::SetSystemError(const std::string& what, int error) {
  lastError_ = what + ": " + std::strerror(error);
}

}  // namespace veltr
