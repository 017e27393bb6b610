#pragma once

// A small pty device of the tests' own, in front of the simulator: a pseudo-terminal that passes
// every byte both ways, the host's line speed included, until the host sends the program-mode exit
// after a given number of bytes. From then on the device's answers are dropped, as from a device
// that hangs after the last frame of a job.

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veltr::e2e {

class SilentAfterExitRelay {
 public:
  SilentAfterExitRelay() = default;
  ~SilentAfterExitRelay() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
    for (int fd : {master_, slave_, device_}) {
      if (fd >= 0) {
        close(fd);
      }
    }
  }
  SilentAfterExitRelay(const SilentAfterExitRelay&) = delete;
  SilentAfterExitRelay& operator=(const SilentAfterExitRelay&) = delete;

  // deviceTty: the simulator's line; silent from the first exit request that starts after the
  // host wrote afterBytes bytes (never, for SIZE_MAX).
  bool Start(const std::string& deviceTty, size_t afterBytes) {
    afterBytes_ = afterBytes;
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
      return false;
    }
    path_ = ptsname(master_);
    // Held open so that the line does not hang up between the host's opens.
    slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    device_ = open(deviceTty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (slave_ < 0 || device_ < 0 || !MakeRaw(slave_) || !MakeRaw(device_)) {
      return false;
    }
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  // The tty the host opens.
  const std::string& Path() const { return path_; }
  // The host's byte count at the start of each exit request it sent.
  std::vector<size_t> ExitOffsets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return exits_;
  }

 private:
  static bool MakeRaw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
      return false;
    }
    cfmakeraw(&t);
    return tcsetattr(fd, TCSANOW, &t) == 0;
  }

  // The simulator reads the speed of its line: the host's speed is copied there before its bytes.
  void CopySpeed() {
    termios host{};
    termios device{};
    if (tcgetattr(master_, &host) != 0 || tcgetattr(device_, &device) != 0 ||
        cfgetospeed(&host) == cfgetospeed(&device)) {
      return;
    }
    cfsetispeed(&device, cfgetospeed(&host));
    cfsetospeed(&device, cfgetospeed(&host));
    tcsetattr(device_, TCSANOW, &device);
  }

  void FromHost(const uint8_t* data, ssize_t count) {
    static constexpr uint8_t kExit[4] = {0x80, 0x55, 0x1A, 0x1B};
    for (ssize_t i = 0; i < count; ++i) {
      window_ = (window_ << 8) | data[i];
      ++hostBytes_;
      const uint32_t exitWord =
          (uint32_t{kExit[0]} << 24) | (kExit[1] << 16) | (kExit[2] << 8) | kExit[3];
      if (hostBytes_ >= 4 && window_ == exitWord) {
        const size_t start = hostBytes_ - 4;
        std::lock_guard<std::mutex> lock(mutex_);
        exits_.push_back(start);
        silent_ = silent_ || start >= afterBytes_;
      }
    }
    CopySpeed();
    (void)!write(device_, data, static_cast<size_t>(count));
  }

  void Run() {
    uint8_t buffer[4096];
    while (!stop_) {
      pollfd fds[2] = {{master_, POLLIN, 0}, {device_, POLLIN, 0}};
      if (poll(fds, 2, 20) <= 0) {
        continue;
      }
      if ((fds[0].revents & POLLIN) != 0) {
        const ssize_t n = read(master_, buffer, sizeof buffer);
        if (n > 0) {
          FromHost(buffer, n);
        }
      }
      if ((fds[1].revents & POLLIN) != 0) {
        const ssize_t n = read(device_, buffer, sizeof buffer);
        if (n > 0 && !silent_) {
          (void)!write(master_, buffer, static_cast<size_t>(n));
        }
      }
      if (((fds[0].revents | fds[1].revents) & (POLLHUP | POLLERR)) != 0) {
        usleep(10 * 1000);  // a side that closed for a moment: not a busy loop
      }
    }
  }

  std::string path_;
  int master_ = -1;
  int slave_ = -1;
  int device_ = -1;
  size_t afterBytes_ = 0;
  size_t hostBytes_ = 0;
  uint32_t window_ = 0;
  bool silent_ = false;
  std::mutex mutex_;
  std::vector<size_t> exits_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace veltr::e2e
