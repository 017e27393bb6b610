/*
 * Test rig for the updater. A fake view records every message box, input prompt and event, and
 * answers from queued replies; a temporary folder holds the package files. Each simulated port is
 * a pty pair whose master end is served by a devsim Simulator, while the updater opens the slave
 * path. Detect starts a device on COM1, builds the updater with MissingPort() as COM2, and runs
 * FormLoad then Main, requiring the port to be open. TearDown joins helper threads, destroys the
 * updater, then stops each device and fails the test on any request the device did not take.
 */
#include "updater_rig.h"

#include <poll.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>

#include "devsim/device_table.h"

namespace su_test {

// Records the box and runs the onAsk hook before answering. With no queued answer it returns Ok,
// so a test that queues nothing accepts every confirmation.
su::BoxAnswer FakeView::Ask(const su::MessageBox& box) {
  boxes.push_back(box);
  if (onAsk) {
    onAsk(box);
  }
  if (answers.empty()) {
    return su::BoxAnswer::kOk;
  }
  const su::BoxAnswer answer = answers.front();
  answers.pop_front();
  return answer;
}

// With no queued input it returns nullopt, which the jobs treat as a cancelled dialog.
std::optional<std::string> FakeView::Input(const std::string& title, const std::string& prompt,
                                           const std::string& preset) {
  inputCalls.push_back({title, prompt, preset});
  if (inputs.empty()) {
    return std::nullopt;
  }
  auto answer = inputs.front();
  inputs.pop_front();
  return answer;
}

// Counts every call and runs onEvents, where a test can check the updater's state at each event.
void FakeView::ProcessEvents() {
  ++events;
  if (onEvents) {
    onEvents();
  }
}

// True if the text appears anywhere in the recorded history of that line, not only as its last
// text.
bool FakeView::Showed(int line, const std::string& text) const {
  const auto it = history.find(line);
  return it != history.end() &&
         std::find(it->second.begin(), it->second.end(), text) != it->second.end();
}

std::vector<std::string> FakeView::BoxTexts() const {
  std::vector<std::string> texts;
  for (const auto& box : boxes) {
    texts.push_back(box.text);
  }
  return texts;
}

TempFolder::TempFolder() {
  // mkdtemp replaces the XXXXXX in place, so the string's own buffer is passed and then kept as
  // the folder path.
  std::string pattern = (std::filesystem::temp_directory_path() / "su-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing if removal fails.
  std::filesystem::remove_all(path_, ec);
}

void TempFolder::Write(const std::string& name, const Bytes& bytes) const {
  // trunc makes a second Write of the same name replace the file.
  std::ofstream out(path_ / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

SimulatedPort::~SimulatedPort() {
  // The simulator is stopped before the pty pair it serves is closed.
  if (device) {
    device->Stop();
  }
  devsim::ClosePtyPair(pty);
}

std::size_t SimulatedPort::BytesReceived() const {
  std::size_t total = 0;
  // Adds the byte counts of the runs at each speed, giving all bytes received whatever the baud
  // rate; it needs a device, so it does not apply to silent ports.
  for (const auto& run : device->ReceivedSpeeds()) {
    total += run.count;
  }
  return total;
}

devsim::DeviceState Device(const std::string& type, const devsim::IdentityChanges& changes) {
  std::string error;
  // An unknown type name passes -1. Any failure from NewDevice or ApplyChanges is thrown with its
  // error text.
  auto state = devsim::NewDevice(devsim::ParseTypeName(type).value_or(-1), &error);
  if (!state || !devsim::ApplyChanges(*state, changes, &error)) {
    throw std::runtime_error("cannot make a " + type + ": " + error);
  }
  return *state;
}

Bytes Image(std::size_t length, std::uint32_t seed) {
  Bytes bytes(length);
  // Deterministic filler: the seed is scrambled once, and each byte is bits 16 to 23 of a linear
  // congruential step, so the same length and seed give the same bytes.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return bytes;
}

void UpdaterRig::TearDown() {
  // Helper threads finish first, then the updater is destroyed before the devices are stopped.
  for (auto& t : helpers) {
    t.join();
  }
  updater.reset();
  // A request a device does not take in its state fails the test, unless it sends one on purpose.
  for (auto& port : ports) {
    if (port->device && !expectProtocolErrors) {
      port->device->Stop();
      std::string listed;
      for (const auto& error : port->device->ProtocolErrors()) {
        listed += "\n  " + error;
      }
      EXPECT_TRUE(listed.empty()) << "requests the device does not take:" << listed;
    }
  }
  ports.clear();
  silent.clear();
}

std::string UpdaterRig::StartDevice(devsim::DeviceState state, devsim::SimulatorOptions options) {
  auto port = std::make_unique<SimulatedPort>();
  std::string error;
  if (!devsim::OpenPtyPair(port->pty, &error)) {
    ADD_FAILURE() << error;
    return {};
  }
  // Setting SU_SIM_LOG sends every simulator log line to stderr.
  if (getenv("SU_SIM_LOG") != nullptr) {
    options.log = [](const std::string& line) { fprintf(stderr, "sim: %s\n", line.c_str()); };
  }
  port->device =
      std::make_unique<devsim::Simulator>(port->pty.master, std::move(state), std::move(options));
  // A failed start is reported, but the port is still kept and its path returned.
  if (!port->device->Start(&error)) {
    ADD_FAILURE() << error;
  }
  ports.push_back(std::move(port));
  return ports.back()->pty.slavePath;
}

std::string UpdaterRig::SilentPort() {
  auto port = std::make_unique<SimulatedPort>();
  std::string error;
  if (!devsim::OpenPtyPair(port->pty, &error)) {
    ADD_FAILURE() << error;
  }
  const std::string path = port->pty.slavePath;
  // No simulator: whatever is written there stays unanswered.
  silent.push_back(std::move(port));
  return path;
}

void UpdaterRig::MakeUpdater(int baud, const std::string& com1, const std::string& com2) {
  su::PortPaths paths;
  paths.com1 = com1;
  paths.com2 = com2;
  updater = std::make_unique<su::Updater>(view, baud, paths);
  updater->SetFolder(folder.path());
}

void UpdaterRig::Detect(int baud, devsim::DeviceState state, devsim::SimulatorOptions options) {
  const std::string com1 = StartDevice(std::move(state), std::move(options));
  MakeUpdater(baud, com1, MissingPort());
  updater->FormLoad();
  updater->Main();
  ASSERT_TRUE(updater->PortOpen()) << updater->Line(2);
  ASSERT_FALSE(view.quit);
}

}  // namespace su_test
