#include "history/history_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// The journal's file: appended to and claimed under the file's lock (flock), synced to the disk.
namespace veltr::history {
namespace {

std::string ErrnoText(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

// Opens the file and takes its lock. A claim may remove the file between another program's open
// and its lock: the file locked must still be the one the path names, else it is opened again.
// The journal is never followed through a link (the history may sit in a folder others can
// write), opening it never waits (a FIFO), and anything but a plain file is left alone.
int OpenLocked(const std::string& path, int flags, std::string& error) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    const int fd = open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd < 0) {
      error = ErrnoText("cannot open " + path, errno);
      return -1;
    }
    struct stat kind {};
    if (fstat(fd, &kind) != 0 || !S_ISREG(kind.st_mode)) {
      close(fd);
      error = "cannot open " + path + ": not a plain file";
      return -1;
    }
    int locked = 0;
    do {
      locked = flock(fd, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    struct stat opened {};
    struct stat named {};
    if (locked == 0 && fstat(fd, &opened) == 0 && lstat(path.c_str(), &named) == 0 &&
        opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
      return fd;
    }
    const int reason = errno;
    close(fd);
    if (locked != 0) {
      error = ErrnoText("cannot lock " + path, reason);
      return -1;
    }
  }
  error = "cannot lock " + path + ": it keeps being replaced";
  return -1;
}

}  // namespace

bool AppendToJournal(const std::string& path, const std::vector<JournalEntry>& entries,
                     std::string& error) {
  std::string text;
  for (const auto& entry : entries) {
    text += JournalLine(entry) + "\n";
  }
  const int fd = OpenLocked(path, O_RDWR | O_APPEND | O_CREAT, error);
  if (fd < 0) {
    return false;
  }
  // A line cut short by a crash must not run into the next one appended.
  struct stat file {};
  if (fstat(fd, &file) == 0 && file.st_size > 0) {
    char last = '\n';
    if (pread(fd, &last, 1, file.st_size - 1) == 1 && last != '\n') {
      text.insert(text.begin(), '\n');
    }
  }
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      error = ErrnoText("cannot write " + path, n < 0 ? errno : ENOSPC);
      close(fd);
      return false;
    }
    written += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) {
    error = ErrnoText("cannot write " + path, errno);
    close(fd);
    return false;
  }
  close(fd);
  return true;
}

JournalClaim::~JournalClaim() {
  Release();
}

bool JournalClaim::Take(const std::string& path) {
  Release();
  std::string error;
  if (access(path.c_str(), F_OK) != 0) {
    return false;
  }
  fd_ = OpenLocked(path, O_RDONLY, error);
  if (fd_ < 0) {
    return false;
  }
  path_ = path;
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    if (auto entry = ParseJournalLine(text.substr(start, end - start))) {
      entries_.push_back(std::move(*entry));
    }
    start = end + 1;
  }
  return true;
}

void JournalClaim::Remove() {
  if (fd_ >= 0) {
    unlink(path_.c_str());
  }
  Release();
}

void JournalClaim::Release() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  entries_.clear();
  path_.clear();
}

}  // namespace veltr::history
