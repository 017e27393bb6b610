#include "loaders.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <system_error>
#include <vector>

namespace su {
namespace {

constexpr std::uint8_t kCarriageReturn = 0x0D;
constexpr std::uint8_t kLogicPage = 0x10;
constexpr std::uint8_t kProcBlock = 0x20;
constexpr std::uint8_t kLoaderConnect = 0x20;
constexpr std::uint8_t kLoaderErase = 0x21;
constexpr std::uint8_t kLoaderWrite = 0x24;

std::string FileVersionText(const std::string& name, const std::string& version, char variant) {
  std::string text = "        File Version " + name + ": V";
  if (version.size() == 3) {
    text += version.substr(0, 1) + "." + version.substr(1, 2) + ".";
  }
  text += variant;
  return text;
}

// The progress of reading a block image on its line; the highest block index.
int ShowBlocksRead(StatusLines& lines, std::size_t length, int progressLine) {
  const int blockCount = static_cast<int>(length / kBlockSize);
  for (int b = 0; b <= blockCount; ++b) {
    lines.Set(progressLine,
              "        Reading Block: " + std::to_string(b) + " of " + std::to_string(blockCount));
    lines.Repaint();
  }
  lines.Append(progressLine, " ... done.");
  return blockCount;
}

std::string UploadProgress(int done, int total, int errors) {
  return "        Upload Block: " + std::to_string(done) + " of " + std::to_string(total) +
         "  CRC Error: " + std::to_string(errors);
}

// The file-version line of the processor file of the device's type, then the file's length;
// nothing when the type has no such file or it cannot be read.
std::optional<std::size_t> ReadProcImage(JobContext& job) {
  const int type = job.device.typeCode;
  job.lines.Set(8, " Load Processor and HI Files ...");
  job.lines.Repaint();
  const auto rule = FileRuleOf(type, job.types);
  if (!rule || rule->procCode == nullptr) {
    return std::nullopt;
  }
  job.lines.Set(
      9, FileVersionText(rule->name, ProcVersionText(type, job.types), job.device.hwVariant));
  return job.image.Read(job.folder / ProcFileName(*rule, job.device.hwVariant, type, job.types));
}

// Blocks of 256 bytes with their sums, the highest first. Block 0 is blanked before anything else
// goes and written last, so that a cut upload leaves a device that does not start a half-written
// image.
class BlockLoader : public ProcessorLoader {
 public:
  std::optional<int> Load(JobContext& job) const override {
    const auto length = ReadProcImage(job);
    if (!length || *length == 0) {
      return std::nullopt;
    }
    return ShowBlocksRead(job.lines, *length, 10);
  }

  Transfer Upload(JobContext& job, int blockCount) const override {
    job.lines.Set(11, " Upload Processor and HI Files ...");
    Transfer transfer;
    std::array<std::uint8_t, kBlockSize> blank;
    blank.fill(0xFF);
    for (int b = blockCount + 1; b >= 0; --b) {
      const bool isBlank = b == blockCount + 1;
      const int number = isBlank ? 0 : b;
      // The processor flash takes its block number low byte first.
      const Answer answer = SendBlock(
          job.link, kProcBlock, static_cast<std::uint8_t>(number & 0xFF),
          static_cast<std::uint8_t>(number >> 8),
          isBlank ? std::span<const std::uint8_t, kBlockSize>(blank) : job.image.Block(number));
      if (!transfer.Count(answer)) {
        return transfer;
      }
      job.lines.Set(12, UploadProgress(blockCount + 1 - b, blockCount + 1, transfer.errors));
      job.lines.Repaint();
    }
    job.lines.Append(12, " ... done.");
    return transfer;
  }
};

// Byte by byte at 16-bit word addresses, each byte echoed, after the loader has been connected,
// erased and connected again.
class WordLoader : public ProcessorLoader {
 public:
  std::optional<int> Load(JobContext& job) const override {
    const auto length = ReadProcImage(job);
    // Word addresses are 16 bits wide: a longer image would wrap onto its own start.
    constexpr std::size_t kWordImageLimit = 2 * 65536;
    if (!length || *length == 0 || *length > kWordImageLimit) {
      return std::nullopt;
    }
    const int blockCount = static_cast<int>(*length) - 1;
    const std::string total = std::to_string(blockCount / 2);
    for (int i = 0; i <= blockCount; i += 2) {
      job.lines.Set(10, "        Reading Block: " + std::to_string(i / 2) + " of " + total);
      if (i % 512 == 0) {
        job.lines.Repaint();
      }
    }
    job.lines.Append(10, " ... done.");
    return blockCount;
  }

