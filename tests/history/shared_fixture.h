#pragma once

// What the shared history's tests share: one PostgreSQL server for the whole test program (a
// test environment starts it once and stops it at the end), the technicians anna and ben, and
// the shared history's database, emptied before each test.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "history/history_outbox.h"
#include "history/history_store.h"
#include "history/shared_history.h"
#include "history_fixture.h"
#include "support/pg_server.h"

namespace veltr::history {

inline constexpr const char* kDatabase = "veltrano";
// The technicians' passwords: never to be seen in any output, file or row.
inline constexpr const char* kAnnaPassword = "anna-Pw-7781-secret";
inline constexpr const char* kBenPassword = "ben-Pw-2290-secret";

test::PgServer& Server();

// The shared history's database, empty at the start of each test.
class SharedDatabase {
 public:
  void EmptyDatabase();

  // This test's database over the socket, as a role.
  SharedServer As(const std::string& role) const;
  std::string Conninfo(const std::string& role) const { return Server().OnSocket(database_, role); }
  // The first column of each row, as the superuser.
  std::vector<std::string> Rows(const std::string& sql) const {
    return Server().Rows(database_, sql);
  }
  int64_t Count(const std::string& table) const;
  void Sql(const std::string& sql) const;
  std::vector<SharedDevice> SharedDevices(const std::string& role = "anna",
                                          const SharedFilter& filter = {}) const;
  // The rows of a history file not sent yet.
  static std::optional<int64_t> Unsent(const std::string& history);

  std::string database_;
};

class SharedHistoryTest : public HistoryTest, public SharedDatabase {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    EmptyDatabase();
  }

  SyncReport Sync(const std::string& history, const std::string& role,
                  SyncOptions options = {}) const {
    return SyncSharedHistory(history, As(role), options);
  }

  // A history file of a laptop with the given records (each job's start, and its end when the
  // job is ended).
  std::string LaptopHistory(const std::string& name, const std::vector<DeviceRecord>& devices,
                            const std::vector<JobRecord>& jobs) const;
  static JobRecord Upgrade(const std::string& serial, const std::string& startedAt, int logicAfter,
                           int resultCode);

 public:
  using HistoryTest::PathOf;
};

}  // namespace veltr::history
