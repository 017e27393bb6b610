/*
 * Runs one simulated device on its own thread over a descriptor the caller supplies, with a UDP,
 * HID or tty line chosen from the options. Simulator only starts and stops that thread and reads
 * state from it. Impl owns the wake-up pipe, the line, the memory, the fault injector, the request
 * log and the device, which holds references to the others. The loop runs due timers, then polls
 * the pipe and the line until the earliest deadline. PowerUp and Stop reach it through an atomic
 * flag and the wake-up pipe.
 */
#include "devsim/simulator.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "devsim/device.h"
#include "devsim/device_memory.h"
#include "devsim/fault_injector.h"
#include "devsim/hid_line.h"
#include "devsim/request_log.h"
#include "devsim/tty_line.h"
#include "devsim/udp_line.h"
#include "devsim/wakeup.h"

namespace devsim {
namespace {

// A network link takes precedence over USB, and a tty line is the fallback, so options with both a
// network and usb.enabled give a UDP line.
std::unique_ptr<Line> MakeLine(int fd, Wakeup& wakeup, const SimulatorOptions& options) {
  if (options.network) {
    return std::make_unique<UdpLine>(fd, wakeup, options.network->broadcastFd,
                                     options.network->foreignFd);
  }
  if (options.usb.enabled) {
    return std::make_unique<HidLine>(fd, wakeup);
  }
  return std::make_unique<TtyLine>(fd, wakeup, options.wireSpeed);
}

}  // namespace

const char* ModeName(Mode mode) {
  switch (mode) {
    case Mode::kFirmware:
      return "firmware";
    case Mode::kLoader:
      return "loader";
    case Mode::kProgram:
      return "program";
    case Mode::kDead:
      return "dead";
    case Mode::kUpgrade:
      return "upgrade";
  }
  return "?";
}

std::optional<ProcessorWrites> ParseProcessorWrites(const std::string& name) {
  if (name == "pages") {
    return ProcessorWrites::kPages;
  }
  if (name == "words") {
    return ProcessorWrites::kWords;
  }
  if (name == "blocks") {
    return ProcessorWrites::kBlocks;
  }
  return std::nullopt;
}

std::optional<Mode> ParseMode(const std::string& name) {
  // Parsing compares against the strings from ModeName, so every name that ModeName returns parses
  // back to its mode; any other name gives nullopt.
  for (Mode mode : {Mode::kFirmware, Mode::kLoader, Mode::kProgram, Mode::kDead, Mode::kUpgrade}) {
    if (name == ModeName(mode)) {
      return mode;
    }
  }
  return std::nullopt;
}

// The simulator's thread: waits for the line, the wake-up pipe or the next deadline of the
// device, its memory or its line, and runs what is due.
struct Simulator::Impl {
  // Members are built in declaration order, not in the order listed here: wakeup comes before
  // line, and device comes last because it takes references to line, wakeup, memory, faults and
  // requests.
  Impl(int masterFd, DeviceState initial, SimulatorOptions opts)
      : fd(masterFd),
        options(std::move(opts)),
        line(MakeLine(masterFd, wakeup, options)),
        memory(std::move(initial), options.stateDir, options.error),
        faults(options.faults),
        requests(options.requestLog, options.log),
        device(options, *line, wakeup, memory, faults, requests) {}

  void Run() {
    const Clock::time_point started = Clock::now();
    // Both take one timestamp, so the line's activity time and the device's timers start from the
    // same instant.
    line->Touch(started);
    device.Start(started);
    memory.SaveNow(true);  // the options may have changed what the folder held
    while (!wakeup.Stopping()) {
      // exchange clears the flag as it reads it, so several PowerUp calls before the loop gets
      // here cause a single power-up.
      if (powerUpRequested.exchange(false)) {
        device.PowerUp();
      }
      const Clock::time_point now = Clock::now();
      device.RunTimers(now);
      // The memory's save timing depends on when the line was last active, so it is handed the
      // line's time here.
      memory.RunTimers(now, line->LastActivity());
      WaitForWork();
    }
    // After a stop is requested, stray bytes are flushed and the memory is saved one last time, on
    // this thread, before join returns in Stop.
    device.FlushStray();
    memory.SaveNow();
  }

