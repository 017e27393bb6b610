#pragma once

// Another program that holds a file's lock (flock, LOCK_EX), as anyone who may open the file can:
// a child process that takes it and keeps it until the holder goes.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace veltr::test {

class FileLockHolder {
 public:
  // Returns once the child holds the lock (Locked), or failed to take it.
  explicit FileLockHolder(const std::string& path) {
    int ready[2];
    if (pipe(ready) != 0) {
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      const char byte = fd >= 0 && flock(fd, LOCK_EX) == 0 ? '1' : '0';
      (void)!write(ready[1], &byte, 1);
      for (;;) {
        pause();  // held until killed
      }
    }
    close(ready[1]);
    char byte = 0;
    locked_ = pid_ > 0 && read(ready[0], &byte, 1) == 1 && byte == '1';
    close(ready[0]);
  }
  ~FileLockHolder() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  FileLockHolder(const FileLockHolder&) = delete;
  FileLockHolder& operator=(const FileLockHolder&) = delete;

  bool Locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

}  // namespace veltr::test
