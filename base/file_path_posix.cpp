/*
 * ExaminePath sorts a path with stat, which follows links. A missing name becomes Missing, any
 * other failure becomes Unexamined with the system's words, and the remaining functions pass the
 * UTF-8 bytes straight to the standard library and the C runtime.
 */
#include <sys/stat.h>

#include <cerrno>

#include "base/file_path.h"
#include "base/file_status.h"

// On this system a name is its bytes: the UTF-8 text is passed on as it is.
namespace veltr {

PathExamined ExaminePath(const std::string& path) {
  struct stat info {};
  if (path.empty() || stat(path.c_str(), &info) != 0) {
    // An empty path is never given to stat; it counts as ENOENT and so reads as Missing.
    const int error = path.empty() ? ENOENT : errno;
    // ENOTDIR means a part of the path is a file, not a folder, so nothing can stand under the
    // name.
    if (error == ENOENT || error == ENOTDIR) {
      return {PathKind::Missing, {}, {}};
    }
    return {PathKind::Unexamined, {}, FileStatus::FromErrno(error).Text()};
  }
  if (S_ISDIR(info.st_mode)) {
    return {PathKind::Folder, {}, {}};
  }
  if (S_ISREG(info.st_mode)) {
    return {PathKind::PlainFile, {}, {}};
  }
  // Kinds that are neither folder nor regular file get words for PathRefusal's message.
  const char* what = S_ISCHR(info.st_mode)    ? "a character device"
                     : S_ISBLK(info.st_mode)  ? "a block device"
                     : S_ISFIFO(info.st_mode) ? "a FIFO"
                     : S_ISSOCK(info.st_mode) ? "a socket"
                                              : "neither a file nor a folder";
  return {PathKind::Other, what, {}};
}

std::filesystem::path FileSystemPath(const std::string& utf8) {
  return std::filesystem::path(utf8);
}

std::string PathText(const std::filesystem::path& path) {
  return path.string();
}

std::FILE* OpenFile(const std::string& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

}  // namespace veltr
