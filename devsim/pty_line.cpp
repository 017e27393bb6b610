#include "devsim/pty_line.h"

#include <unistd.h>

#include <cerrno>

namespace devsim {
namespace {

// A host that does not read for this long loses what the device sends, as on a real line.
constexpr int kWriteStallMs = 1000;
// The master reports a hang-up while no slave is open; look again after this pause.
constexpr milliseconds kHangupPause{20};

}  // namespace

void PtyLine::Watch(std::span<pollfd, kWatched> fds) {
  const bool watch = !Unplugged() && (!hangupUntil_ || Clock::now() >= *hangupUntil_);
  if (watch) {
    hangupUntil_.reset();
  }
  fds[0] = {watch ? fd() : -1, POLLIN, 0};
  fds[1] = {-1, POLLIN, 0};
}

void PtyLine::Ready(std::span<const pollfd, kWatched> fds, LineInput& input) {
  if (fds[0].revents & POLLIN) {
    Read(input);
  } else if (fds[0].revents & (POLLHUP | POLLERR)) {
    hangupUntil_ = Clock::now() + kHangupPause;
  }
}

std::size_t PtyLine::ReadSome(std::uint8_t* buffer, std::size_t size) {
  const ssize_t count = read(fd(), buffer, size);
  if (count <= 0) {
    if (count < 0 && errno == EIO) {
      hangupUntil_ = Clock::now() + kHangupPause;
    }
    return 0;
  }
  return static_cast<std::size_t>(count);
}

void PtyLine::WriteAll(const std::uint8_t* data, std::size_t count) {
  while (count > 0 && !wakeup().Stopping()) {
    const ssize_t written = write(fd(), data, count);
    if (written > 0) {
      data += written;
      count -= static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written < 0 && errno != EAGAIN) {
      return;  // no slave open: the bytes go nowhere
    }
    pollfd fds[2] = {{fd(), POLLOUT, 0}, {wakeup().fd(), POLLIN, 0}};
    if (poll(fds, 2, kWriteStallMs) <= 0) {
      return;
    }
    if (fds[1].revents & POLLIN) {
      wakeup().Drain();
    }
  }
}

}  // namespace devsim
