#include "history/history_journal.h"

// A build without the device history (see history_store_none.cpp) keeps no journal either: there
// is no history for its records to wait for.
namespace veltr::history {

bool AppendToJournal(const std::string& path, const std::vector<JournalEntry>&, std::string& error,
                     const JournalWait&) {
  error = "cannot write " + path + ": the device history is not available in this build";
  return false;
}

JournalClaim::~JournalClaim() = default;

JournalClaim::Result JournalClaim::Take(const std::string&, const JournalWait&) {
  return Result::None;
}

void JournalClaim::Remove() {}

void JournalClaim::Release() {}

}  // namespace veltr::history
