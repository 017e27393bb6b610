#include "package/text_file.h"

#include <cerrno>

namespace veltr {

FileStatus CVeltrTextFile::Open(const std::string& path) {
  return file_.Open(path);
}

FileStatus CVeltrTextFile::ReadHead() {
  if (!file_.IsOpen()) {
    return FileStatus::FromErrno(EBADF);
  }
  const uint64_t length = file_.Length();
  const size_t wanted = length >= kHeadLength ? kHeadLength : static_cast<size_t>(length);
  text_.assign(wanted, '\0');
  FileStatus read = file_.Read(reinterpret_cast<uint8_t*>(text_.data()), wanted);
  file_.Close();
  if (!read) {
    // A short read keeps nothing rather than a tail of zeros posing as text.
    text_.clear();
  }
  return read;
}

}  // namespace veltr
