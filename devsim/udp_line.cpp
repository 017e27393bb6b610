/*
 * Polls two sockets, the device's own and the broadcast one, and reads one datagram from each that
 * is readable. It remembers the sender so that the answer goes back to it. SendFromElsewhere uses
 * a separate socket when one was given; otherwise it falls back to the base class.
 */
#include "devsim/udp_line.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace devsim {

void UdpLine::Watch(std::span<pollfd, kWatched> fds) {
  // Ready walks the same two slots, so this order is the only link between them.
  fds[0] = {fd(), POLLIN, 0};
  fds[1] = {broadcastFd_, POLLIN, 0};
}

void UdpLine::Ready(std::span<const pollfd, kWatched> fds, LineInput& input) {
  for (const pollfd& ready : fds) {
    if (ready.revents & POLLIN) {
      ReadDatagram(ready.fd, input);
    }
  }
}

void UdpLine::ReadDatagram(int from, LineInput& input) {
  std::uint8_t buffer[2048];
  sockaddr_in sender{};
  socklen_t senderSize = sizeof sender;
  // MSG_DONTWAIT returns at once on an empty socket; an error or an empty datagram is ignored
  // below.
  const ssize_t count = recvfrom(from, buffer, sizeof buffer, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&sender), &senderSize);
  if (count <= 0) {
    return;
  }
  // Set before delivery, so a reply to a broadcast goes to its sender and not to the broadcast
  // socket's peer.
  peer_ = sender;
  Touch();
  input.Arrived();
  input.DatagramArrived(buffer, static_cast<std::size_t>(count));
}

// One answer, one datagram; a host that has gone away just misses it.
bool UdpLine::Transmit(const std::uint8_t* data, std::size_t count) {
  (void)sendto(fd(), data, count, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&peer_),
               sizeof peer_);
  // Send errors are ignored, so this is always true.
  return true;
}

bool UdpLine::SendFromElsewhere(const std::uint8_t* data, std::size_t count, std::string* error) {
  if (foreignFd_ < 0) {
    return Line::SendFromElsewhere(data, count, error);
  }
  if (sendto(foreignFd_, data, count, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&peer_),
             sizeof peer_) < 0) {
    *error = std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace devsim
