// An image file of the state folder kept open, so that memory the device took is written into it
// before the device acknowledges it: flash and EEPROM keep what they took even when the simulator
// is killed mid-upload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace devsim {

class MemoryFile {
 public:
  MemoryFile() = default;
  ~MemoryFile() { Close(); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  void Open(const std::filesystem::path& path, std::size_t length);
  void Close();
  // Writes memory[from, to) at the same offset. On a failure the file is closed; the next whole
  // save writes everything and opens it again.
  void Write(const std::uint8_t* memory, std::size_t from, std::size_t to);
  // Flash between the file's end and the page was never written: it goes along as the FF the
  // memory holds there, so that the file never has a hole of zeros.
  void WritePage(const std::uint8_t* flash, std::size_t pageSize, std::uint32_t page);

 private:
  int fd_ = -1;
  std::size_t size_ = 0;
};

}  // namespace devsim
