#include "history/history_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

namespace veltr::history {
namespace {

using nlohmann::json;

json Optional(const std::optional<int>& value) {
  return value ? json(*value) : json(nullptr);
}

std::optional<int> OptionalOf(const json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_number_integer()) {
    return std::nullopt;
  }
  return found->get<int>();
}

std::string TextOf(const json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

json DeviceJson(const DeviceRecord& d) {
  return {{"type", d.type},
          {"serialNumber", d.serialNumber},
          {"hardwareVersion", Optional(d.hardwareVersion)},
          {"uploaderVersion", Optional(d.uploaderVersion)},
          {"logicVersion", Optional(d.logicVersion)},
          {"processorVersion", Optional(d.processorVersion)},
          {"userText1", d.userText1},
          {"userText2", d.userText2},
          {"port", d.port},
          {"portPath", d.portPath},
          {"usbNode", d.usbNode},
          {"ipAddress", d.ipAddress},
          {"lastSeen", d.lastSeen}};
}

DeviceRecord DeviceOf(const json& o) {
  DeviceRecord d;
  d.type = TextOf(o, "type");
  d.serialNumber = TextOf(o, "serialNumber");
  d.hardwareVersion = OptionalOf(o, "hardwareVersion");
  d.uploaderVersion = OptionalOf(o, "uploaderVersion");
  d.logicVersion = OptionalOf(o, "logicVersion");
  d.processorVersion = OptionalOf(o, "processorVersion");
  d.userText1 = TextOf(o, "userText1");
  d.userText2 = TextOf(o, "userText2");
  d.port = TextOf(o, "port");
  d.portPath = TextOf(o, "portPath");
  d.usbNode = TextOf(o, "usbNode");
  d.ipAddress = TextOf(o, "ipAddress");
  d.lastSeen = TextOf(o, "lastSeen");
  return d;
}

json JobJson(const JobRecord& j) {
  return {{"state", j.state},
          {"kind", j.kind},
          {"deviceType", j.deviceType},
          {"serialNumber", j.serialNumber},
          {"startedAt", j.startedAt},
          {"packageFolder", j.packageFolder},
          {"packageVersion", Optional(j.packageVersion)},
          {"logicBefore", Optional(j.logicBefore)},
          {"processorBefore", Optional(j.processorBefore)},
          {"uploaderBefore", Optional(j.uploaderBefore)},
          {"endedAt", j.endedAt},
          {"logicAfter", Optional(j.logicAfter)},
          {"processorAfter", Optional(j.processorAfter)},
          {"uploaderAfter", Optional(j.uploaderAfter)},
          {"resultCode", Optional(j.resultCode)},
          {"message", j.message},
          {"failingStep", j.failingStep},
          {"failingDetail", j.failingDetail},
          {"traceFile", j.traceFile}};
}

JobRecord JobOf(const json& o) {
  JobRecord j;
  j.state = TextOf(o, "state");
  j.kind = TextOf(o, "kind");
  j.deviceType = TextOf(o, "deviceType");
  j.serialNumber = TextOf(o, "serialNumber");
  j.startedAt = TextOf(o, "startedAt");
  j.packageFolder = TextOf(o, "packageFolder");
  j.packageVersion = OptionalOf(o, "packageVersion");
  j.logicBefore = OptionalOf(o, "logicBefore");
  j.processorBefore = OptionalOf(o, "processorBefore");
  j.uploaderBefore = OptionalOf(o, "uploaderBefore");
  j.endedAt = TextOf(o, "endedAt");
  j.logicAfter = OptionalOf(o, "logicAfter");
  j.processorAfter = OptionalOf(o, "processorAfter");
  j.uploaderAfter = OptionalOf(o, "uploaderAfter");
  j.resultCode = OptionalOf(o, "resultCode");
  j.message = TextOf(o, "message");
  j.failingStep = TextOf(o, "failingStep");
  j.failingDetail = TextOf(o, "failingDetail");
  j.traceFile = TextOf(o, "traceFile");
  return j;
}

std::string ErrnoText(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

// Opens the file and takes its lock. A claim may remove the file between another program's open
// and its lock: the file locked must still be the one the path names, else it is opened again.
int OpenLocked(const std::string& path, int flags, std::string& error) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    const int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) {
      error = ErrnoText("cannot open " + path, errno);
      return -1;
    }
    int locked = 0;
    do {
      locked = flock(fd, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    struct stat opened {};
    struct stat named {};
    if (locked == 0 && fstat(fd, &opened) == 0 && stat(path.c_str(), &named) == 0 &&
        opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
      return fd;
    }
    const int reason = errno;
    close(fd);
    if (locked != 0) {
      error = ErrnoText("cannot lock " + path, reason);
      return -1;
    }
  }
  error = "cannot lock " + path + ": it keeps being replaced";
  return -1;
}

}  // namespace

std::string HistoryJournalPath(const std::string& historyPath) {
  return historyPath + ".pending";
}

std::string JournalLine(const JournalEntry& entry) {
  json line;
  if (const auto* device = std::get_if<DeviceRecord>(&entry)) {
    line = {{"device", DeviceJson(*device)}};
  } else {
    const auto& job = std::get<JournalJob>(entry);
    line = {{"job", JobJson(job.job)}, {"writer", job.writer}};
  }
  return line.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<JournalEntry> ParseJournalLine(const std::string& line) {
  const json parsed = json::parse(line, nullptr, false);
  if (!parsed.is_object()) {
    return std::nullopt;
  }
  if (const auto device = parsed.find("device"); device != parsed.end() && device->is_object()) {
    return DeviceOf(*device);
  }
  const auto job = parsed.find("job");
  if (job == parsed.end() || !job->is_object()) {
    return std::nullopt;
  }
  JournalJob entry;
  entry.writer = TextOf(parsed, "writer");
  entry.job = JobOf(*job);
  if (entry.writer.empty() || entry.job.kind.empty() || entry.job.startedAt.empty()) {
    return std::nullopt;
  }
  return entry;
}

bool AppendToJournal(const std::string& path, const std::vector<JournalEntry>& entries,
                     std::string& error) {
  std::string text;
  for (const auto& entry : entries) {
    text += JournalLine(entry) + "\n";
  }
  const int fd = OpenLocked(path, O_RDWR | O_APPEND | O_CREAT, error);
  if (fd < 0) {
    return false;
  }
  // A line cut short by a crash must not run into the next one appended.
  struct stat file {};
  if (fstat(fd, &file) == 0 && file.st_size > 0) {
    char last = '\n';
    if (pread(fd, &last, 1, file.st_size - 1) == 1 && last != '\n') {
      text.insert(text.begin(), '\n');
    }
  }
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      error = ErrnoText("cannot write " + path, n < 0 ? errno : ENOSPC);
      close(fd);
      return false;
    }
    written += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) {
    error = ErrnoText("cannot write " + path, errno);
    close(fd);
    return false;
  }
  close(fd);
  return true;
}

JournalClaim::~JournalClaim() {
  Release();
}

bool JournalClaim::Take(const std::string& path) {
  Release();
  std::string error;
  if (access(path.c_str(), F_OK) != 0) {
    return false;
  }
  fd_ = OpenLocked(path, O_RDONLY, error);
  if (fd_ < 0) {
    return false;
  }
  path_ = path;
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    if (auto entry = ParseJournalLine(text.substr(start, end - start))) {
      entries_.push_back(std::move(*entry));
    }
    start = end + 1;
  }
  return true;
}

void JournalClaim::Remove() {
  if (fd_ >= 0) {
    unlink(path_.c_str());
  }
  Release();
}

void JournalClaim::Release() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  entries_.clear();
  path_.clear();
}

}  // namespace veltr::history
