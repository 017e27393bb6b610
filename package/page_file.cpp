#include "package/page_file.h"

#include <algorithm>
#include <cerrno>
#include <string>

namespace veltr {

FileStatus CVeltrPageFile::Load(const std::string& path, uint64_t maxLength) {
  fileLength_ = 0;
  if (GetPageSize() == 0) {
    return FileStatus::SystemError("no page size for this file");
  }
  CVeltrRegularFile file;
  if (FileStatus opened = file.Open(path); !opened) {
    return opened;
  }
  return Load(file, maxLength);
}

FileStatus CVeltrPageFile::Load(CVeltrRegularFile& file, uint64_t maxLength) {
  const uint32_t pageSize = GetPageSize();
  fileLength_ = 0;
  if (pageSize == 0) {
    return FileStatus::SystemError("no page size for this file");
  }
  fileLength_ = file.Length();
  // Refused before anything is allocated or read: an image longer than the device takes (or
  // than the 32-bit block can hold) can only be a wrong file.
  const uint64_t limit = std::min(maxLength, kMaxLength);
  if (fileLength_ > limit) {
    return FileStatus::TooLong(std::to_string(fileLength_) + " bytes, more than " +
                               std::to_string(limit));
  }
  const uint64_t pageCount = (fileLength_ + pageSize - 1) / pageSize;
  if (!Resize(static_cast<uint32_t>(pageCount))) {
    return FileStatus::FromErrno(ENOMEM);
  }
  // Page by page, so that a read that fails says where: a file that shrank since it was opened
  // ends early.
  for (uint64_t page = 0; page < pageCount; ++page) {
    const uint64_t offset = page * pageSize;
    const uint64_t count = std::min<uint64_t>(pageSize, fileLength_ - offset);
    if (FileStatus read = file.Read(Data() + offset, static_cast<size_t>(count)); !read) {
      return read.In("page " + std::to_string(page + 1) + " of " + std::to_string(pageCount));
    }
  }
  return FileStatus::Done();
}

uint64_t CVeltrPageFile::ByteSum() const {
  // Bounded by the block: after a failed load the recorded length may exceed what is held.
  const uint64_t count = fileLength_ < ByteCount() ? fileLength_ : ByteCount();
  const uint8_t* bytes = Data();
  uint64_t sum = 0;
  for (uint64_t i = 0; i < count; ++i) {
    sum += bytes[i];
  }
  return sum;
}

}  // namespace veltr