  Transfer Upload(JobContext& job, int blockCount) const override {
    job.lines.Set(11, " Upload Processor and HI Files ...");
    Transfer transfer;
    if (!Handshake(job, kLoaderConnect, "   Can't connect!") ||
        !Handshake(job, kLoaderErase, "   Can't erase!") ||
        !Handshake(job, kLoaderConnect, "   Can't reconnect!")) {
      transfer.answered = false;
      return transfer;
    }
    const int words = blockCount / 2;
    for (int w = 0; w <= words; ++w) {
      // Word address high byte first; each data byte is echoed before the next goes.
      const std::uint8_t head[3] = {kLoaderWrite, static_cast<std::uint8_t>(w >> 8),
                                    static_cast<std::uint8_t>(w & 0xFF)};
      job.link.Send(head);
      for (int half = 0; half < 2; ++half) {
        const std::uint8_t byte = job.image.At(static_cast<std::size_t>(2 * w + half));
        if (!transfer.Count(SendEchoed(job.link, byte))) {
          return transfer;
        }
      }
      job.lines.Set(12, UploadProgress(w, words, transfer.errors));
    }
    job.lines.Append(12, " ... done.");
    return transfer;
  }

 private:
  // A command the loader answers with a carriage return; the refusal on line 12 when it does not.
  static bool Handshake(JobContext& job, std::uint8_t command, const char* refusal) {
    job.link.SendByte(command);
    if (job.link.ReadByteWithin(1.0) != kCarriageReturn) {
      job.lines.Set(12, refusal);
      return false;
    }
    job.link.Pause(0.1);
    return true;
  }
};

// The console's loader: the first "*.bin" of the folder, a flash erase of about ten seconds, then
// blocks with a one-byte index; the device answers each with its failed-byte count and its sum.
class ConsoleLoader : public ProcessorLoader {
 public:
  std::optional<int> Load(JobContext& job) const override {
    job.lines.Set(8, " Load Processor and DSP Files ...");
    job.lines.Repaint();
    const auto file = FirstBinFile(job.folder);
    const auto rule = FileRuleOf(job.device.typeCode, job.types);
    if (!file || !rule) {
      return std::nullopt;
    }
    job.lines.Set(
        9, "        File Version " + std::string(rule->name) + ": " + file->filename().string());
    const auto length = job.image.Read(*file);
    // The block index goes out as one byte.
    constexpr std::size_t kConsoleImageLimit = 256 * kBlockSize - 1;
    if (!length || *length == 0 || *length > kConsoleImageLimit) {
      return std::nullopt;
    }
    return ShowBlocksRead(job.lines, *length, 10);
  }

  Transfer Upload(JobContext& job, int blockCount) const override {
    job.lines.Set(11, " Upload Processor and DSP Files ...");
    Transfer transfer;
    transfer.answered = Erase(job);
    if (!transfer.answered) {
      return transfer;
    }
    long failedBytes = 0;
    for (int b = 0; b <= blockCount; ++b) {
      const std::uint8_t head[3] = {kLoaderWrite, 0x00, static_cast<std::uint8_t>(b)};
      job.link.Send(head);
      job.link.Send(job.image.Block(b));
      std::array<std::uint8_t, 3> reply{};
      if (!job.link.ReadAnswer(reply)) {
        transfer.answered = false;
        return transfer;
      }
      failedBytes += reply[0];
      if ((reply[1] << 8 | reply[2]) != BlockSum(job.image.Block(b))) {
        ++transfer.errors;
      }
      job.lines.Set(12, UploadProgress(b, blockCount, transfer.errors) +
                            "  Byte Failure: " + std::to_string(failedBytes));
    }
    job.lines.Append(12, " ... done.");
    return transfer;
  }

