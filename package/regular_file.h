#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/file_status.h"

namespace veltr {

// A package file opened for reading only when it is a plain file. A FIFO, a device or a folder
// under a package file's name is refused before it is opened, so that no open or read can wait
// for a writer that never comes or stream without end; the length is known before anything is
// read and no read goes beyond it.
class CVeltrRegularFile {
 public:
  CVeltrRegularFile() = default;
  ~CVeltrRegularFile();
  CVeltrRegularFile(const CVeltrRegularFile&) = delete;
  CVeltrRegularFile& operator=(const CVeltrRegularFile&) = delete;

  // Fails for a missing path (Missing), anything but a regular file (NotPlain) and a file that
  // cannot be opened (the system's reason).
  FileStatus Open(const std::string& path);
  // The same, but never through a symbolic link as the path's last part (one swapped in since the
  // caller looked is refused, not followed). Windows: as Open.
  FileStatus OpenUnlinked(const std::string& path);
  // The file's length when it was opened.
  uint64_t Length() const { return length_; }
  // Reads exactly count bytes from the current position; the system's reason on an error,
  // EndedEarly when the file ends first.
  FileStatus Read(uint8_t* into, size_t count);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }

 private:
  // The system's read: up to count bytes, 0 at the end of the file, -1 with errno set.
  static int64_t ReadSome(int fd, uint8_t* into, size_t count);
  static void CloseDescriptor(int fd);
  FileStatus OpenFile(const std::string& path, bool followLink);

  int fd_ = -1;
  uint64_t length_ = 0;
};

}  // namespace veltr
