#include "history/history_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>

#include "history/file_trust.h"

// The journal's file: appended to and claimed under the file's lock (flock), synced to the disk.
namespace veltr::history {
namespace {

// A lock another program holds is tried again this often, until the wait's end.
constexpr auto kLockRetry = std::chrono::milliseconds(50);

std::string ErrnoText(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

// Takes the file's lock without blocking, again every little while until the wait ends: a lock
// held by another program (a reader of the file, anyone who may open it) must never hold this
// one up for long, nor keep it deaf to a signal. False (with errno EWOULDBLOCK) when the wait
// ended first.
bool LockWithin(int fd, const JournalWait& wait) {
  const auto end = std::chrono::steady_clock::now() + wait.longest;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      return true;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EWOULDBLOCK) {
      return false;
    }
    if ((wait.stop != nullptr && wait.stop->load() != 0) ||
        std::chrono::steady_clock::now() >= end) {
      errno = EWOULDBLOCK;
      return false;
    }
    std::this_thread::sleep_for(kLockRetry);
  }
}

enum class Opened { Yes, No, Busy, Untrusted };

constexpr const char* kWhat = "the journal of the device history";

// Opens the file and takes its lock. A claim may remove the file between another program's open
// and its lock: the file locked must still be the one the path names, else it is opened again.
// The journal is never followed through a link (the history may sit in a folder others can
// write), opening it never waits (a FIFO), anything but a plain file is left alone, and so is a
// file another user could have written (file_trust.h). One made here is this user's alone.
Opened OpenLocked(const std::string& path, int flags, const JournalWait& wait, int& fd,
                  std::string& error) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    if (std::string why = UntrustedReason(path, kWhat); !why.empty()) {
      error = std::move(why);
      return Opened::Untrusted;
    }
    fd = open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) {
      error = ErrnoText("cannot open " + path, errno);
      return Opened::No;
    }
    struct stat kind {};
    if (fstat(fd, &kind) != 0 || (kind.st_uid != geteuid() && kind.st_uid != 0)) {
      close(fd);  // put in its place since it was looked at
      error = std::string(kWhat) + " " + path + " is another user's";
      return Opened::Untrusted;
    }
    if (!S_ISREG(kind.st_mode)) {
      close(fd);
      error = "cannot open " + path + ": not a plain file";
      return Opened::No;
    }
    const bool locked = LockWithin(fd, wait);
    struct stat opened {};
    struct stat named {};
    if (locked && fstat(fd, &opened) == 0 && lstat(path.c_str(), &named) == 0 &&
        opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
      return Opened::Yes;
    }
    const int reason = errno;
    close(fd);
    if (!locked) {
      fd = -1;
      if (reason == EWOULDBLOCK) {
        error = "the journal of the device history " + path + " is locked by another program";
        return Opened::Busy;
      }
      error = ErrnoText("cannot lock " + path, reason);
      return Opened::No;
    }
  }
  fd = -1;
  error = "cannot lock " + path + ": it keeps being replaced";
  return Opened::No;
}

}  // namespace

bool AppendToJournal(const std::string& path, const std::vector<JournalEntry>& entries,
                     std::string& error, const JournalWait& wait) {
  std::string text;
  for (const auto& entry : entries) {
    text += JournalLine(entry) + "\n";
  }
  int fd = -1;
  if (OpenLocked(path, O_RDWR | O_APPEND | O_CREAT, wait, fd, error) != Opened::Yes) {
    return false;
  }
  KeepPrivate(path);
  // A line cut short by a crash must not run into the next one appended.
  struct stat file {};
  if (fstat(fd, &file) == 0 && file.st_size > 0) {
    char last = '\n';
    if (pread(fd, &last, 1, file.st_size - 1) == 1 && last != '\n') {
      text.insert(text.begin(), '\n');
    }
  }
  if (static_cast<uint64_t>(file.st_size) + text.size() > kMaxJournalBytes) {
    error = "cannot write " + path + ": the journal is full (" +
            std::to_string(kMaxJournalBytes >> 20) + " MiB)";
    close(fd);
    return false;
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

JournalClaim::Result JournalClaim::Take(const std::string& path, const JournalWait& wait) {
  Release();
  reason_.clear();
  struct stat there {};
  if (lstat(path.c_str(), &there) != 0 && errno == ENOENT) {
    return Result::None;
  }
  const Opened opened = OpenLocked(path, O_RDONLY, wait, fd_, reason_);
  if (opened != Opened::Yes) {
    fd_ = -1;
    return opened == Opened::Busy        ? Result::Busy
           : opened == Opened::Untrusted ? Result::Untrusted
                                         : Result::Refused;
  }
  struct stat file {};
  if (fstat(fd_, &file) != 0 || static_cast<uint64_t>(file.st_size) > kMaxJournalBytes) {
    reason_ = "the journal of the device history " + path + " is larger than " +
              std::to_string(kMaxJournalBytes >> 20) + " MiB, more than this program writes";
    Release();
    return Result::Refused;
  }
  path_ = path;
  std::string text;
  char buffer[65536];
  while (text.size() <= kMaxJournalBytes) {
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
  size_t lines = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    if (++lines > kMaxJournalLines || text.size() > kMaxJournalBytes) {
      reason_ = "the journal of the device history " + path +
                " holds more lines than this "
                "program writes";
      Release();
      return Result::Refused;
    }
    if (auto entry = ParseJournalLine(text.substr(start, end - start))) {
      entries_.push_back(std::move(*entry));
    }
    start = end + 1;
  }
  return Result::Taken;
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