 private:
  // The first "*.bin" by name, so that the choice does not depend on the file system's order.
  static std::optional<std::filesystem::path> FirstBinFile(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> candidates;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      std::string ext = entry.path().extension().string();
      std::transform(ext.begin(), ext.end(), ext.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (ext == ".bin" && entry.is_regular_file(ec)) {
        candidates.push_back(entry.path());
      }
    }
    if (candidates.empty()) {
      return std::nullopt;
    }
    return *std::min_element(candidates.begin(), candidates.end());
  }

  // The flash erase; the device says nothing while it runs. False when it did not agree to it.
  static bool Erase(JobContext& job) {
    job.link.SendByte(kLoaderErase);
    const auto answer = job.link.ReadByteWithin(1.0);
    if (!answer) {
      return false;
    }
    if (*answer != kCarriageReturn) {
      job.lines.Set(12, "   Can't erase!");
      return false;
    }
    for (int k = 0; k <= 9; ++k) {
      job.lines.Set(12, "        Erase Flash: " + std::to_string(k) + " of 9");
      job.link.Pause(1.0);
    }
    return true;
  }
};

}  // namespace

std::optional<int> LoadLogicFiles(JobContext& job) {
  const int type = job.device.typeCode;
  job.lines.Set(1, LogicWithoutDsp(type, job.types) ? " Load Logic Files ..."
                                                    : " Load Logic and DSP Files ...");
  job.lines.Repaint();
  const auto rule = FileRuleOf(type, job.types);
  if (!rule || rule->logicCode == nullptr) {
    return std::nullopt;
  }
  const char variant = job.device.hwVariant;
  job.lines.Set(2, FileVersionText(rule->name, LogicVersionText(type, job.types), variant));
  const auto required = RequiredLogicLength(type, job.device.hardwareVersion, variant, job.types);
  const auto length = job.image.Read(job.folder / LogicFileName(*rule, variant, type, job.types));
  if (!required || !length || *length != *required) {
    return std::nullopt;
  }
  return ShowBlocksRead(job.lines, *length, 3);
}

Transfer UploadLogicFiles(JobContext& job, int blockCount) {
  job.lines.Set(4, LogicWithoutDsp(job.device.typeCode, job.types)
                       ? " Upload Logic Files ..."
                       : " Upload Logic and DSP Files ...");
  Transfer transfer;
  for (int b = 0; b <= blockCount; ++b) {
    // The logic PROM is addressed in 16-bit words, high byte first.
    const int page = 2 * b;
    if (!transfer.Count(SendBlock(job.link, kLogicPage, static_cast<std::uint8_t>(page >> 8),
                                  static_cast<std::uint8_t>(page & 0xFF), job.image.Block(b)))) {
      return transfer;
    }
    job.lines.Set(5, UploadProgress(b, blockCount, transfer.errors));
    job.lines.Repaint();
  }
  job.lines.Append(5, " ... done.");
  return transfer;
}

const ProcessorLoader* LoaderFor(ProcLoader kind) {
  static const BlockLoader blocks;
  static const WordLoader words;
  static const ConsoleLoader console;
  switch (kind) {
    case ProcLoader::kBlocks:
      return &blocks;
    case ProcLoader::kWords:
      return &words;
    case ProcLoader::kConsole:
      return &console;
    case ProcLoader::kNone:
      break;
  }
  return nullptr;
}

}  // namespace su
