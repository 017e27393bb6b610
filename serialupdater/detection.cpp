/*
 * Finds the device and reads what it is. AutoComSelect tries COM1, then COM2, each through
 * ComConnect. ComConnect opens the port named by commPort_ at the program-mode speed and wakes a
 * device that stays silent. It then sends the identify request and, after the EEPROM read byte,
 * reads the information block into the device record. The cold boot port, set beforehand, decides
 * which ports are skipped and on which one WakeUp waits for the device to be switched on.
 * ProgModeExit ends the session that a successful connect leaves open.
 */
#include "detection.h"

#include <algorithm>
#include <array>
#include <chrono>

namespace su {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kCarriageReturn = 0x0D;
constexpr std::uint8_t kEepromRead = 0x40;
constexpr std::array<std::uint8_t, 5> kWakeUpSequence = {0x04, 0x55, 0x1A, 0x1B, 0x8E};
constexpr std::array<std::uint8_t, 4> kProgModeExit = {0x80, 0x55, 0x1A, 0x1B};

}  // namespace

Detection::Detection(IUpdaterView& view, StatusLines& lines, Link& link, DeviceRecord& device,
                     const DeviceTable& types, int lineBaud, PortPaths ports)
    : view_(view),
      lines_(lines),
      link_(link),
      device_(device),
      types_(types),
      lineBaud_(lineBaud),
      ports_(std::move(ports)) {}

bool Detection::AutoComSelect() {
  view_.EnableControls(false);
  lines_.Set(1, " Establish Connection ...");
  lines_.Set(2, " Searching COM1 ...  ");
  lines_.Set(3, "");

  // commPort_ is set before each search because ComConnect and the cold boot wait read it to pick
  // the port and the status line.
  commPort_ = 1;
  // With the cold boot on COM2, the COM1 search is skipped. With it on COM1, a failed COM1 search
  // ends the run without trying COM2.
  if (coldBootPort_ == 2) {
    lines_.Set(2, " Searching COM1 ...  skipped.");
  } else if (SearchPort(1) == Connection::kConnected) {
    lines_.Set(3, " Searching COM2 ...  skipped.");
    return true;
  }

  lines_.Set(3, " Searching COM2 ...  ");
  commPort_ = 2;
  if (coldBootPort_ == 1) {
    lines_.Set(3, " Searching COM2 ...  skipped.");
    return false;
  }
  return SearchPort(2) == Connection::kConnected;
}

Connection Detection::SearchPort(int port) {
  const int searchLine = port + 1;
  const std::string number = std::to_string(port);
  const Connection result = ComConnect();
  switch (result) {
    case Connection::kPortError:
      lines_.Append(searchLine, "Com" + number + " not available or used by another program.");
      break;
    case Connection::kNoAnswer:
      lines_.Append(searchLine, "No Device connected to COM" + number + ".");
      // Only a silent device's port is closed here. A port error has opened nothing, and a
      // connected port stays open for the job.
      link_.Close();
      break;
    case Connection::kConnected:
      lines_.Append(searchLine, "Connection established.");
      break;
  }
  return result;
}

Connection Detection::ComConnect() {
  if (!link_.Open(commPort_ == 1 ? ports_.com1 : ports_.com2, lineBaud_)) {
    return Connection::kPortError;
  }
  // Bytes the port still holds are dropped before the first wait, so they are not taken for a
  // loader that already talks.
  for (int i = 0; i < 4; ++i) {
    link_.Discard();
  }
  // A device that talks already is in its loader: no wake-up needed.
  if (!link_.WaitForData(0.25)) {
    WakeUp();
  }
  // Leftovers of the wake-up are dropped so that the answer read next starts with the identify
  // reply.
  link_.Discard();
  link_.Send(IdentifyRequest());
  Identification answer{};
  if (!link_.ReadAnswer(answer)) {
    return Connection::kNoAnswer;
  }
  // The identification fields are written before the block is read. A failing block read leaves
  // them filled while the call reports no answer.
  TakeIdentification(answer, device_, types_);

  link_.SendByte(kEepromRead);
  const auto block = ReadInformationBlock();
  if (!block) {
    return Connection::kNoAnswer;
  }
  TakeInformationBlock(*block, device_);
  return Connection::kConnected;
}

