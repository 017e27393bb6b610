// Reading the firmware images into the page image and sending them: the logic image, which every
// type with a logic file sends the same way, and one loader for each way a processor image goes
// to the device, the device table choosing which.
#pragma once

#include <optional>

#include "device_tables.h"
#include "job_context.h"
#include "transfers.h"

namespace su {

// The logic file of the device's type, its loading shown on lines 1 to 3; the highest block index
// of the image, or nothing when the file is missing or has the wrong length.
std::optional<int> LoadLogicFiles(JobContext& job);
// The loaded logic image page by page, shown on lines 4 and 5.
Transfer UploadLogicFiles(JobContext& job, int blockCount);

class ProcessorLoader {
 public:
  virtual ~ProcessorLoader() = default;
  // The processor file of the device's type, its loading shown on lines 8 to 10; the highest
  // index the upload counts to, or nothing when the file is missing or damaged.
  virtual std::optional<int> Load(JobContext& job) const = 0;
  // The loaded image, shown on lines 11 and 12.
  virtual Transfer Upload(JobContext& job, int blockCount) const = 0;
};

// The loader of a kind; nothing for a type without a processor step.
const ProcessorLoader* LoaderFor(ProcLoader kind);

}  // namespace su
