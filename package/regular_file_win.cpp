#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "package/regular_file.h"

namespace veltr {

CVeltrRegularFile::~CVeltrRegularFile() {
  Close();
}

// Binary mode: the run-time's text mode would turn the pages' CR LF pairs into LF.
bool CVeltrRegularFile::Open(const std::string& path) {
  Close();
  struct _stat64 before {};
  if (path.empty() || _stat64(path.c_str(), &before) != 0 || (before.st_mode & _S_IFREG) == 0) {
    return false;
  }
  const int fd = _open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    return false;
  }
  struct _stat64 after {};
  if (_fstat64(fd, &after) != 0 || (after.st_mode & _S_IFREG) == 0) {
    _close(fd);
    return false;
  }
  fd_ = fd;
  length_ = static_cast<uint64_t>(after.st_size);
  return true;
}

bool CVeltrRegularFile::Read(uint8_t* into, size_t count) {
  if (fd_ < 0) {
    return false;
  }
  size_t done = 0;
  while (done < count) {
    const size_t step = count - done > 0x40000000u ? 0x40000000u : count - done;
    const int n = _read(fd_, into + done, static_cast<unsigned>(step));
    if (n <= 0) {
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

void CVeltrRegularFile::Close() {
  if (fd_ >= 0) {
    _close(fd_);
    fd_ = -1;
  }
  length_ = 0;
}

}  // namespace veltr