  // The earliest of up to three deadlines; empty when none is set, which makes WaitForWork wait
  // with no timeout.
  std::optional<Clock::time_point> NextDeadline() const {
    std::optional<Clock::time_point> next;
    for (const auto& t :
         {device.NextDeadline(), memory.SaveDeadline(line->LastActivity()), line->NextDeadline()}) {
      if (t && (!next || *t < *next)) {
        next = t;
      }
    }
    return next;
  }

  void WaitForWork() {
    const auto deadline = NextDeadline();
    int timeout = -1;
    if (deadline) {
      // ceil rounds up so that poll does not wake just before a deadline: 2.3 ms left gives 3. A
      // past deadline clamps to 0, and anything over a minute clamps to 60000, so the loop turns
      // at least once a minute.
      const auto left = std::chrono::ceil<milliseconds>(*deadline - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 60000));
    }
    // Slot 0 is the wake-up pipe; the line fills the next kWatched slots, using -1 for the ones it
    // does not watch, which poll skips.
    pollfd fds[1 + Line::kWatched] = {{wakeup.fd(), POLLIN, 0}};
    const std::span<pollfd, Line::kWatched> lineFds(fds + 1, Line::kWatched);
    line->Watch(lineFds);
    // A failed poll, such as one interrupted by a signal, just returns; the loop runs its timers
    // and waits again.
    if (poll(fds, 1 + Line::kWatched, timeout) < 0) {
      return;
    }
    if (fds[0].revents & POLLIN) {
      wakeup.Drain();
    }
    // Called even on a timeout; the line checks revents itself and hands input to the device.
    line->Ready(lineFds, device);
  }

  const int fd;
  const SimulatorOptions options;
  Wakeup wakeup;
  std::unique_ptr<Line> line;
  DeviceMemory memory;
  FaultInjector faults;
  RequestLog requests;
  Device device;
  std::thread thread;
  std::atomic<bool> powerUpRequested{false};
};

Simulator::Simulator(int masterFd, DeviceState state, SimulatorOptions options)
    : impl_(std::make_unique<Impl>(masterFd, std::move(state), std::move(options))) {}

Simulator::~Simulator() {
  Stop();
}

bool Simulator::Start(std::string* error) {
  // A second Start while the thread runs does nothing and reports success.
  if (impl_->thread.joinable()) {
    return true;
  }
  const int flags = fcntl(impl_->fd, F_GETFL);
  // The descriptor must be non-blocking before the thread starts; if this step or opening the
  // wake-up pipe fails, no thread is started and error gets the strerror text.
  if (flags < 0 || fcntl(impl_->fd, F_SETFL, flags | O_NONBLOCK) < 0 || !impl_->wakeup.Open()) {
    if (error != nullptr) {
      *error = std::string("cannot prepare the line: ") + std::strerror(errno);
    }
    return false;
  }
  // The thread uses only impl_, which stays alive until the destructor's Stop has joined it.
  impl_->thread = std::thread([this] { impl_->Run(); });
  return true;
}

void Simulator::Stop() {
  if (!impl_->thread.joinable()) {
    return;
  }
  impl_->wakeup.RequestStop();
  // join waits for Run to leave its loop and finish its final save; a later Stop finds the thread
  // already joined and returns at once.
  impl_->thread.join();
}

void Simulator::PowerUp() {
  // The flag is set before the poke, so the loop woken by the poke already sees it.
  impl_->powerUpRequested = true;
  impl_->wakeup.Poke('p');
}

Mode Simulator::CurrentMode() const {
  return impl_->device.CurrentMode();
}

DeviceState Simulator::Snapshot() const {
  return impl_->memory.Snapshot();
}

std::vector<std::string> Simulator::ProtocolErrors() const {
  return impl_->requests.Errors();
}

std::vector<SpeedRun> Simulator::ReceivedSpeeds() const {
  return impl_->line->ReceivedSpeeds();
}

}  // namespace devsim
