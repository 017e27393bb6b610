// What reading a package file does on every system; regular_file_posix.cpp and
// regular_file_win.cpp open the file and make the system calls.
#include "package/regular_file.h"

#include <cerrno>

namespace veltr {

CVeltrRegularFile::~CVeltrRegularFile() {
  Close();
}

FileStatus CVeltrRegularFile::Read(uint8_t* into, size_t count) {
  if (fd_ < 0) {
    return FileStatus::FromErrno(EBADF);
  }
  size_t done = 0;
  while (done < count) {
    const int64_t n = ReadSome(fd_, into + done, count - done);
    if (n < 0) {
      return FileStatus::FromErrno(errno);
    }
    if (n == 0) {
      return FileStatus::EndedEarly();
    }
    done += static_cast<size_t>(n);
  }
  return FileStatus::Done();
}

void CVeltrRegularFile::Close() {
  if (fd_ >= 0) {
    CloseDescriptor(fd_);
    fd_ = -1;
  }
  length_ = 0;
}

}  // namespace veltr
