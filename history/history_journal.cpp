/*
 * Writes and reads the pending journal beside a history file, one JSON object per line: {"device":
 * {...}} for a device, or {"job": {...}, "writer": ...} for a job. JournalLine serialises a record
 * through DeviceJson or JobJson. ParseJournalLine reads the fields through Fields, which turns
 * missing values into empty ones and flags wrong types, and rebuilds the record with DeviceOf or
 * JobOf. A parsed line is rejected unless JournalEntryProblem, built from Check, finds nothing
 * wrong. Job fields follow kJobColumns in both directions, so a column listed there is written and
 * read alike.
 */
#include "history/history_journal.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <variant>

#include "history/history_path.h"
#include "history/job_columns.h"

namespace veltr::history {
namespace {

using nlohmann::json;

// An empty optional is written as null, which Number reads back as nullopt.
json Optional(const std::optional<int>& value) {
  return value ? json(*value) : json(nullptr);
}

// The fields of one object of a line. A field that is missing (or null, for a number or a flag)
// reads as empty; one of the wrong type, or a number beyond an int, makes the line no entry.
class Fields {
 public:
  explicit Fields(const json& object) : object_(object) {}

  bool Bad() const { return bad_; }

  std::string Text(const char* name) {
    const auto found = object_.find(name);
    if (found == object_.end()) {
      return {};
    }
    if (!found->is_string()) {
      bad_ = true;
      return {};
    }
    return found->get<std::string>();
  }

  std::optional<int> Number(const char* name) {
    const auto found = object_.find(name);
    if (found == object_.end() || found->is_null()) {
      return std::nullopt;
    }
    // Unsigned values are compared with INT_MAX on their own, since reading a large unsigned as
    // int64_t could wrap. 3000000000 does not fit, and 2.5 is not an integer, so either one marks
    // the line bad. -5 fits here; its range is left to Check.
    const bool fits = found->is_number_unsigned()
                          ? found->get<uint64_t>() <= uint64_t{INT_MAX}
                          : found->is_number_integer() && found->get<int64_t>() >= INT_MIN &&
                                found->get<int64_t>() <= INT_MAX;
    if (!fits) {
      bad_ = true;
      return std::nullopt;
    }
    // Once the value is known to fit, reading it as int64_t and narrowing it to int leaves it
    // unchanged.
    return static_cast<int>(found->get<int64_t>());
  }

  std::optional<bool> Flag(const char* name) {
    const auto found = object_.find(name);
    if (found == object_.end() || found->is_null()) {
      return std::nullopt;
    }
    if (!found->is_boolean()) {
      bad_ = true;
      return std::nullopt;
    }
    return found->get<bool>();
  }

