// A small hostile UDP device for the network lab: it waits on the device port for a discovery
// request and answers it with short-layout discovery answers, each claiming a new made-up address,
// every --every milliseconds until it is ended (0: one answer only). --letter gives the byte its
// serial numbers start with, so that a test can hand the program a control character there.
// It prints "ready" once it listens, as the lab's runner waits for a first line.
//   udp_device --address IP [--every MS] [--letter BYTE]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile std::sig_atomic_t g_end = 0;

void OnTerm(int) {
  g_end = 1;
}

constexpr uint16_t kDevicePort = 7890;
constexpr uint8_t kRequest[6] = {0x05, 0x8F, 0xFF, 0xFF, 0x01, 0x93};

// Short layout: count 19, code 8F, FF FF, 01, address at 5, device code at 9, variant at 10,
// serial number (letter, number, high, low) at 12, mode at 18, sum8 of the 19 bytes before it.
void Answer(uint8_t (&frame)[20], uint32_t n, uint8_t letter) {
  std::memset(frame, 0, sizeof frame);
  frame[0] = 19;
  frame[1] = 0x8F;
  frame[2] = 0xFF;
  frame[3] = 0xFF;
  frame[4] = 0x01;
  // 10.77.1.100 first, then on through the lab's subnet and beyond it.
  frame[5] = 10;
  frame[6] = 77;
  frame[7] = static_cast<uint8_t>(1 + (n + 100) / 256);
  frame[8] = static_cast<uint8_t>(n + 100);
  frame[9] = 0x10;  // a PL1-TP
  frame[10] = 0xFF;
  frame[12] = letter;
  frame[13] = 7;
  frame[14] = static_cast<uint8_t>(n % 200);
  frame[15] = 0;
  frame[18] = 0;
  uint8_t sum = 0;
  for (int i = 0; i < 19; ++i) {
    sum = static_cast<uint8_t>(sum + frame[i]);
  }
  frame[19] = sum;
}

}  // namespace

int main(int argc, char** argv) {
  std::string address;
  long every = 100;
  long letter = 'A';
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--address") {
      address = argv[i + 1];
    } else if (option == "--every") {
      every = std::strtol(argv[i + 1], nullptr, 0);
    } else if (option == "--letter") {
      letter = std::strtol(argv[i + 1], nullptr, 0);
    }
  }
  struct sigaction action {};
  action.sa_handler = OnTerm;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(kDevicePort);
  // A socket bound to one address never hears a broadcast: it listens on all of the namespace's,
  // and the address given is checked only for its form (it is the namespace's own).
  in_addr own{};
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (fd < 0 || inet_pton(AF_INET, address.c_str(), &own) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::perror("udp_device");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  sockaddr_in asker{};
  bool asked = false;
  uint32_t sent = 0;
  while (g_end == 0) {
    pollfd p = {fd, POLLIN, 0};
    const int timeout = asked && every > 0 ? static_cast<int>(every) : 200;
    if (poll(&p, 1, timeout) > 0) {
      uint8_t request[64];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n =
          recvfrom(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n == sizeof kRequest && std::memcmp(request, kRequest, sizeof kRequest) == 0) {
        asker = from;
        asked = true;
        uint8_t frame[20];
        Answer(frame, sent++, static_cast<uint8_t>(letter));
        sendto(fd, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&asker), sizeof asker);
      }
      continue;
    }
    if (asked && every > 0) {
      uint8_t frame[20];
      Answer(frame, sent++, static_cast<uint8_t>(letter));
      sendto(fd, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&asker), sizeof asker);
    }
  }
  close(fd);
  return 0;
}
