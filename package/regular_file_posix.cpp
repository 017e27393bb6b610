// Opening and reading a package file on a POSIX system.
#include "package/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace veltr {

FileStatus CVeltrRegularFile::Open(const std::string& path) {
  return OpenFile(path, true);
}

FileStatus CVeltrRegularFile::OpenUnlinked(const std::string& path) {
  return OpenFile(path, false);
}

FileStatus CVeltrRegularFile::OpenFile(const std::string& path, bool followLink) {
  Close();
  if (path.empty()) {
    return FileStatus::Missing(ENOENT);
  }
  struct stat before {};
  // Opening a FIFO for reading waits for a writer; only a name that stats as a plain file is
  // opened at all.
  if ((followLink ? stat(path.c_str(), &before) : lstat(path.c_str(), &before)) != 0) {
    return FileStatus::FromErrno(errno);
  }
  if (!S_ISREG(before.st_mode)) {
    return FileStatus::NotPlain(S_ISDIR(before.st_mode));
  }
  // Non-blocking, in case the name was swapped for a FIFO or a device after the check; a plain
  // file reads the same either way.
  const int fd = open(path.c_str(),
                      O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    return FileStatus::FromErrno(errno);
  }
  struct stat after {};
  if (fstat(fd, &after) != 0) {
    const int error = errno;
    close(fd);
    return FileStatus::FromErrno(error);
  }
  if (!S_ISREG(after.st_mode)) {
    close(fd);
    return FileStatus::NotPlain(S_ISDIR(after.st_mode));
  }
  fd_ = fd;
  length_ = static_cast<uint64_t>(after.st_size);
  return FileStatus::Done();
}

int64_t CVeltrRegularFile::ReadSome(int fd, uint8_t* into, size_t count) {
  ssize_t n = 0;
  do {
    n = read(fd, into, count);
  } while (n < 0 && errno == EINTR);
  return n;
}

void CVeltrRegularFile::CloseDescriptor(int fd) {
  close(fd);
}

}  // namespace veltr