 private:
  // Only a reference is held, so a Fields must not outlive the json it reads; in ParseJournalLine
  // both live in the same scope.
  const json& object_;
  bool bad_ = false;
};

// firstSeen is not written, and DeviceOf leaves it empty on reading.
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

DeviceRecord DeviceOf(Fields& o) {
  DeviceRecord d;
  d.type = o.Text("type");
  d.serialNumber = o.Text("serialNumber");
  d.hardwareVersion = o.Number("hardwareVersion");
  d.uploaderVersion = o.Number("uploaderVersion");
  d.logicVersion = o.Number("logicVersion");
  d.processorVersion = o.Number("processorVersion");
  d.userText1 = o.Text("userText1");
  d.userText2 = o.Text("userText2");
  d.port = o.Text("port");
  d.portPath = o.Text("portPath");
  d.usbNode = o.Text("usbNode");
  d.ipAddress = o.Text("ipAddress");
  d.lastSeen = o.Text("lastSeen");
  return d;
}

// Every exported column of the job but its row's id, which the history gives.
json JobJson(const JobRecord& j) {
  json object = json::object();
  for (const JobColumn& column : kJobColumns) {
    // Int64 members, which hold the row's id, are left for the history to fill.
    if (column.name == nullptr || std::holds_alternative<int64_t JobRecord::*>(column.member)) {
      continue;
    }
    std::visit(Overloaded{[](std::monostate) {}, [](int64_t JobRecord::*) {},
                          [&](std::string JobRecord::*field) { object[column.name] = j.*field; },
                          [&](std::optional<int> JobRecord::*field) {
                            object[column.name] = Optional(j.*field);
                          },
                          [&](std::optional<bool> JobRecord::*field) {
                            object[column.name] = (j.*field) ? json(*(j.*field)) : json(nullptr);
                          }},
               column.member);
  }
  return object;
}

// Columns that are unnamed, monostate or int64_t keep their defaults. A missing field reads as
// empty or nullopt, and a mistyped one marks the Fields object bad.
JobRecord JobOf(Fields& o) {
  JobRecord j;
  for (const JobColumn& column : kJobColumns) {
    if (column.name == nullptr) {
      continue;
    }
    std::visit(
        Overloaded{[](std::monostate) {}, [](int64_t JobRecord::*) {},
                   [&](std::string JobRecord::*field) { j.*field = o.Text(column.name); },
                   [&](std::optional<int> JobRecord::*field) { j.*field = o.Number(column.name); },
                   [&](std::optional<bool> JobRecord::*field) { j.*field = o.Flag(column.name); }},
        column.member);
  }
  return j;
}

// What the history holds at most, field by field: paths as long as a system allows, the
// device's texts as long as the device keeps them.
constexpr size_t kTypeBytes = 32;
constexpr size_t kSerialNumberBytes = 64;
constexpr size_t kUserTextCharacters = 30;
constexpr size_t kPortBytes = 32;
constexpr size_t kPathBytes = 4096;
constexpr size_t kAddressBytes = 255;
constexpr size_t kWriterBytes = 256;
constexpr size_t kMessageBytes = 4096;
constexpr size_t kStepBytes = 256;
constexpr size_t kDetailBytes = 8192;
constexpr int kLargestWord = 65535;
constexpr int kLargestResult = 255;
// A time a little ahead of this machine's clock is still taken (a clock set back since).
constexpr auto kTimeAhead = std::chrono::hours(24);

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "é", which takes two
// bytes, counts as one character.
size_t Characters(const std::string& utf8) {
  size_t count = 0;
  for (char c : utf8) {
    count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  }
  return count;
}

// "YYYY-MM-DD HH:MM:SS" with every part in its range.
bool IsHistoryTime(const std::string& text) {
  // A '9' in the pattern needs a digit at that position, and every other position must match the
  // pattern exactly. The digit pairs sit at 5 (month), 8 (day), 11 (hour), 14 (minute) and 17
  // (second). Seconds may reach 60, and any month may have a day 31.
  static const std::string kPattern = "9999-99-99 99:99:99";
  if (text.size() != kPattern.size()) {
    return false;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kPattern[i] == '9' ? !digit : text[i] != kPattern[i]) {
      return false;
    }
  }
  // Reads the two digits that start at position at as one number.
  const auto part = [&](size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
  return part(5) >= 1 && part(5) <= 12 && part(8) >= 1 && part(8) <= 31 && part(11) <= 23 &&
         part(14) <= 59 && part(17) <= 60;
}

// Collects the first problem of a record, field by field.
class Check {
 public:
  // Each check does nothing once problem_ is set, so the message names the first failing field in
  // call order.
  Check& Text(const char* name, const std::string& text, size_t maxBytes) {
    if (problem_.empty() && text.size() > maxBytes) {
      problem_ = std::string(name) + " is longer than " + std::to_string(maxBytes) + " bytes";
    }
    return *this;
  }
  Check& Required(const char* name, const std::string& text) {
    if (problem_.empty() && text.empty()) {
      problem_ = std::string(name) + " is empty";
    }
    return *this;
  }
  Check& UserText(const char* name, const std::string& text) {
    if (problem_.empty() && Characters(text) > kUserTextCharacters) {
      problem_ = std::string(name) + " has " + std::to_string(Characters(text)) +
                 " characters; the device keeps at most " + std::to_string(kUserTextCharacters);
    }
    return *this;
  }
  Check& Number(const char* name, const std::optional<int>& value, int largest) {
    if (problem_.empty() && value && (*value < 0 || *value > largest)) {
      problem_ = std::string(name) + " is " + std::to_string(*value) + ", not 0 to " +
                 std::to_string(largest);
    }
    return *this;
  }
  Check& Time(const char* name, const std::string& time) {
    if (!problem_.empty()) {
      return *this;
    }
    if (!IsHistoryTime(time)) {
      problem_ = std::string(name) + " is not a time";
    } else if (time > HistoryTime(std::chrono::system_clock::now() + kTimeAhead)) {
      problem_ = std::string(name) + " lies ahead";
    }
    return *this;
  }
  Check& OneOf(const char* name, const std::string& text,
               std::initializer_list<const char*> allowed) {
    if (problem_.empty() && std::find(allowed.begin(), allowed.end(), text) == allowed.end()) {
      problem_ = std::string(name) + " is not one this program writes";
    }
    return *this;
  }
  std::string Problem() const { return problem_; }

