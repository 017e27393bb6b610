#pragma once

#include <string>
#include <utility>

namespace veltr {

// What reading a file came to, the sibling of PortStatus for the package's files. The reason is
// kept in words as the system or the reader found it ("permission denied", "no such file", "the
// file ended early"); each layer it passes through puts its own context in front (In), so the
// message the user sees tells the file, the page and the cause. Only Done converts to true.
class [[nodiscard]] FileStatus {
 public:
  enum class Kind {
    Done,
    Missing,      // nothing under the name (or a folder on its path is none)
    NotPlain,     // a folder, FIFO or device under the name: refused unopened
    TooLong,      // longer than the reader takes: refused unread
    EndedEarly,   // shorter than it was when opened
    SystemError,  // any other refusal of the system, with its errno
  };

  FileStatus() = default;
  static FileStatus Done() { return {}; }
  static FileStatus Missing(int error) { return FileStatus(Kind::Missing, error, "no such file"); }
  static FileStatus NotPlain(bool folder) {
    return FileStatus(Kind::NotPlain, 0, folder ? "a folder, not a file" : "not a plain file");
  }
  static FileStatus TooLong(std::string text) {
    return FileStatus(Kind::TooLong, 0, std::move(text));
  }
  static FileStatus EndedEarly() { return FileStatus(Kind::EndedEarly, 0, "the file ended early"); }
  // The system's own words for error, its first letter small: "permission denied". A path that
  // is not there (ENOENT, or ENOTDIR for a file on its way) is Missing.
  static FileStatus FromErrno(int error);
  // A refusal with words of the caller's own and no errno.
  static FileStatus SystemError(std::string text, int error = 0) {
    return FileStatus(Kind::SystemError, error, std::move(text));
  }

  explicit operator bool() const { return kind_ == Kind::Done; }
  Kind GetKind() const { return kind_; }
  // errno of the failure; 0 when done or when the system gave none.
  int Errno() const { return errno_; }
  // The reason in words with its context; empty when done.
  const std::string& Text() const { return text_; }
  // The same status with where it happened put in front: "page 41 of 122: the file ended early".
  FileStatus In(const std::string& where) const {
    return *this ? *this : FileStatus(kind_, errno_, where + ": " + text_);
  }

 private:
  FileStatus(Kind kind, int error, std::string text)
      : kind_(kind), errno_(error), text_(std::move(text)) {}

  Kind kind_ = Kind::Done;
  int errno_ = 0;
  std::string text_;
};

}  // namespace veltr