// The wake-up always goes at its own speed; then the device is given half a second, or, on the
// port chosen for a cold boot, the time to be switched on.
void Detection::WakeUp() {
  link_.SetSpeed(kWakeUpBaud);
  link_.Send(kWakeUpSequence);
  // The pause lets the sequence go out at the wake-up speed before the speed is switched back.
  link_.Pause(0.05);
  if (lineBaud_ != kWakeUpBaud) {
    link_.SetSpeed(lineBaud_);
  }
  link_.Discard();
  // The cold boot wait runs only when the device stays silent for half a second and this is the
  // port chosen for it.
  if (!link_.WaitForData(0.5) && coldBootPort_ == commPort_) {
    ColdBootWait();
  }
}

// The user switches the device on within ten seconds; its loader announces itself with a carriage
// return.
void Detection::ColdBootWait() {
  const std::string label = commPort_ == 1 ? " ColdBoot COM1 ... " : " ColdBoot COM2 ... ";
  const int statusLine = commPort_ == 1 ? 2 : 3;
  constexpr double kColdBootSeconds = 10;
  // The time left starts just under ten, so 10 shows at once. Each lower number follows as the
  // next whole second passes, down to 1.
  int countdown = 10;
  const Clock::time_point start = Clock::now();
  for (;;) {
    const double left =
        kColdBootSeconds - std::chrono::duration<double>(Clock::now() - start).count();
    if (left <= 0) {
      return;
    }
    if (left < countdown) {
      lines_.Set(statusLine, label + std::to_string(countdown) + "     ");
      --countdown;
    }
    // Each wait lasts one slice at most, so the countdown keeps moving. Bytes other than a
    // carriage return are read and dropped. After ten seconds the wait ends even with no device.
    if (link_.WaitForData(std::min(left, Link::kSliceMs / 1000.0))) {
      const auto byte = link_.ReadWaiting();
      if (byte == kCarriageReturn) {
        return;
      }
    }
  }
}

bool Detection::ConnectIfClosed() {
  // A port that cannot be opened fails the job as a silent device does: the job must not go on
  // to write into a closed port.
  return link_.IsOpen() || ComConnect() == Connection::kConnected;
}

// The device sends the block highest index first.
std::optional<InfoBlock> Detection::ReadInformationBlock() {
  InfoBlock block{};
  // The first byte received lands at the highest index. Each byte must come within a second, or
  // the whole block is given up.
  for (int i = static_cast<int>(kInfoBlockSize) - 1; i >= 0; --i) {
    const auto byte = link_.ReadByteWithin(1.0);
    if (!byte) {
      return std::nullopt;
    }
    const auto index = static_cast<std::size_t>(i);
    block[index] = InfoBlockByte(index, *byte);
  }
  return block;
}

void Detection::DisplayStat() {
  if (const auto text = ConnectedText(device_.typeCode, device_.hardwareVersion, types_)) {
    lines_.Set(5, *text);
  }
  lines_.Set(6, " Hardware Version: " + VersionText(device_.hardwareVersion));
  lines_.Set(7, " Uploader Version: " + VersionText(device_.uploaderVersion));
  lines_.Set(8, " Serial Number: " + device_.serialNumber);
  lines_.Set(9, " Current Logic and DSP Firmware Version: " + VersionText(device_.logicVersion));
  lines_.Set(10, " Current Processor and HI Firmware Version: " + VersionText(device_.procVersion));
  lines_.Set(11, " Current User Text 1: " + device_.userText1);
  lines_.Set(12, " Current User Text 2: " + device_.userText2);
}

void Detection::ProgModeExit() {
  if (!link_.IsOpen()) {
    return;
  }
  link_.Send(kProgModeExit);
  // The port closes only once the exit sequence has been sent.
  link_.CloseWhenSent();
}

}  // namespace su
