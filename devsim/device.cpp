#include "devsim/device.h"

#include "devsim/device_table.h"
#include "devsim/usb_answers.h"

namespace devsim {
namespace {

// How long the loader waits for the access sequence before it starts the firmware.
constexpr milliseconds kLoaderWindow{300};
// After a warm boot the loader waits longer: a host may not read the carriage return it sends and
// instead listen for up to half a second on a quiet line before it sends the sequence.
constexpr milliseconds kWarmBootLoaderWindow{1500};

int TypeOf(const DeviceMemory& memory) {
  return memory.IdentityNow().EffectiveType();
}

}  // namespace

Device::Device(const SimulatorOptions& options, Line& line, Wakeup& wakeup, DeviceMemory& memory,
               FaultInjector& faults, RequestLog& requests)
    : options_(options),
      line_(line),
      wakeup_(wakeup),
      memory_(memory),
      faults_(faults),
      requests_(requests),
      parser_(*this, line, memory, faults, options, ProcessorPageLimit(TypeOf(memory))),
      mode_(options.start),
      programBaud_(BaudOfType(TypeOf(memory))),
      access_(AccessSequence()),
      warmBoot_(kWarmBoot),
      exitHeard_(kExitRequest) {
  if (options_.network) {
    netIdentity_ = MakeNetIdentity(TypeOf(memory), memory.IdentityNow().serialNumber);
  }
}

void Device::Start(Clock::time_point now) {
  if (mode_ == Mode::kDead && options_.powerUpAfterMs) {
    powerUpAt_ = now + milliseconds(*options_.powerUpAfterMs);
  }
  if (mode_ == Mode::kLoader && !options_.network) {
    loaderDeadline_ = now + kLoaderWindow;
  }
}

std::optional<Clock::time_point> Device::NextDeadline() const {
  std::optional<Clock::time_point> next;
  const std::optional<Clock::time_point> strayDue =
      strayCount_ > 0 ? std::optional(line_.LastActivity() + kFrameIdle) : std::nullopt;
  for (const auto& t : {loaderDeadline_, powerUpAt_, faults_.StrayDeadline(),
                        parser_.NextDeadline(line_.LastActivity()), strayDue}) {
    if (t && (!next || *t < *next)) {
      next = t;
    }
  }
  return next;
}

void Device::RunTimers(Clock::time_point now) {
  if (strayCount_ > 0 && now >= line_.LastActivity() + kFrameIdle) {
    FlushStray();
  }
  if (loaderDeadline_ && now >= *loaderDeadline_) {
    loaderDeadline_.reset();
    if (leftProgramMode_) {
      StartFirmwareAfterExit();
    } else {
      mode_ = Mode::kFirmware;
      Log("loader: no access sequence, firmware started");
    }
  }
  parser_.RunTimers(now, line_.LastActivity());
  if (faults_.StrayDue(now) && parser_.Idle() && !Deaf()) {
    line_.Send(kStrayJunk.data(), kStrayJunk.size());
  }
  if (powerUpAt_ && now >= *powerUpAt_) {
    powerUpAt_.reset();
    PowerUp();
  }
}

// --- what the lines bring ---------------------------------------------------------------------

void Device::Arrived() {
  faults_.CancelStray();
}

void Device::QuietLineSpoke() {
  FlushStray();
  access_.Reset();
  warmBoot_.Reset();
  exitHeard_.Reset();
}

void Device::ByteArrived(std::uint8_t byte, int baud) {
  if (Deaf()) {
    return;
  }
  switch (mode_) {
    case Mode::kFirmware:
      FirmwareByte(byte, baud);
      break;
    case Mode::kLoader:
      LoaderByte(byte, baud);
      break;
    case Mode::kProgram:
      if (baud == programBaud_) {
        parser_.Feed(byte);
      } else if (baud == kFirmwareBaud && warmBoot_.Push(byte)) {
        parser_.Reset();
        WarmBoot();
      }
      break;
    case Mode::kDead:
    case Mode::kUpgrade:  // reached over USB only
      break;
  }
}

// The firmware listens for the warm boot alone. Bytes at a speed it does not listen at are lost
// on the line; at its own speed a program-mode exit is the host's search asking first, anything
// else a request the firmware does not take.
void Device::FirmwareByte(std::uint8_t byte, int baud) {
  if (baud != kFirmwareBaud) {
    return;
  }
  Stray(byte);
  if (warmBoot_.Push(byte)) {
    ForgetStray();
    WarmBoot();
  } else if (exitHeard_.Push(byte)) {
    ForgetStray();
    requests_.Took(request::kExit);
  }
}

// The loader takes the access sequence at program-mode speed, and a warm boot (the firmware was
// about to start after a reset) starts it over, so that a host that wakes the device right after
// leaving program mode is not lost in the short window. A program-mode exit is heard and let pass.
void Device::LoaderByte(std::uint8_t byte, int baud) {
  if (baud == programBaud_) {
    Stray(byte);
    if (access_.Push(byte)) {
      ForgetStray();
      AccessSequenceReceived();
      return;
    }
    if (exitHeard_.Push(byte)) {
      ForgetStray();
      requests_.Took(request::kExit);
      return;
    }
  }
  if (baud == kFirmwareBaud && warmBoot_.Push(byte)) {
    ForgetStray();
    WarmBoot();
  }
}

void Device::Stray(std::uint8_t byte) {
  if (strayCount_ == 0) {
    strayFirst_ = byte;
    strayMode_ = mode_;
  }
  ++strayCount_;
}

void Device::FlushStray() {
  if (strayCount_ == 0) {
    return;
  }
  const std::size_t count = strayCount_;
  strayCount_ = 0;
  requests_.Refused(RequestStartedBy(strayFirst_), strayMode_,
                    std::to_string(count) + (count == 1 ? " byte" : " bytes") + " ignored");
}

// A report holds one command or one EEPROM data byte; a frame longer than a report goes on in
// the next ones. Whatever follows in a report is the host's zero padding.
void Device::ReportArrived(const std::uint8_t* report, std::size_t size) {
  if (Deaf()) {
    return;
  }
  parser_.Feed(report[0]);
  for (std::size_t at = 1; at < size && parser_.Collecting(); ++at) {
    parser_.Feed(report[at]);
  }
}

void Device::DatagramArrived(const std::uint8_t* data, std::size_t count) {
  if (Deaf()) {
    return;
  }
  const NetRequest request = ClassifyRequest(data, count);
  if (request != NetRequest::kNone) {
    AnswerIdentification(request);
    return;
  }
  switch (mode_) {
    case Mode::kFirmware:
      // The console firmware takes only the upgrade code and the jump into it.
      if (count >= 2 && static_cast<std::size_t>(data[0]) + 1 == count) {
        FramedCommand(std::vector<std::uint8_t>(data, data + count));
      } else if (count > 0) {
        requests_.Refused(RequestStartedBy(data[0]), mode_);
      }
      return;
    case Mode::kLoader:
    case Mode::kUpgrade:
      UpgradeCodeDatagram(data, count);
      return;
    case Mode::kProgram:
      for (std::size_t i = 0; i < count && mode_ == Mode::kProgram && !faults_.Silent(); ++i) {
        parser_.Feed(data[i]);
      }
      return;
    case Mode::kDead:
      return;
  }
}

// The upgrade code runs and waits for the access sequence, one datagram; it takes nothing else.
void Device::UpgradeCodeDatagram(const std::uint8_t* data, std::size_t count) {
  bool entered = false;
  for (std::size_t i = 0; i < count; ++i) {
    entered = access_.Push(data[i]);
  }
  if (entered) {
    AccessSequenceReceived();
  } else if (count > 0) {
    access_.Reset();
    requests_.Refused(RequestStartedBy(data[0]), mode_);
  }
}

// Network: discovery, and the identify and mode requests in both forms.
void Device::AnswerIdentification(NetRequest request) {
  const NetworkLink& link = *options_.network;
  if (request == NetRequest::kDiscovery) {
    requests_.Took(request::kDiscovery);
    if (link.discoveryDelayMs > 0 && !Pause(milliseconds(link.discoveryDelayMs))) {
      return;
    }
    Log("discovery: answered");
    const Datagram answer =
        DiscoveryAnswer(link.discoveryLength, link.ip, netIdentity_, NetModeByte());
    line_.Send(answer.data(), answer.size());
    return;
  }
  const bool addressed = request == NetRequest::kIdentify || request == NetRequest::kMode;
  const bool identify = request == NetRequest::kIdentify || request == NetRequest::kShortIdentify;
  requests_.Took(identify ? (addressed ? request::kIdentify : request::kShortIdentify)
                          : (addressed ? request::kMode : request::kShortMode));
  if (addressed && link.shortFormsOnly) {
    Log("addressed request: not understood by this device");
    return;
  }
  Datagram answer;
  if (identify) {
    Log(std::string(addressed ? "identify" : "short identify") + ": answered");
    answer = IdentifyAnswer(addressed, netIdentity_);
  } else {
    Log(std::string(addressed ? "mode" : "short mode") + ": answered");
    answer = ModeAnswer(addressed, NetModeByte());
  }
  Answer(answer.data(), answer.size());
}

// --- answers and mode changes -----------------------------------------------------------------

void Device::Answer(const std::uint8_t* data, std::size_t count) {
  if (faults_.SlowMs() > 0 && !Pause(milliseconds(faults_.SlowMs()))) {
    return;
  }
  line_.Send(data, count);
  faults_.Answered();
}

bool Device::Pause(milliseconds delay) {
  return wakeup_.WaitUntil(Clock::now() + delay);
}

void Device::EnterLoader() {
  parser_.ForgetPausedErase();
  mode_ = Mode::kLoader;
  if (!options_.network) {
    loaderDeadline_ = Clock::now() + kLoaderWindow;
  }
  access_.Reset();
  warmBoot_.Reset();
}

// The device is in its loader by the time its carriage return is on the line; the window for
// the access sequence opens once the answer has gone.
void Device::WarmBoot() {
  requests_.Took(request::kWarmBoot);
  Log("warm boot: ok");
  mode_ = Mode::kLoader;
  Answer(std::array<std::uint8_t, 1>{kCarriageReturn});
  EnterLoader();
  loaderDeadline_ = Clock::now() + kWarmBootLoaderWindow;
}

void Device::AccessSequenceReceived() {
  requests_.Took(request::kEntry);
  if (faults_.RefusesProgramMode()) {
    Log("program-mode entry: refused");
    return;
  }
  const Identity identity = memory_.IdentityNow();
  std::array<std::uint8_t, kIdentitySize> answer;
  answer[0] = 'V';
  answer[1] = 'L';
  answer[2] = 'T';
  answer[3] = 'R';
  answer[4] = static_cast<std::uint8_t>(identity.hardwareVersion >> 8);
  answer[5] = static_cast<std::uint8_t>(identity.hardwareVersion & 0xFF);
  answer[6] = static_cast<std::uint8_t>(identity.uploaderVersion >> 8);
  answer[7] = static_cast<std::uint8_t>(identity.uploaderVersion & 0xFF);
  const std::string identifier = identity.Identifier();
  std::copy_n(identifier.begin(), 8, answer.begin() + 8);
  Log("program-mode entry: identity sent");
  mode_ = Mode::kProgram;
  loaderDeadline_.reset();
  leftProgramMode_ = false;
  Answer(answer);
}

void Device::ExitRequested() {
  requests_.Took(request::kExit);
  if (options_.usb.enabled || options_.network) {
    // Nothing is answered on USB or the network; the firmware starts at once.
    Log("program-mode exit: ok");
    parser_.ForgetPausedErase();
    StartFirmwareAfterExit();
    return;
  }
  Log("program-mode exit: ok");
  mode_ = Mode::kLoader;
  Answer(std::array<std::uint8_t, 1>{kCarriageReturn});
  EnterLoader();
  leftProgramMode_ = true;
}

void Device::StartFirmwareAfterExit() {
  leftProgramMode_ = false;
  switch (faults_.BootFails()) {
    case BootFailure::kNone:
      Log("firmware started");
      mode_ = Mode::kFirmware;
      return;
    case BootFailure::kUpgrade:
      // The upgrade code runs on: it answers the identify and mode requests as the upgrade code
      // (254) and takes the access sequence again.
      Log("firmware did not start: the upgrade code runs on");
      if (options_.usb.enabled) {
        mode_ = Mode::kUpgrade;
      } else {
        EnterLoader();
        loaderDeadline_.reset();
      }
      return;
    case BootFailure::kSilent:
      Log("firmware did not start: silent");
      EnterLoader();
      loaderDeadline_.reset();
      faults_.Silence();
      return;
  }
}

void Device::PowerUp() {
  if (mode_ != Mode::kDead) {
    return;
  }
  Log("power up: carriage return sent");
  mode_ = Mode::kLoader;
  line_.Send(&kCarriageReturn, 1);
  EnterLoader();
}

// The half-received frames are gone; the device announces itself as after power-up and waits in
// its loader.
void Device::Restart() {
  Log("reset: carriage return sent");
  parser_.Reset();
  line_.Send(&kCarriageReturn, 1);
  EnterLoader();
}

void Device::Unplug() {
  Log("cable pulled");
  line_.Unplug();
  faults_.Silence();
  if (options_.unplug) {
    options_.unplug();
  }
}

// The identify and mode requests and the upgrade-code commands always, the access sequence once
// the upgrade code runs, the rest only in program mode.
bool Device::TakesOnUsb(std::uint8_t byte) const {
  switch (byte) {
    case kFramedShortLength:
    case kFramedAddressedLength:
    case kFramedJumpLength:
    case kFramedUpgradePageLength:
      return true;
    default:
      if (byte == AccessSequence()[0] && mode_ == Mode::kUpgrade) {
        return true;
      }
      return mode_ == Mode::kProgram;
  }
}

void Device::FramedCommand(const std::vector<std::uint8_t>& bytes) {
  const std::size_t length = bytes[0];
  if (Sum8(bytes.data(), length) != bytes[length]) {
    Log("framed command: bad sum, ignored");
    if (bytes[1] == kFramedUpgradePage) {
      // Not an acknowledgement: the host sees the refusal and sends the part again.
      Answer(std::array<std::uint8_t, 5>{0x04, kFramedUpgradePage, 0x00, 0x00, 0x5A});
    }
    return;
  }
  const std::uint8_t code = bytes[1];
  if (options_.usb.enabled && UsbRequest(bytes)) {
    return;
  }
  const bool serial = !options_.usb.enabled && !options_.network;
  const bool jump = length == kFramedJumpLength && code == kFramedJump &&
                    std::equal(kJumpPayload.begin(), kJumpPayload.end(), bytes.begin() + 4);
  const bool upgradePage = length == kFramedUpgradePageLength && code == kFramedUpgradePage;
  if (length == kFramedWarmBootLength && serial &&
      std::equal(bytes.begin(), bytes.end(), kWarmBoot.begin())) {
    WarmBoot();
  } else if ((upgradePage || jump) && (serial || mode_ != Mode::kFirmware)) {
    // Only the console firmware takes the upgrade code; once it runs, it is not sent again.
    requests_.Refused(upgradePage ? request::kUpgradeCodePage : request::kJump, mode_);
  } else if (upgradePage) {
    UpgradeCodePage(bytes[5], bytes[6]);
  } else if (jump && options_.usb.enabled && upgradeCodeParts_ == 0) {
    requests_.Refused(request::kJump, mode_, "no upgrade code loaded");
  } else if (jump) {
    Jump();
  } else {
    requests_.Refused("framed command " + std::to_string(code), mode_);
  }
}

void Device::UpgradeCodePage(std::uint32_t page, std::uint32_t part) {
  requests_.Took(request::kUpgradeCodePage);
  memory_.Log(WriteKind::kUpgradeCodePage, page, part);
  ++upgradeCodeParts_;
  Log("upgrade-code page " + std::to_string(page) + " part " + std::to_string(part) + ": ok");
  Answer(std::array<std::uint8_t, 5>{0x04, kFramedUpgradePage, 0xFF, 0xFF, 0x58});
}

void Device::Jump() {
  requests_.Took(request::kJump);
  Log("jump to upgrade code: ok");
  Answer(std::array<std::uint8_t, 5>{0x04, kFramedJump, 0xFF, 0xFF, 0x59});
  if (options_.usb.enabled) {
    mode_ = Mode::kUpgrade;
  } else if (options_.network && mode_ == Mode::kFirmware) {
    EnterLoader();
  }
}

// USB: answers an identify or mode request; false when the bytes are not one.
bool Device::UsbRequest(const std::vector<std::uint8_t>& bytes) {
  const std::size_t length = bytes[0];
  const std::uint8_t code = bytes[1];
  const bool addressed =
      length == kFramedAddressedLength && bytes[2] == kAddressByte && bytes[3] == kAddressByte;
  const bool isShort = length == kFramedShortLength;
  const bool identify = code == kCodeIdentify && (addressed || isShort);
  const bool askMode =
      (addressed && code == kCodeModeAddressed) || (isShort && code == kCodeModeShort);
  if (!identify && !askMode) {
    return false;
  }
  const char* form = addressed ? "addressed" : "short";
  requests_.Took(identify ? (addressed ? request::kIdentify : request::kShortIdentify)
                          : (addressed ? request::kMode : request::kShortMode));
  if (addressed && options_.usb.shortOnly) {
    Log(std::string(identify ? "identify" : "mode") + " (addressed): not answered");
    return true;
  }
  std::vector<std::uint8_t> answer;
  if (identify) {
    Log(std::string("identify (") + form + "): answered");
    const Identity identity = memory_.IdentityNow();
    UsbIdentity usb;
    usb.code = UsbCodeOfType(identity.type).value_or(usb.code);
    usb.hardware = identity.hardwareVersion;
    usb.uploader = identity.uploaderVersion;
    usb.serial = memory_.Serial();
    answer = UsbIdentifyAnswer(addressed, options_.usb.olderLayout, usb);
  } else {
    Log(std::string("mode (") + form + "): " + std::to_string(UsbModeByte()));
    answer = ModeAnswer(addressed, UsbModeByte());
  }
  Answer(answer.data(), answer.size());
  return true;
}

std::uint8_t Device::UsbModeByte() const {
  return mode_ == Mode::kUpgrade || mode_ == Mode::kProgram ? kUpgradeModeByte
                                                            : options_.usb.consoleMode;
}

std::uint8_t Device::NetModeByte() const {
  return mode_ == Mode::kFirmware ? options_.network->consoleModeByte : kUpgradeModeByte;
}

void Device::Log(const std::string& line) const {
  if (options_.log) {
    options_.log(line);
  }
}

}  // namespace devsim
