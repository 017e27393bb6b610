#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "base/file_status.h"
#include "package/page_buffer.h"
#include "package/regular_file.h"

namespace veltr {

// An image file read whole into pages; the last page is filled up with FF.
class CVeltrPageFile : public CVeltrPageBuffer {
 public:
  // The most a page file holds: its block is counted in 32 bits.
  static constexpr uint64_t kMaxLength = std::numeric_limits<uint32_t>::max();

  explicit CVeltrPageFile(uint32_t pageSize) : CVeltrPageBuffer(pageSize) {}

  // Done when the whole file is in the buffer, else the reason. Page size 0 fails without opening
  // anything; a FIFO, device or folder is refused without being opened (NotPlain). A file longer
  // than maxLength is refused unread (TooLong); its length is still recorded. A read that fails
  // names the page it failed in: "page 41 of 122: the file ended early".
  FileStatus Load(const std::string& path, uint64_t maxLength = kMaxLength);
  // The same for a file opened already, read from where it stands.
  FileStatus Load(CVeltrRegularFile& file, uint64_t maxLength = kMaxLength);
  // Sum of all file bytes, each 0 to 255.
  uint64_t ByteSum() const;
  uint64_t GetFileLength() const { return fileLength_; }

 private:
  uint64_t fileLength_ = 0;
};

}  // namespace veltr
