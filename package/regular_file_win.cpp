#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <string>

#include "base/file_path.h"
#include "package/regular_file.h"

namespace veltr {

FileStatus CVeltrRegularFile::Open(const std::string& path) {
  return OpenFile(path, true);
}

// Links are a rarity here, and the run-time opens none but through the system's own rules.
FileStatus CVeltrRegularFile::OpenUnlinked(const std::string& path) {
  return OpenFile(path, false);
}

// Binary mode: the run-time's text mode would turn the pages' CR LF pairs into LF.
FileStatus CVeltrRegularFile::OpenFile(const std::string& path, bool) {
  Close();
  if (path.empty()) {
    return FileStatus::Missing(ENOENT);
  }
  // The name is UTF-8: the wide calls take it as typed, the narrow ones would read it in the
  // system's code page.
  const std::wstring wide = FileSystemPath(path).wstring();
  struct _stat64 before {};
  if (_wstat64(wide.c_str(), &before) != 0) {
    return FileStatus::FromErrno(errno);
  }
  if ((before.st_mode & _S_IFREG) == 0) {
    return FileStatus::NotPlain((before.st_mode & _S_IFDIR) != 0);
  }
  const int fd = _wopen(wide.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    return FileStatus::FromErrno(errno);
  }
  struct _stat64 after {};
  if (_fstat64(fd, &after) != 0) {
    const int error = errno;
    _close(fd);
    return FileStatus::FromErrno(error);
  }
  if ((after.st_mode & _S_IFREG) == 0) {
    _close(fd);
    return FileStatus::NotPlain((after.st_mode & _S_IFDIR) != 0);
  }
  fd_ = fd;
  length_ = static_cast<uint64_t>(after.st_size);
  return FileStatus::Done();
}

// The run-time reads at most INT_MAX bytes a call; a gigabyte a step stays well below.
int64_t CVeltrRegularFile::ReadSome(int fd, uint8_t* into, size_t count) {
  const size_t step = count > 0x40000000u ? 0x40000000u : count;
  return _read(fd, into, static_cast<unsigned>(step));
}

void CVeltrRegularFile::CloseDescriptor(int fd) {
  _close(fd);
}

}  // namespace veltr
