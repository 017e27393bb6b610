// The device behind its line: its modes (firmware, loader, program mode, the USB and network
// upgrade code, dead), how each line's input reaches them, and the answers that change the mode:
// warm boot, the access sequence, the exit, the upgrade code and the identify and mode requests.
// Program-mode commands go on to the command parser.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "devsim/command_parser.h"
#include "devsim/device_memory.h"
#include "devsim/fault_injector.h"
#include "devsim/line.h"
#include "devsim/net_answers.h"
#include "devsim/request_log.h"
#include "devsim/simulator.h"
#include "devsim/wakeup.h"
#include "devsim/wire_format.h"

namespace devsim {

class Device : public LineInput {
 public:
  Device(const SimulatorOptions& options, Line& line, Wakeup& wakeup, DeviceMemory& memory,
         FaultInjector& faults, RequestLog& requests);

  void Start(Clock::time_point now);
  // Cold boot: a dead device sends a single carriage return and enters its loader.
  void PowerUp();
  Mode CurrentMode() const { return mode_; }

  std::optional<Clock::time_point> NextDeadline() const;
  void RunTimers(Clock::time_point now);

  void Arrived() override;
  void QuietLineSpoke() override;
  void ByteArrived(std::uint8_t byte, int baud) override;
  void ReportArrived(const std::uint8_t* report, std::size_t size) override;
  void DatagramArrived(const std::uint8_t* data, std::size_t size) override;

  // What the command parser hands on.
  void Answer(const std::uint8_t* data, std::size_t count);
  template <std::size_t N>
  void Answer(const std::array<std::uint8_t, N>& data) {
    Answer(data.data(), N);
  }
  // Waits before an answer; false when the simulator stops meanwhile.
  bool Pause(milliseconds delay);
  void FramedCommand(const std::vector<std::uint8_t>& bytes);
  void ExitRequested();
  void AccessSequenceReceived();
  // A reset in the middle of program mode, as on a brown-out.
  void Restart();
  void Unplug();
  // Which first bytes start something the USB device takes in its present mode.
  bool TakesOnUsb(std::uint8_t byte) const;
  // What the device was asked, and the protocol errors among it.
  RequestLog& Requests() { return requests_; }
  // A byte no request of the present mode starts. The bytes of one burst are counted as one
  // protocol error once the line has been quiet for a frame's time or a request is taken.
  void Stray(std::uint8_t byte);
  // The bytes kept as stray were the start of a request after all.
  void ForgetStray() { strayCount_ = 0; }
  // Counts a burst of stray bytes, if one is kept; for the end of the simulator too.
  void FlushStray();

 private:
  void EnterLoader();
  // The firmware starts after a program-mode exit, or fails to as --boot-fails says.
  void StartFirmwareAfterExit();
  void WarmBoot();
  bool UsbRequest(const std::vector<std::uint8_t>& bytes);
  void AnswerIdentification(NetRequest request);
  void UpgradeCodePage(std::uint32_t page, std::uint32_t part);
  void Jump();
  std::uint8_t UsbModeByte() const;
  std::uint8_t NetModeByte() const;
  bool Deaf() const { return faults_.Silent() || mode_ == Mode::kDead; }
  // The serial loader and firmware: what the matchers of the mode make of a byte.
  void LoaderByte(std::uint8_t byte, int baud);
  void FirmwareByte(std::uint8_t byte, int baud);
  // Network: a datagram while the upgrade code waits for the access sequence.
  void UpgradeCodeDatagram(const std::uint8_t* data, std::size_t count);
  void Log(const std::string& line) const;

  const SimulatorOptions& options_;
  Line& line_;
  Wakeup& wakeup_;
  DeviceMemory& memory_;
  FaultInjector& faults_;
  RequestLog& requests_;
  CommandParser parser_;
  std::atomic<Mode> mode_;
  const int programBaud_;
  NetIdentity netIdentity_;
  Matcher<kAccessSize> access_;
  Matcher<kWarmBoot.size()> warmBoot_;
  // A program-mode exit heard outside program mode: the host's search sends it first, whatever
  // the device runs; there is nothing to leave, so nothing is answered.
  Matcher<kExitRequest.size()> exitHeard_;
  std::size_t strayCount_ = 0;
  std::uint8_t strayFirst_ = 0;
  Mode strayMode_ = Mode::kFirmware;
  Clock::time_point strayAt_{};
  std::uint32_t upgradeCodeParts_ = 0;
  std::optional<Clock::time_point> loaderDeadline_;
  bool leftProgramMode_ = false;  // the loader's window runs out after a program-mode exit
  std::optional<Clock::time_point> powerUpAt_;
};

}  // namespace devsim
