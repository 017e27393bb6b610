#include "history/history_journal.h"

#include <nlohmann/json.hpp>
#include <variant>

#include "history/job_columns.h"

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

// Every exported column of the job but its row's id, which the history gives.
json JobJson(const JobRecord& j) {
  json object = json::object();
  for (const JobColumn& column : kJobColumns) {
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

JobRecord JobOf(const json& o) {
  JobRecord j;
  for (const JobColumn& column : kJobColumns) {
    if (column.name == nullptr) {
      continue;
    }
    std::visit(Overloaded{[](std::monostate) {}, [](int64_t JobRecord::*) {},
                          [&](std::string JobRecord::*field) { j.*field = TextOf(o, column.name); },
                          [&](std::optional<int> JobRecord::*field) {
                            j.*field = OptionalOf(o, column.name);
                          },
                          [&](std::optional<bool> JobRecord::*field) {
                            const auto found = o.find(column.name);
                            if (found != o.end() && found->is_boolean()) {
                              j.*field = found->get<bool>();
                            }
                          }},
               column.member);
  }
  return j;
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

}  // namespace veltr::history
