// The program-mode command stream: frames collected from the bytes as they come, and the device's
// answers to them. Pages, the older loaders' processor commands and the EEPROM are answered here;
// what changes the device's mode (exit, access, the framed commands) goes to the device.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "devsim/device_memory.h"
#include "devsim/fault_injector.h"
#include "devsim/line.h"
#include "devsim/simulator.h"
#include "devsim/wire_format.h"

namespace devsim {

class Device;

class CommandParser {
 public:
  CommandParser(Device& device, Line& line, DeviceMemory& memory, FaultInjector& faults,
                const SimulatorOptions& options, std::uint32_t processorLimit);

  void Feed(std::uint8_t byte);
  // Forgets a half-received frame.
  void Reset();
  // The loader starts afresh: an erase the line's quiet had ended is not carried on.
  void ForgetPausedErase() { erasePaused_.reset(); }
  // In the middle of a frame whose bytes may go on in the next USB report.
  bool Collecting() const;
  bool Idle() const { return frame_ == Frame::kNone; }

  std::optional<Clock::time_point> NextDeadline(Clock::time_point lastActivity) const;
  void RunTimers(Clock::time_point now, Clock::time_point lastActivity);

 private:
  // What the parser is in the middle of.
  enum class Frame {
    kNone,
    kPage,
    kFramed,
    kExit,
    kAccess,
    kEepromWrite,
    kEepromErase,
    kWordAddress,
    kWordData,
    kBlock
  };

  void Begin(std::uint8_t byte);
  bool ResumeErase(std::uint8_t byte);
  void Collect(Frame kind, std::uint8_t first, std::size_t length);
  void Complete(Frame done);

  void PageFrame();
  std::array<std::uint8_t, 4> TakePage(bool logic, std::uint32_t address, std::uint16_t sum,
                                       bool corrupt, std::string* result);
  void AnswerPage(const std::string& what, const std::array<std::uint8_t, 4>& answer,
                  std::string result, const FaultInjector::PageFate& fate);
  void AnswerFromElsewhere(const std::string& what, std::uint16_t sum);

  bool BeginLoaderCommand(std::uint8_t byte);
  void WordDataByte(std::uint8_t byte);
  void BlockFrame();

  void EepromRead();
  void Echo(std::uint8_t byte, bool fail);
  void EepromWriteByte(std::uint8_t byte);
  void EepromEraseByte(std::uint8_t byte);
  void FinishErase();

  void Log(const std::string& line) const;

  Device& device_;
  Line& line_;
  DeviceMemory& memory_;
  FaultInjector& faults_;
  const SimulatorOptions& options_;
  const std::uint32_t processorLimit_;

  Frame frame_ = Frame::kNone;
  std::vector<std::uint8_t> bytes_;
  std::size_t expected_ = 0;
  std::uint32_t eraseCount_ = 0;
  std::size_t wordAddress_ = 0;
  // An erase that the line's quiet ended; FF goes on with it, anything else forgets it.
  std::optional<std::uint32_t> erasePaused_;
};

}  // namespace devsim
