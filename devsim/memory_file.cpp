/*
 * Keeps one image file open for writing and puts ranges of memory into it at their own offsets,
 * tracking how far the image is known to reach so that a page write can fill any gap before it.
 */
#include "devsim/memory_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace devsim {

void MemoryFile::Open(const std::filesystem::path& path, std::size_t length) {
  Close();
  fd_ = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  size_ = length;
}

void MemoryFile::Close() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

void MemoryFile::Write(const std::uint8_t* memory, std::size_t from, std::size_t to) {
  while (fd_ >= 0 && from < to) {
    const ssize_t n = pwrite(fd_, memory + from, to - from, static_cast<off_t>(from));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      Close();
      return;
    }
    from += static_cast<std::size_t>(n);
  }
  size_ = std::max(size_, to);
}

void MemoryFile::WritePage(const std::uint8_t* flash, std::size_t pageSize, std::uint32_t page) {
  const std::size_t start = static_cast<std::size_t>(page) * pageSize;
  // Example: pageSize 256, page 3 and size_ 512 give start 768, so [512, 1024) is written and the
  // gap comes from the flash itself.
  Write(flash, std::min(start, size_), start + pageSize);
}

}  // namespace devsim
