/*
 * Keeps the running device's state behind a mutex and mirrors each memory change to the open
 * memory files at once, then rewrites the whole state folder once writes have stopped. Each store
 * method changes state_ under the lock, writes the touched range to its MemoryFile, and then sets
 * dirty_. SaveDeadline and RunTimers turn dirty_ and the time of the last line activity into a
 * save kSaveIdle later. SaveNow writes everything through SaveState and reopens the three memory
 * files. Snapshot and the other readers copy their values out under the same lock.
 */
#include "devsim/device_memory.h"

#include <algorithm>

namespace devsim {
namespace {

// The state is written once a burst of writes is over, not after each of ~3000 logic pages.
constexpr milliseconds kSaveIdle{100};

}  // namespace

DeviceMemory::DeviceMemory(DeviceState initial, std::string stateDir,
                           std::function<void(const std::string&)> error)
    : state_(std::move(initial)), stateDir_(std::move(stateDir)), error_(std::move(error)) {}

DeviceState DeviceMemory::Snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

Identity DeviceMemory::IdentityNow() const {
  std::lock_guard lock(mutex_);
  return state_.identity;
}

SerialParts DeviceMemory::Serial() const {
  std::lock_guard lock(mutex_);
  SerialArea area;
  std::copy_n(state_.eeprom.begin(), area.size(), area.begin());
  // The serial area is the leading bytes of the EEPROM; when they don't decode, a default
  // SerialParts comes back instead of an error.
  return SerialPartsOf(area).value_or(SerialParts{});
}

std::array<std::uint8_t, kInfoAreaSize> DeviceMemory::InfoArea() const {
  std::lock_guard lock(mutex_);
  return state_.InfoArea();
}

void DeviceMemory::StorePage(bool logic, std::uint32_t page, const std::uint8_t* data) {
  {
    std::lock_guard lock(mutex_);
    if (logic) {
      state_.StoreLogicPage(page, data);
    } else {
      state_.StoreProcessorPage(page, data);
    }
    // The page is logged after it is stored, and only that page is written to the file, from the
    // flash vector that StoreLogicPage or StoreProcessorPage may just have grown.
    state_.Log(logic ? WriteKind::kLogicPage : WriteKind::kProcessorPage, page, 0);
    const std::vector<std::uint8_t>& flash = logic ? state_.logic : state_.processor;
    (logic ? logicFile_ : processorFile_).WritePage(flash.data(), kPageSize, page);
  }
  // The page is already in its file; this only marks the folder for the next timed save.
  dirty_ = true;
}

void DeviceMemory::StoreProcessorWord(std::size_t address, std::uint8_t first,
                                      std::uint8_t second) {
  {
    std::lock_guard lock(mutex_);
    // Each byte finds its own page, so a word whose first byte is the last byte of a page puts its
    // second byte into the next page.
    StoreProcessorByte(address, first);
    StoreProcessorByte(address + 1, second);
  }
  dirty_ = true;
}

void DeviceMemory::StoreProcessorByte(std::size_t address, std::uint8_t value) {
  // address / kPageSize picks the page and the remainder the byte in it. The page is read as an
  // FF-padded copy and stored whole, so an address past the current flash grows it.
  const auto page = static_cast<std::uint32_t>(address / kPageSize);
  std::vector<std::uint8_t> data = state_.ProcessorPage(page);
  data[address % kPageSize] = value;
  state_.StoreProcessorPage(page, data.data());
  processorFile_.WritePage(state_.processor.data(), kPageSize, page);
}

void DeviceMemory::EraseProcessor() {
  {
    std::lock_guard lock(mutex_);
    // Erasing sets every byte to FF but keeps the flash at its present size; the whole range then
    // goes to the file.
    std::fill(state_.processor.begin(), state_.processor.end(), std::uint8_t{0xFF});
    processorFile_.Write(state_.processor.data(), 0, state_.processor.size());
  }
  dirty_ = true;
}

void DeviceMemory::StoreWritable(const std::uint8_t* data) {
  {
    std::lock_guard lock(mutex_);
    std::copy_n(data, kEepromWriteSize, state_.eeprom.begin() + kWritableOffset);
    state_.Log(WriteKind::kEepromWrite, 0, kEepromWriteSize);
    // Only the written range, from kWritableOffset up to kWritableOffset + kEepromWriteSize, goes
    // to the file.
    eepromFile_.Write(state_.eeprom.data(), kWritableOffset, kWritableOffset + kEepromWriteSize);
  }
  dirty_ = true;
}

void DeviceMemory::EraseSettingsByte(std::size_t index) {
  {
    std::lock_guard lock(mutex_);
    // Settings bytes follow the info area, so index 0 is EEPROM byte kInfoAreaSize.
    const std::size_t at = kInfoAreaSize + index;
    state_.eeprom[at] = 0xFF;
    eepromFile_.Write(state_.eeprom.data(), at, at + 1);
  }
  dirty_ = true;
}

void DeviceMemory::Log(WriteKind kind, std::uint32_t page, std::uint32_t count) {
  {
    std::lock_guard lock(mutex_);
    state_.Log(kind, page, count);
  }
  dirty_ = true;
}

std::optional<Clock::time_point> DeviceMemory::SaveDeadline(Clock::time_point lastActivity) const {
  // There is no deadline without a change or without a folder. Because it counts from
  // lastActivity, a burst of writes keeps pushing the save later.
  if (dirty_ && !stateDir_.empty()) {
    return lastActivity + kSaveIdle;
  }
  return std::nullopt;
}

void DeviceMemory::RunTimers(Clock::time_point now, Clock::time_point lastActivity) {
  // An empty stateDir_ is not checked here; SaveNow returns early for it.
  if (dirty_ && now >= lastActivity + kSaveIdle) {
    SaveNow();
  }
}

// The whole state goes through temporary files; the memory files are then opened again for the
// writes of single pages and bytes.
void DeviceMemory::SaveNow(bool always) {
  if (stateDir_.empty()) {
    return;
  }
  if (!always && !dirty_) {
    return;
  }
  // dirty_ is cleared before the save, so a failed save is reported once through error_ and is
  // tried again only after another change.
  dirty_ = false;
  std::string error;
  std::lock_guard lock(mutex_);
  if (!SaveState(stateDir_, state_, &error) && error_) {
    error_(error);
  }
  const std::filesystem::path base(stateDir_);
  // Each file is opened again with the current buffer size, so later page and byte writes reach
  // the files that SaveState has just renamed into place.
  logicFile_.Open(base / kLogicFileName, state_.logic.size());
  processorFile_.Open(base / kProcessorFileName, state_.processor.size());
  eepromFile_.Open(base / kEepromFileName, state_.eeprom.size());
}

}  // namespace devsim
