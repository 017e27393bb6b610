#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "history/history_records.h"

namespace veltr::history {

// The job's columns, once: the table's schema, the rows read back, the writes at a job's start
// and end, the exports and the journal all come from this table, in its order.

// Which write sets a column (a mask).
enum JobColumnWrite : unsigned {
  kWrittenByHistory = 0,    // the history's own, or read from the device's row
  kWrittenAtStart = 1,      // StartJob
  kWrittenAtEnd = 2,        // FinishJob
  kKeptWhenEmptyAtEnd = 4,  // FinishJob, unless the end has nothing for it
};

// The record's field a column holds; monostate: none (the history's own bookkeeping).
using JobMember = std::variant<std::monostate, int64_t JobRecord::*, std::string JobRecord::*,
                               std::optional<int> JobRecord::*, std::optional<bool> JobRecord::*>;

// One visitor of a JobMember out of lambdas.
template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

struct JobColumn {
  const char* name;     // in the exports and the journal; nullptr: not exported
  JobMember member;     // the field of JobRecord
  const char* column;   // in the table jobs; nullptr: the device's, read through the join
  const char* sqlType;  // its type and constraints
  int since;            // the schema version that added it
  const char* read;     // how a row is read: jobs as j, LEFT JOIN devices as d
  unsigned written;     // JobColumnWrite
};

inline constexpr std::array kJobColumns = {
    JobColumn{"id", &JobRecord::id, "id", "INTEGER PRIMARY KEY", 1, "j.id", kWrittenByHistory},
    JobColumn{
        nullptr, {}, "device_id", "INTEGER REFERENCES devices (id)", 1, nullptr, kWrittenByHistory},
    JobColumn{"kind", &JobRecord::kind, "kind", "TEXT NOT NULL", 1, "j.kind", kWrittenAtStart},
    JobColumn{"state", &JobRecord::state, "state", "TEXT NOT NULL", 1, "j.state",
              kWrittenAtStart | kWrittenAtEnd},
    JobColumn{"deviceType", &JobRecord::deviceType, nullptr, nullptr, 1, "IFNULL(d.type, '')",
              kWrittenByHistory},
    JobColumn{"serialNumber", &JobRecord::serialNumber, nullptr, nullptr, 1,
              "IFNULL(d.serial_number, '')", kWrittenByHistory},
    JobColumn{"startedAt", &JobRecord::startedAt, "started_at", "TEXT NOT NULL", 1, "j.started_at",
              kWrittenAtStart},
    JobColumn{"endedAt", &JobRecord::endedAt, "ended_at", "TEXT NOT NULL DEFAULT ''", 1,
              "j.ended_at", kWrittenAtEnd},
    JobColumn{"packageFolder", &JobRecord::packageFolder, "package_folder",
              "TEXT NOT NULL DEFAULT ''", 1, "j.package_folder", kWrittenAtStart},
    JobColumn{"packageVersion", &JobRecord::packageVersion, "package_version", "INTEGER", 1,
              "j.package_version", kWrittenAtStart},
    JobColumn{"logicBefore", &JobRecord::logicBefore, "logic_before", "INTEGER", 1,
              "j.logic_before", kWrittenAtStart},
    JobColumn{"processorBefore", &JobRecord::processorBefore, "processor_before", "INTEGER", 1,
              "j.processor_before", kWrittenAtStart},
    JobColumn{"uploaderBefore", &JobRecord::uploaderBefore, "uploader_before", "INTEGER", 1,
              "j.uploader_before", kWrittenAtStart},
    JobColumn{"logicAfter", &JobRecord::logicAfter, "logic_after", "INTEGER", 1, "j.logic_after",
              kWrittenAtEnd},
    JobColumn{"processorAfter", &JobRecord::processorAfter, "processor_after", "INTEGER", 1,
              "j.processor_after", kWrittenAtEnd},
    JobColumn{"uploaderAfter", &JobRecord::uploaderAfter, "uploader_after", "INTEGER", 1,
              "j.uploader_after", kWrittenAtEnd},
    JobColumn{"resultCode", &JobRecord::resultCode, "result_code", "INTEGER", 1, "j.result_code",
              kWrittenAtEnd},
    JobColumn{"message", &JobRecord::message, "message", "TEXT NOT NULL DEFAULT ''", 1, "j.message",
              kWrittenAtEnd},
    JobColumn{"failingStep", &JobRecord::failingStep, "failing_step", "TEXT NOT NULL DEFAULT ''", 2,
              "j.failing_step", kWrittenAtEnd},
    JobColumn{"failingDetail", &JobRecord::failingDetail, "failing_detail",
              "TEXT NOT NULL DEFAULT ''", 2, "j.failing_detail", kWrittenAtEnd},
    JobColumn{"traceFile", &JobRecord::traceFile, "trace_file", "TEXT NOT NULL DEFAULT ''", 2,
              "j.trace_file", kWrittenAtStart | kKeptWhenEmptyAtEnd},
    JobColumn{"cameBack", &JobRecord::cameBack, "came_back", "INTEGER", 3, "j.came_back",
              kKeptWhenEmptyAtEnd},
    JobColumn{nullptr, {}, "writer", "TEXT NOT NULL DEFAULT ''", 1, nullptr, kWrittenByHistory},
    JobColumn{nullptr, {}, "reported", "INTEGER NOT NULL DEFAULT 0", 2, nullptr, kWrittenByHistory},
    // What the shared history has of the job (history_outbox.h).
    JobColumn{
        nullptr, {}, "shared_state", "TEXT NOT NULL DEFAULT ''", 4, nullptr, kWrittenByHistory},
    JobColumn{nullptr,
              {},
              "shared_came_back",
              "INTEGER NOT NULL DEFAULT 0",
              4,
              nullptr,
              kWrittenByHistory},
};

}  // namespace veltr::history
