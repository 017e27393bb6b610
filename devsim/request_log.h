// What the device was asked, in the order it heard it: every request named by its kind, and the
// protocol errors among them, the requests a device does not take in the state it was in (the
// access sequence in program mode, a page frame outside it, the upgrade code once it runs). A
// device ignores those; the simulator also counts them, so that a host that sends one is caught.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "devsim/simulator.h"

namespace devsim {

// The kinds of request, as they appear in the log.
namespace request {
inline constexpr const char* kDiscovery = "discovery";
inline constexpr const char* kIdentify = "identify";
inline constexpr const char* kShortIdentify = "short identify";
inline constexpr const char* kMode = "mode";
inline constexpr const char* kShortMode = "short mode";
inline constexpr const char* kUpgradeCodePage = "upgrade-code page";
inline constexpr const char* kJump = "jump";
inline constexpr const char* kWarmBoot = "warm boot";
inline constexpr const char* kExit = "exit";
inline constexpr const char* kEntry = "entry";
inline constexpr const char* kEepromRead = "eeprom read";
inline constexpr const char* kEepromWrite = "eeprom write";
inline constexpr const char* kEepromErase = "eeprom erase";
inline constexpr const char* kLogicPage = "logic page";
inline constexpr const char* kProcessorPage = "processor page";
inline constexpr const char* kLoaderConnect = "loader connect";
inline constexpr const char* kProcessorErase = "processor erase";
inline constexpr const char* kProcessorWrite = "processor write";
}  // namespace request

// The request a frame's first byte starts, for naming what a device did not take; "unknown
// bytes" when it starts none.
const char* RequestStartedBy(std::uint8_t byte);

class RequestLog {
 public:
  // line: where each entry goes as it is made (the request log file, a test); may be empty.
  // verbose: the transaction log, which hears of the protocol errors too; may be empty.
  RequestLog(std::function<void(const std::string&)> line,
             std::function<void(const std::string&)> verbose);

  // A request the device took (or, like a program-mode exit its loader does not know, heard and
  // let pass as the protocol allows).
  void Took(const std::string& kind);
  // A request the device does not take in mode: ignored, and counted as a protocol error.
  void Refused(const std::string& kind, Mode mode, const std::string& why = {});

  std::vector<std::string> Errors() const;

 private:
  void Add(const std::string& entry);

  std::function<void(const std::string&)> line_;
  std::function<void(const std::string&)> verbose_;
  mutable std::mutex mutex_;
  std::vector<std::string> errors_;
};

}  // namespace devsim
