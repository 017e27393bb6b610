// The network: every frame arrives as one datagram, on the device's own socket or, for discovery,
// on the broadcast one, and every answer leaves as one datagram to whoever sent the last.
#pragma once

#include <netinet/in.h>

#include "devsim/line.h"

namespace devsim {

class UdpLine : public Line {
 public:
  UdpLine(int fd, Wakeup& wakeup, int broadcastFd, int foreignFd)
      : Line(fd, wakeup), broadcastFd_(broadcastFd), foreignFd_(foreignFd) {}

  void Watch(std::span<pollfd, kWatched> fds) override;
  void Ready(std::span<const pollfd, kWatched> fds, LineInput& input) override;
  bool SendFromElsewhere(const std::uint8_t* data, std::size_t count, std::string* error) override;
  bool CanSendFromElsewhere() const override { return foreignFd_ >= 0; }

 protected:
  bool Transmit(const std::uint8_t* data, std::size_t count) override;

 private:
  void ReadDatagram(int from, LineInput& input);

  const int broadcastFd_;
  const int foreignFd_;
  sockaddr_in peer_{};  // where the last datagram came from, where answers go
};

}  // namespace devsim
