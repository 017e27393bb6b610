// The journal's line reader on any bytes, as a journal another program or a power cut left them:
// it never crashes, never gives an entry the history would refuse, and every line it takes reads
// back as the same entry once written again.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "history/history_journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using veltr::fuzz::Require;
  const std::string line(reinterpret_cast<const char*>(data), size);
  const auto entry = veltr::history::ParseJournalLine(line);
  if (!entry) {
    return 0;
  }
  Require(veltr::history::JournalEntryProblem(*entry).empty(), "no entry the history would refuse");
  const std::string again = veltr::history::JournalLine(*entry);
  Require(again.find('\n') == std::string::npos, "an entry is one line");
  Require(again.size() <= veltr::history::kMaxJournalLineBytes, "an entry fits a line");
  const auto back = veltr::history::ParseJournalLine(again);
  Require(back && *back == *entry, "every line taken reads back the same");
  return 0;
}
