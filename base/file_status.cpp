/*
 * FromErrno maps ENOENT and ENOTDIR to Missing and any other errno to SystemError carrying
 * strerror's text with its first letter lowered.
 */
#include "base/file_status.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace veltr {

FileStatus FileStatus::FromErrno(int error) {
  if (error == ENOENT || error == ENOTDIR) {
    return Missing(error);
  }
  std::string text = std::strerror(error);
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return SystemError(std::move(text), error);
}

}  // namespace veltr
