#include "history/history_store.h"

// A build without SQLite (the Windows build: the distribution has none for that system) keeps
// no device history. The store opens nothing and says why; a writer on it turns history off for
// the run with that warning, as it would for a file it cannot write.
namespace veltr::history {

namespace {
constexpr const char* kNotAvailable = "the device history is not available in this build";
}

SqliteDb::~SqliteDb() = default;
SqliteDb::SqliteDb(SqliteDb&& other) noexcept : db_(other.db_) {
  other.db_ = nullptr;
}
SqliteDb& SqliteDb::operator=(SqliteDb&& other) noexcept {
  db_ = other.db_;
  other.db_ = nullptr;
  return *this;
}
void SqliteDb::Close() {}

bool HistoryStore::Open(const std::string& path, const HistoryOpenOptions&) {
  path_ = path;
  return Fail(HistoryProblem::CannotWrite, kNotAvailable);
}

void HistoryStore::Close() {}

bool HistoryStore::Fail(HistoryProblem problem, const std::string& reason) {
  problem_ = problem;
  reason_ = reason;
  warning_ = reason;
  return false;
}

bool HistoryStore::Begin() {
  return false;
}
bool HistoryStore::Commit() {
  return false;
}
void HistoryStore::Rollback() {}
bool HistoryStore::RecordDevice(const DeviceRecord&, bool) {
  return false;
}
std::optional<int64_t> HistoryStore::StartJob(const JobRecord&, const std::string&) {
  return std::nullopt;
}
bool HistoryStore::FinishJob(int64_t, const JobRecord&, bool) {
  return false;
}
bool HistoryStore::SetCameBack(int64_t, std::optional<bool>) {
  return false;
}
bool HistoryStore::FindJob(const std::string&, const std::string&, std::optional<int64_t>& id) {
  id.reset();
  return false;
}
bool HistoryStore::WriteJournal(const std::vector<JournalEntry>&) {
  return false;
}
std::vector<DeviceSummary> HistoryStore::Devices(const HistoryFilter&) {
  return {};
}
std::vector<JobRecord> HistoryStore::Jobs(const HistoryFilter&) {
  return {};
}
std::vector<JobRecord> HistoryStore::TakeInterrupted() {
  return {};
}
int HistoryStore::SchemaVersion() {
  return 0;
}

}  // namespace veltr::history
