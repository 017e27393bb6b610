/*
 * Implements the socket and network interfaces with Winsock so that callers see the same results
 * as on POSIX. CWinNetwork starts Winsock once and makes each socket. CWinUdpSocket owns one
 * socket and turns Winsock errors into errno values through ErrnoOf. It emulates the receive
 * time-out with select() and gets the whole-datagram length from a 64 KiB scratch buffer.
 * LocalInterfaces derives netmask and broadcast from each address's prefix length.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
// After the socket headers, which must come first.
#include <iphlpapi.h>
#include <mswsock.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "transport/socket_udp.h"

namespace veltr {

namespace {

// Winsock's errors in the errno values the Ethernet port tells apart.
int ErrnoOf(int wsaError) {
  // WSAETIMEDOUT and WSAEWOULDBLOCK both become EAGAIN, the value a POSIX receive time-out gives.
  // A reset joins a refusal as ECONNREFUSED, and any code not listed reads as EIO.
  switch (wsaError) {
    case WSAETIMEDOUT:
    case WSAEWOULDBLOCK:
      return EAGAIN;
    case WSAEINTR:
      return EINTR;
    case WSAEADDRINUSE:
      return EADDRINUSE;
    case WSAEACCES:
      return EACCES;
    case WSAECONNREFUSED:
    case WSAECONNRESET:
      return ECONNREFUSED;
    case WSAENETUNREACH:
      return ENETUNREACH;
    case WSAEHOSTUNREACH:
      return EHOSTUNREACH;
    case WSAEADDRNOTAVAIL:
      return EADDRNOTAVAIL;
    case WSAEMSGSIZE:
      return EMSGSIZE;
    case WSAENOBUFS:
      return ENOBUFS;
    case WSAEMFILE:
      return EMFILE;
    default:
      return EIO;
  }
}

sockaddr_in ToSockaddr(const UdpAddress& address) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(address.port);
  out.sin_addr.s_addr = address.ip;  // already in network order
  return out;
}

// Datagrams are taken whole into this much room, so that the length of one longer than the
// caller's buffer is known (Winsock tells only that it did not fit).
constexpr int kLongestDatagram = 65536;

class CWinUdpSocket final : public IVeltrUdpSocket {
 public:
  explicit CWinUdpSocket(SOCKET socket) : socket_(socket), scratch_(kLongestDatagram) {
    // A connected socket that got a "port unreachable" back would otherwise fail every later
    // receive; a device that is not there yet is only silent, as on other systems.
    BOOL off = FALSE;
    DWORD returned = 0;
    WSAIoctl(socket_, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr);
  }
  ~CWinUdpSocket() override { ::closesocket(socket_); }
  CWinUdpSocket(const CWinUdpSocket&) = delete;
  CWinUdpSocket& operator=(const CWinUdpSocket&) = delete;

  bool EnableBroadcast() override {
    const BOOL on = TRUE;
    return Check(::setsockopt(socket_, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on),
                              sizeof on));
  }
  bool Bind(uint16_t port) override {
    sockaddr_in local = ToSockaddr({htonl(INADDR_ANY), port});
    return Check(::bind(socket_, reinterpret_cast<const sockaddr*>(&local), sizeof local));
  }
  bool Connect(const UdpAddress& to) override {
    sockaddr_in remote = ToSockaddr(to);
    return Check(::connect(socket_, reinterpret_cast<const sockaddr*>(&remote), sizeof remote));
  }
  // Kept here and waited out with select() before each receive: the socket option alone is not
  // honoured everywhere a Windows program runs (Wine lets a blocking receive wait for ever).
  bool SetReceiveTimeout(uint32_t milliseconds) override {
    // 0 would mean no time-out at all.
    const DWORD timeout = milliseconds == 0 ? 1 : milliseconds;
    // The option is still set even though ReceiveFrom waits on timeoutMs_ itself; a value the
    // system refuses leaves the previous time-out in place.
    if (!Check(::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO,
                            reinterpret_cast<const char*>(&timeout), sizeof timeout))) {
      return false;
    }
    timeoutMs_ = timeout;
    return true;
  }
  long Send(const uint8_t* data, uint32_t size) override {
    return Count(::send(socket_, reinterpret_cast<const char*>(data), static_cast<int>(size), 0));
  }
  long SendTo(const uint8_t* data, uint32_t size, const UdpAddress& to) override {
    sockaddr_in remote = ToSockaddr(to);
    return Count(::sendto(socket_, reinterpret_cast<const char*>(data), static_cast<int>(size), 0,
                          reinterpret_cast<const sockaddr*>(&remote), sizeof remote));
  }
  // Goes through ReceiveFrom so the select() wait and the scratch copy apply to plain receives
  // too.
  long Receive(uint8_t* data, uint32_t size) override {
    uint32_t from = 0;
    return ReceiveFrom(data, size, &from);
  }
  long ReceiveFrom(uint8_t* data, uint32_t size, uint32_t* from) override {
    *from = 0;
    // timeoutMs_ is 0 only before any time-out is set, and then recvfrom blocks with no limit.
    if (timeoutMs_ > 0) {
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(socket_, &readable);
      timeval wait{};
      wait.tv_sec = static_cast<long>(timeoutMs_ / 1000);
      wait.tv_usec = static_cast<long>(timeoutMs_ % 1000) * 1000;
      const int ready = ::select(0, &readable, nullptr, nullptr, &wait);
      if (ready <= 0) {
        // A ready count of 0 means the wait ran out and reads as the EAGAIN of a time-out; -1
        // carries Winsock's own error.
        errno_ = ready == 0 ? EAGAIN : ErrnoOf(WSAGetLastError());
        return -1;
      }
    }
    sockaddr_in sender{};
    int length = sizeof sender;
    // Reading into the whole scratch buffer rather than into data means no datagram is cut short,
    // so n is its full length, as MSG_TRUNC gives on POSIX.
    const int n = ::recvfrom(socket_, scratch_.data(), kLongestDatagram, 0,
                             reinterpret_cast<sockaddr*>(&sender), &length);
    *from = n >= 0 && sender.sin_family == AF_INET ? sender.sin_addr.s_addr : 0;
    if (n > 0) {
      // Only as much as the caller's buffer holds is copied, yet n is returned. A 300-byte
      // datagram into a 261-byte buffer fills all 261 bytes and returns 300, so the caller can
      // tell it from a fit.
      std::copy_n(scratch_.data(), std::min<uint32_t>(size, static_cast<uint32_t>(n)), data);
    }
    return Count(n);
  }
  void DiscardPending() override {
    // The socket is made non-blocking only for the drain and set back to blocking afterwards, so
    // the loop ends at WSAEWOULDBLOCK once the queue is empty. WSAEMSGSIZE is passed over because
    // the datagram was still taken.
    u_long on = 1;
    u_long off = 0;
    ::ioctlsocket(socket_, FIONBIO, &on);
    for (int i = 0; i < 1024; ++i) {
      if (::recv(socket_, scratch_.data(), kLongestDatagram, 0) < 0 &&
          WSAGetLastError() != WSAEMSGSIZE) {
        break;
      }
    }
    ::ioctlsocket(socket_, FIONBIO, &off);
  }
  std::optional<uint32_t> LocalAddress() override {
    sockaddr_in local{};
    int length = sizeof local;
    if (!Check(::getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length))) {
      return std::nullopt;
    }
    return local.sin_addr.s_addr;
  }
  int LastErrno() const override { return errno_; }

 private:
  bool Check(int result) {
    if (result != 0) {
      errno_ = ErrnoOf(WSAGetLastError());
    }
    return result == 0;
  }
  long Count(int result) {
    if (result < 0) {
      errno_ = ErrnoOf(WSAGetLastError());
    }
    return static_cast<long>(result);
  }

  SOCKET socket_;
  DWORD timeoutMs_ = 0;  // 0: wait for ever
  std::vector<char> scratch_;
  int errno_ = 0;
};

class CWinNetwork final : public IVeltrNetwork {
 public:
  // Winsock 2.2 or nothing: without it every socket is refused and the port finds nothing.
  CWinNetwork() {
    WSADATA data{};
    // A failed WSAStartup needs no cleanup. A successful one that yields a version other than 2.2
    // is undone at once, which leaves started_ false.
    if (WSAStartup(MAKEWORD(2, 2), &data) == 0) {
      if (LOBYTE(data.wVersion) == 2 && HIBYTE(data.wVersion) == 2) {
        started_ = true;
      } else {
        WSACleanup();
      }
    }
  }
  ~CWinNetwork() override {
    if (started_) {
      WSACleanup();
    }
  }

  std::unique_ptr<IVeltrUdpSocket> MakeSocket() override {
    if (!started_) {
      // errno is set by hand because Winsock does not set it, and IVeltrNetwork callers read errno
      // after a null socket.
      errno = ENETDOWN;
      return nullptr;
    }
    // WSA_FLAG_NO_HANDLE_INHERIT keeps the socket out of child processes.
    const SOCKET socket =
        ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) {
      errno = ErrnoOf(WSAGetLastError());
      return nullptr;
    }
    return std::make_unique<CWinUdpSocket>(socket);
  }

  // The adapters' IPv4 addresses with their prefix lengths: the system's own list.
  std::optional<std::vector<NetInterface>> LocalInterfaces() override {
    // 16 KiB is a first guess. On ERROR_BUFFER_OVERFLOW the call writes the size it needs into
    // size, and the loop resizes and tries again, at most four times in all.
    ULONG size = 16 * 1024;
    std::vector<unsigned char> room;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    for (int tries = 0; tries < 4 && result == ERROR_BUFFER_OVERFLOW; ++tries) {
      room.resize(size);
      result = GetAdaptersAddresses(
          AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
          nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(room.data()), &size);
    }
    if (result != NO_ERROR) {
      return std::nullopt;
    }
    std::vector<NetInterface> interfaces;
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(room.data()); adapter != nullptr;
         adapter = adapter->Next) {
      for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
           unicast = unicast->Next) {
        const sockaddr* address = unicast->Address.lpSockaddr;
        if (address == nullptr || address->sa_family != AF_INET) {
          continue;
        }
        NetInterface item;
        // Each IPv4 unicast address of an adapter becomes its own entry under the adapter's name.
        item.name = adapter->AdapterName != nullptr ? adapter->AdapterName : "";
        item.up = adapter->OperStatus == IfOperStatusUp;
        item.loopback = adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
        item.address = reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr;
        const unsigned prefix = unicast->OnLinkPrefixLength;
        // Shifting a 32-bit value by 32 is undefined, so prefix 0 and prefixes of 32 or more are
        // handled apart. A /24 gives ~((1 << 8) - 1) = 0xFFFFFF00.
        const uint32_t mask = prefix == 0    ? 0
                              : prefix >= 32 ? 0xFFFFFFFFu
                                             : ~((1u << (32 - prefix)) - 1);
        // The mask is built in host order and turned to network order to match address.
        item.netmask = htonl(mask);
        item.broadcast = item.address | ~item.netmask;
        interfaces.push_back(item);
      }
    }
    return interfaces;
  }

  std::optional<uint32_t> LookUpHost(const std::string& name) override {
    if (!started_) {
      return std::nullopt;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
      return std::nullopt;
    }
    uint32_t ip = 0;
    if (found->ai_addr != nullptr && found->ai_addr->sa_family == AF_INET) {
      ip = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    }
    ::freeaddrinfo(found);
    // A missing or non-IPv4 first result counts as not found, and so does an answer of 0.0.0.0.
    if (ip == 0) {
      return std::nullopt;
    }
    return ip;
  }

 private:
  bool started_ = false;
};

}  // namespace

// Built on first call, so WSAStartup runs then and WSACleanup runs when the static is destroyed at
// program exit.
IVeltrNetwork& SystemNetwork() {
  static CWinNetwork network;
  return network;
}

}  // namespace veltr