 private:
  std::string problem_;
};

// Type is the only required text; an empty serial number passes. lastSeen must be a valid time
// that does not lie ahead.
std::string DeviceProblem(const DeviceRecord& d) {
  return Check()
      .Required("type", d.type)
      .Text("type", d.type, kTypeBytes)
      .Text("serialNumber", d.serialNumber, kSerialNumberBytes)
      .Number("hardwareVersion", d.hardwareVersion, kLargestWord)
      .Number("uploaderVersion", d.uploaderVersion, kLargestWord)
      .Number("logicVersion", d.logicVersion, kLargestWord)
      .Number("processorVersion", d.processorVersion, kLargestWord)
      .UserText("userText1", d.userText1)
      .UserText("userText2", d.userText2)
      .Text("port", d.port, kPortBytes)
      .Text("portPath", d.portPath, kPathBytes)
      .Text("usbNode", d.usbNode, kPathBytes)
      .Text("ipAddress", d.ipAddress, kAddressBytes)
      .Time("lastSeen", d.lastSeen)
      .Problem();
}

// The writer is required, and kind and state must be among the values listed here.
std::string JobProblem(const JournalJob& kept) {
  const JobRecord& j = kept.job;
  Check check;
  check.Required("writer", kept.writer)
      .Text("writer", kept.writer, kWriterBytes)
      .OneOf("kind", j.kind, {"connect", "upgrade", "user-text", "erase-settings", "boot"})
      .OneOf("state", j.state, {kJobRunning, kJobEnded})
      .Text("deviceType", j.deviceType, kTypeBytes)
      .Text("serialNumber", j.serialNumber, kSerialNumberBytes)
      .Time("startedAt", j.startedAt)
      .Text("packageFolder", j.packageFolder, kPathBytes)
      .Number("packageVersion", j.packageVersion, kLargestWord)
      .Number("logicBefore", j.logicBefore, kLargestWord)
      .Number("processorBefore", j.processorBefore, kLargestWord)
      .Number("uploaderBefore", j.uploaderBefore, kLargestWord)
      .Number("logicAfter", j.logicAfter, kLargestWord)
      .Number("processorAfter", j.processorAfter, kLargestWord)
      .Number("uploaderAfter", j.uploaderAfter, kLargestWord)
      .Number("resultCode", j.resultCode, kLargestResult)
      .Text("message", j.message, kMessageBytes)
      .Text("failingStep", j.failingStep, kStepBytes)
      .Text("failingDetail", j.failingDetail, kDetailBytes)
      .Text("traceFile", j.traceFile, kPathBytes);
  // A running job has not ended; an ended one says when.
  if (j.state == kJobEnded) {
    check.Time("endedAt", j.endedAt);
  } else {
    // A maximum of 0 bytes means a running job must have an empty endedAt.
    check.Text("endedAt", j.endedAt, 0);
  }
  return check.Problem();
}
}  // namespace

std::string JournalEntryProblem(const JournalEntry& entry) {
  if (const auto* device = std::get_if<DeviceRecord>(&entry)) {
    return DeviceProblem(*device);
  }
  return JobProblem(std::get<JournalJob>(entry));
}

// "history.db" gives "history.db.pending".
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
  // Writes compact JSON without ASCII escaping. Invalid UTF-8 in a text is replaced instead of
  // raising an error, so a device text with broken bytes still yields a line.
  return line.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<JournalEntry> ParseJournalLine(const std::string& line) {
  // The length is checked before parsing, so an oversized line is never parsed.
  if (line.size() > kMaxJournalLineBytes) {
    return std::nullopt;
  }
  // With exceptions off, malformed text parses to a discarded value, which is not an object and so
  // is rejected.
  const json parsed = json::parse(line, nullptr, false);
  if (!parsed.is_object()) {
    return std::nullopt;
  }
  std::optional<JournalEntry> entry;
  bool bad = false;
  // When a line has both keys, "device" wins. A line with neither key leaves entry empty and gives
  // nullopt.
  if (const auto device = parsed.find("device"); device != parsed.end() && device->is_object()) {
    Fields fields(*device);
    entry = DeviceOf(fields);
    bad = fields.Bad();
  } else if (const auto job = parsed.find("job"); job != parsed.end() && job->is_object()) {
    Fields fields(*job);
    Fields top(parsed);
    // The writer comes from the top-level object, and its type errors count as much as the job's.
    entry = JournalJob{top.Text("writer"), JobOf(fields)};
    bad = fields.Bad() || top.Bad();
  }
  // A line is dropped whole when any field has the wrong type, does not fit an int, or fails the
  // range and form checks.
  if (!entry || bad || !JournalEntryProblem(*entry).empty()) {
    return std::nullopt;
  }
  return entry;
}

}  // namespace veltr::history
