#pragma once

#include <string>

#include "package/regular_file.h"

namespace veltr {

// Reads the head of a file as a narrow text: the build text of "Build.txt".
class CVeltrTextFile {
 public:
  static constexpr size_t kHeadLength = 30;

  // Binary reading, of a regular file only: a FIFO or a device under the name counts as no file.
  FileStatus Open(const std::string& path);
  // The file ReadHead reads, for a caller that opens it its own way.
  CVeltrRegularFile& File() { return file_; }
  // Reads the first min(length, 30) bytes as they are into Text() and closes the file; done when
  // all bytes asked for were read.
  FileStatus ReadHead();
  const std::string& Text() const { return text_; }

 private:
  CVeltrRegularFile file_;
  std::string text_;
};

}  // namespace veltr
