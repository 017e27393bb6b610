// The device's memory while it runs: the state, shared with the thread that asks for a snapshot,
// and its persistence. A page or EEPROM byte the device takes is in its file before the answer
// leaves; the whole folder follows once the line has been quiet for a moment, and on exit.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "devsim/device_state.h"
#include "devsim/memory_file.h"
#include "devsim/serial_number.h"
#include "devsim/wire_format.h"

namespace devsim {

class DeviceMemory {
 public:
  DeviceMemory(DeviceState initial, std::string stateDir,
               std::function<void(const std::string&)> error);

  DeviceState Snapshot() const;
  Identity IdentityNow() const;
  SerialParts Serial() const;
  std::array<std::uint8_t, kInfoAreaSize> InfoArea() const;

  // Stores and logs a flash page (a processor block is one too).
  void StorePage(bool logic, std::uint32_t page, const std::uint8_t* data);
  // The older loader's word write: two bytes at a byte address of the processor flash, not logged.
  void StoreProcessorWord(std::size_t address, std::uint8_t first, std::uint8_t second);
  void EraseProcessor();
  // The EEPROM write: texts and version words.
  void StoreWritable(const std::uint8_t* data);
  void EraseSettingsByte(std::size_t index);
  void Log(WriteKind kind, std::uint32_t page, std::uint32_t count);

  // The folder is written once the line has been quiet this long after a change.
  std::optional<Clock::time_point> SaveDeadline(Clock::time_point lastActivity) const;
  void RunTimers(Clock::time_point now, Clock::time_point lastActivity);
  // Saves at once: on start, as the options may have changed what the folder held, and on exit.
  void SaveNow(bool always = false);

 private:
  void StoreProcessorByte(std::size_t address, std::uint8_t value);  // caller holds mutex_

  mutable std::mutex mutex_;
  DeviceState state_;  // guarded by mutex_
  const std::string stateDir_;
  const std::function<void(const std::string&)> error_;
  bool dirty_ = false;
  MemoryFile logicFile_;
  MemoryFile processorFile_;
  MemoryFile eepromFile_;
};

}  // namespace devsim
