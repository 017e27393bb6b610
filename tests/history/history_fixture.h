#pragma once

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "history/history_records.h"
#include "history/history_store.h"
#include "package/temp_folder.h"

namespace veltr::history {

// A fresh folder per test and records with every field set.
class HistoryTest : public TempFolderTest {
 protected:
  static DeviceRecord SampleDevice(const std::string& serialNumber = "B-07-1234") {
    DeviceRecord device;
    device.type = "KL1A";
    device.serialNumber = serialNumber;
    device.hardwareVersion = 101;
    device.uploaderVersion = 110;
    device.logicVersion = 209;
    device.processorVersion = 208;
    device.userText1 = "Stage left";
    device.userText2 = "Rack 3";
    device.port = "COM1";
    device.portPath = "/dev/ttyUSB0";
    device.lastSeen = "2026-12-01 09:00:00";
    return device;
  }

  static JobRecord SampleStart(const std::string& serialNumber = "B-07-1234") {
    JobRecord job;
    job.kind = "upgrade";
    job.deviceType = "KL1A";
    job.serialNumber = serialNumber;
    job.startedAt = "2026-12-01 09:00:05";
    job.packageFolder = "/srv/packages/2.11";
    job.packageVersion = 211;
    job.logicBefore = 209;
    job.processorBefore = 208;
    job.uploaderBefore = 110;
    job.traceFile = "/tmp/trace.txt";
    return job;
  }

  // The start with its end fields set, as a finished job reads back.
  static JobRecord SampleEnd(JobRecord job) {
    job.state = kJobEnded;
    job.endedAt = "2026-12-01 09:04:40";
    job.logicAfter = 211;
    job.processorAfter = 210;
    job.uploaderAfter = 110;
    job.resultCode = 7;
    job.message = "Firmware upgrade failed: CRC.\nThe device keeps the firmware it had.";
    job.failingStep = "logic";
    job.failingDetail = "block 12 of 40";
    return job;
  }

  static std::string Bytes(const std::string& path) {
    if (std::filesystem::is_directory(path)) {
      return "(a folder)";
    }
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // A history with one device and one finished job, closed (its log folded into the file).
  std::string MakeHistory(const std::string& name) {
    const std::string path = PathOf(name);
    HistoryStore store;
    EXPECT_TRUE(store.Open(path)) << store.Warning();
    EXPECT_TRUE(store.RecordDevice(SampleDevice()));
    const auto id = store.StartJob(SampleStart());
    EXPECT_TRUE(id.has_value());
    EXPECT_TRUE(store.FinishJob(*id, SampleEnd(SampleStart())));
    return path;
  }
};

// Runs body in a child process and gives its wait status; the child ends with _exit(0) unless
// body ends it otherwise.
inline int InChild(const std::function<void()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// A tmpfs of its own on a folder of the test, for a read-only or full file system; unmounted
// when it goes. Needs root: Mounted() says whether it worked.
class ScratchMount {
 public:
  ScratchMount(const std::string& folder, const std::string& options) : folder_(folder) {
    mounted_ = mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~ScratchMount() {
    if (mounted_) {
      umount2(folder_.c_str(), MNT_DETACH);
    }
  }
  ScratchMount(const ScratchMount&) = delete;
  ScratchMount& operator=(const ScratchMount&) = delete;

  bool Mounted() const { return mounted_; }
  bool MakeReadOnly() {
    return mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  std::string folder_;
  bool mounted_ = false;
};

}  // namespace veltr::history
