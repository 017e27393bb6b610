#include "engine/uploads.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "base/file_path.h"
#include "base/file_status.h"
#include "engine/device_info.h"
#include "engine/job_context.h"
#include "engine/page_lines.h"
#include "package/page_file.h"
#include "package/text_file.h"
#include "protocol/commands.h"

namespace veltr {
namespace {

constexpr uint32_t kProgressPage = 1;
// Where the search reports the upgrade code upload.
constexpr uint32_t kUpgradeCodePage = 0;
constexpr uint32_t kUpgradeCodeLine = 1;
constexpr uint32_t kImagePageSize = 256;

// The first page the processor upload writes, replaced by the real page 0 at the very end. A
// device that runs the upgrade code expects the start of its boot vector in it.
void FillPlaceholderPage(const IVeltrPort& port, uint8_t (&page)[kImagePageSize]) {
  for (auto& byte : page) {
    byte = 0xFF;
  }
  if (NeedsUpgradeCodeFirst(port.GetPortId())) {
    static constexpr uint8_t kBootVector[12] = {0x18, 0x5C, 0xE0, 0x6B, 0x80, 0x00,
                                                0xEA, 0x1B, 0x80, 0x03, 0x16, 0x9F};
    for (size_t i = 0; i < sizeof kBootVector; ++i) {
      page[i] = kBootVector[i];
    }
  }
}

CVeltrPageLines ProgressLines(const JobContext& job) {
  return CVeltrPageLines(job.display, kProgressPage);
}

void ShowBlock(CVeltrPageLines& lines, uint32_t line, UploadStep step, uint32_t block,
               uint32_t blocks) {
  char text[64];
  std::snprintf(text, sizeof text, "   Uploading %u block of %u ...", block, blocks);
  lines.SetProgress(line, text, {step, block, blocks});
}

// The package version of the connected type: low 16 bits, 0 for an unknown type.
uint32_t PackageVersion(const JobContext& job) {
  return static_cast<uint32_t>(job.package.VersionOf(job.device.type)) & 0xFFFF;
}

std::string FileVersionLine(const JobContext& job) {
  const auto digit = GetRevisionDigit(job.device.type, job.device.Hardware());
  return std::string("   File Version ") + GetShortName(job.device.type) + ": V" +
         FormatVersion(PackageVersion(job)) + "." + digit.value_or("(null)");
}

std::string PackageFolderText(const JobContext& job) {
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::absolute(
      FileSystemPath(job.packageFolder.empty() ? "." : job.packageFolder), error);
  return PathText(folder.lexically_normal());
}

// Why an image or the upgrade code could not be used, naming the file and the folder it was
// looked for in: "pk1a1211.sop: no such file in /home/tech/fw/kl1a-2.11". The reason is the one
// the loader gave ("permission denied", "page 3 of 56: the file ended early"); a damaged file is
// told by its length.
std::string FileDetail(const JobContext& job, const std::string& name, ResultCode loaded,
                       const FileStatus& status, uint64_t length, uint64_t maxLength) {
  if (name.empty()) {
    return "the package names no file for this device and hardware";
  }
  FileStatus reason = status;
  if (loaded == DamagedFile) {
    reason = FileStatus::SystemError(
        length > maxLength ? std::to_string(length) + " bytes, more than the device takes (" +
                                 std::to_string(maxLength) + ")"
                           : "wrong length or sum (" + std::to_string(length) + " bytes)");
  } else if (reason.Text().empty()) {
    reason = FileStatus::SystemError("cannot be read");
  }
  return reason.In(name).Text() + " in " + PackageFolderText(job);
}

// A package file opened as the run may read it. A link that leads out of the package folder is
// followed only when the run says so: whoever may write the folder could point it at any file
// the running user may read (for root, every file), and the upgrade would write that file into
// the device. Otherwise the file is opened where it lies, never through a link swapped in since
// it was looked at.
FileStatus OpenPackageFile(const JobContext& job, const std::string& name,
                           CVeltrRegularFile& file) {
  if (name.empty()) {
    return FileStatus::Missing(ENOENT);
  }
  const std::string path = job.PackagePath(name);
  if (job.followLinks) {
    return file.Open(path);
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path named = FileSystemPath(path);
  if (!fs::is_symlink(fs::symlink_status(named, ec))) {
    return file.OpenUnlinked(path);
  }
  const fs::path target = fs::canonical(named, ec);
  if (ec) {
    return FileStatus::FromErrno(ec.value());  // a link that leads nowhere
  }
  const fs::path folder =
      fs::canonical(FileSystemPath(job.packageFolder.empty() ? "." : job.packageFolder), ec);
  const auto parts = std::mismatch(folder.begin(), folder.end(), target.begin(), target.end());
  if (ec || parts.first != folder.end()) {
    return FileStatus::SystemError("a link to " + PathText(target) +
                                   ", outside the package folder");
  }
  return file.OpenUnlinked(PathText(target));
}

// The image under name, opened as above and read whole.
FileStatus LoadPackageFile(const JobContext& job, const std::string& name, CVeltrPageFile& image,
                           uint64_t maxLength) {
  CVeltrRegularFile file;
  if (FileStatus opened = OpenPackageFile(job, name, file); !opened) {
    return opened;
  }
  return image.Load(file, maxLength);
}

// What a load's status makes of the file: too long is a damaged file, any other failure a
// missing one.
ResultCode LoadResult(const FileStatus& status) {
  if (status) {
    return Ok;
  }
  return status.GetKind() == FileStatus::Kind::TooLong ? DamagedFile : FailedLoadFile;
}

// A page that did not go through: which one, and the port's reason when the port failed
// ("page 37 of 1009: /dev/ttyUSB0 is gone (EIO)"), else what the device's answer was.
Outcome PageFailure(const JobContext& job, const char* step, uint32_t block, uint32_t blocks,
                    ResultCode result) {
  const std::string reason = job.port.LastError().Text();
  const bool portFailed =
      (result == NoResponse || result == CommunicationFailed) && !reason.empty();
  return Outcome::Failure(result, step,
                          "page " + std::to_string(block) + " of " + std::to_string(blocks) + ": " +
                              (portFailed ? reason : std::string(ResultText(result))));
}

// A command outside the pages that failed, with the port's reason when it has one.
Outcome CommandFailure(const JobContext& job, const char* step, ResultCode result) {
  const std::string reason = job.port.LastError().Text();
  const bool portFailed =
      (result == NoResponse || result == CommunicationFailed) && !reason.empty();
  return Outcome::Failure(
      result, step,
      std::string(step) + ": " + (portFailed ? reason : std::string(ResultText(result))));
}

}  // namespace

// The upgrade code goes in while the search line says " Uploading upgrade code ..."; its blocks
// are counted on that line without changing its text.
namespace {

// The upgrade code of a device type for a port, read whole into image: a code longer than the
// page index can reach is refused before its first page goes out.
Outcome LoadUpgradeCode(const JobContext& job, DeviceType type, PortId port,
                        CVeltrPageFile& image) {
  const std::string name = UpgradeCodeFileName(type, port);
  const uint64_t maxLength = uint64_t{kMaxUpgradeCodePages} * image.GetPageSize();
  const FileStatus status = LoadPackageFile(job, name, image, maxLength);
  if (!status) {
    return Outcome::Failure(
        FailedLoadFile, "upgrade code",
        FileDetail(job, name, LoadResult(status), status, image.GetFileLength(), maxLength));
  }
  return Outcome::Success();
}

}  // namespace

Outcome CheckUpgradeCode(const JobContext& job, DeviceType type, PortId port) {
  CVeltrPageFile image(GetUpgradeCodePageSize(type));
  return LoadUpgradeCode(job, type, port, image);
}

Outcome UploadUpgradeCode(const JobContext& job, DeviceType reportedType) {
  IVeltrPort& port = job.port;
  if (IsUpgradeCodeRefused(reportedType)) {
    return Outcome::Failure(InvalidParameter, "upgrade code",
                            "this device type takes no upgrade code over this port");
  }
  CVeltrPageFile image(GetUpgradeCodePageSize(reportedType));
  if (Outcome loaded = LoadUpgradeCode(job, reportedType, port.GetPortId(), image);
      !loaded.Succeeded()) {
    return loaded;
  }
  CVeltrCommandUpgradeCodePageWrite write;
  CVeltrPageLines searchLines(job.display, kUpgradeCodePage);
  const uint32_t pages = image.GetSize();
  for (uint32_t i = 0; i < pages; ++i) {
    searchLines.Progress(kUpgradeCodeLine, {UploadStep::UpgradeCode, i + 1, pages});
    const PageRecord record{image.At(i), image.GetPageSize(), i, reportedType};
    if (const ResultCode result = write.Execute(port, &record); result != Ok) {
      Outcome failed = PageFailure(job, "upgrade code", i + 1, pages, result);
      failed.code = CommunicationFailed;
      return failed;
    }
  }
  CVeltrCommandJumpToUpgradeCode jump;
  if (const ResultCode result = jump.Execute(port); result != Ok) {
    Outcome failed = CommandFailure(job, "starting the upgrade code", result);
    failed.code = CommunicationFailed;
    return failed;
  }
  return Outcome::Success();
}

namespace {

// The first line of the processor step: right below the logic lines when both are uploaded.
uint32_t ProcessorFirstLine(const JobContext& job) {
  return (job.request.uploadLogic && !job.request.uploadBios) ? 7 : 0;
}

// The three loading lines of an image's step, from first on, as they read once the image was
// loaded and checked with the given result. An unknown device type ends them at "Loading file".
void ShowLoading(const JobContext& job, uint32_t first, const char* heading, ResultCode loaded) {
  CVeltrPageLines lines = ProgressLines(job);
  lines.Set(first, heading);
  lines.Set(first + 1, FileVersionLine(job));
  lines.Set(first + 2, "   Loading file ...");
  if (loaded == Ok) {
    lines.Append(first + 2, " Done");
  } else if (loaded == FailedLoadFile) {
    lines.Append(first + 2, " Failed: missing file");
  } else if (loaded == DamagedFile) {
    lines.Append(first + 2, " Failed: damaged file");
  }
}

void ShowLogicLoading(const JobContext& job, ResultCode loaded) {
  ShowLoading(job, 0, "Loading Logic and DSP Files", loaded);
}

void ShowProcessorLoading(const JobContext& job, ResultCode loaded) {
  ShowLoading(
      job, ProcessorFirstLine(job),
      job.request.uploadBios ? "Loading Processor BIOS File" : "Loading Processor and HI Files",
      loaded);
}

// An image loaded and checked, or the reason it cannot be used, naming the file and folder.
Outcome CheckedImage(const JobContext& job, CVeltrPageFile& image, const std::string& name,
                     uint64_t maxLength, bool (*valid)(const JobContext&, const CVeltrPageFile&)) {
  // An image longer than the device takes is refused unread, as a damaged file; one that is not
  // there, not a plain file or not readable is a missing file.
  const FileStatus status = LoadPackageFile(job, name, image, maxLength);
  ResultCode loaded = LoadResult(status);
  if (loaded == Ok && !valid(job, image)) {
    loaded = DamagedFile;
  }
  if (loaded == Ok) {
    return Outcome::Success();
  }
  return Outcome::Failure(loaded, "loading " + (name.empty() ? std::string("the image") : name),
                          FileDetail(job, name, loaded, status, image.GetFileLength(), maxLength));
}

Outcome UnknownTypeOutcome() {
  return Outcome::Failure(InvalidParameter, "loading",
                          "the device type is not one this program knows");
}

Outcome LoadLogicImage(const JobContext& job, CVeltrPageFile& image) {
  const DeviceInfo& info = job.device;
  if (!IsKnownDeviceType(info.type)) {
    return UnknownTypeOutcome();
  }
  return CheckedImage(job, image, LogicFileName(info.type, info.Hardware(), job.package),
                      GetLogicImageSize(info.type, info.Hardware()),
                      [](const JobContext& j, const CVeltrPageFile& loaded) {
                        return IsLogicImageValid(j.device.type, j.device.Hardware(),
                                                 loaded.GetFileLength());
                      });
}

// The processor image, or the BIOS image with the BIOS flag.
Outcome LoadProcessorImage(const JobContext& job, CVeltrPageFile& image) {
  const DeviceInfo& info = job.device;
  if (!IsKnownDeviceType(info.type)) {
    return UnknownTypeOutcome();
  }
  const bool bios = job.request.uploadBios;
  const std::string name = bios ? BiosFileName(info.type, info.Hardware(), job.package)
                                : ProcessorFileName(info.type, info.Hardware(), job.package);
  return CheckedImage(job, image, name, MaxProcessorImageLength(info.type),
                      [](const JobContext& j, const CVeltrPageFile& loaded) {
                        const DeviceType type = j.device.type;
                        const uint64_t length = loaded.GetFileLength();
                        const bool valid = j.request.uploadBios
                                               ? IsBiosImageValid(type, length, loaded.ByteSum())
                                               : IsProcessorImageValid(type, length, j.package);
                        return valid && FitsProcessorFlash(type, length);
                      });
}

// "Build.txt" of the package; none when it is missing, unreadable, no plain file, or a link out of
// the package folder not to be followed.
std::optional<std::string> ReadBuildText(const JobContext& job) {
  CVeltrTextFile buildFile;
  if (OpenPackageFile(job, kBuildTextName, buildFile.File()) && buildFile.ReadHead()) {
    return buildFile.Text();
  }
  return std::nullopt;
}

// The logic and DSP image, loaded and checked before: its loading lines, then its pages.
Outcome UploadLogicDsp(const JobContext& job, const CVeltrPageFile& image) {
  ShowLogicLoading(job, Ok);
  CVeltrPageLines lines = ProgressLines(job);
  const DeviceType type = job.device.type;
  lines.Set(3, "Uploading Logic and DSP Files");
  CVeltrCommandPROMPageWrite write;
  const uint32_t pages = image.GetSize();
  for (uint32_t i = 0; i < pages; ++i) {
    ShowBlock(lines, 4, UploadStep::Logic, i + 1, pages);
    const PageRecord record{image.At(i), kImagePageSize, i, type};
    const ResultCode result = write.Execute(job.port, &record);
    if (result != Ok) {
      lines.Append(4, std::string(" Failed: ") + ResultText(result));
      Outcome failed = PageFailure(job, "logic upload", i + 1, pages, result);
      failed.code = CommunicationFailed;
      return failed;
    }
  }
  const uint32_t version = PackageVersion(job);
  job.device.logicVersion = VersionWord::Of(version);
  lines.Append(4, " Done");
  lines.Set(5, "   Upload version info: " + FormatVersion(version));
  return Outcome::Success();
}

// The processor image, or the BIOS image with the BIOS flag, loaded and checked before: its
// loading lines, then its pages. A placeholder goes to page 0 first and the real page 0 last, so
// an interrupted upload never leaves a half image that starts.
Outcome UploadProcessor(const JobContext& job, const CVeltrPageFile& image) {
  ShowProcessorLoading(job, Ok);
  CVeltrPageLines lines = ProgressLines(job);
  const DeviceType type = job.device.type;
  const uint32_t b = ProcessorFirstLine(job);
  const bool bios = job.request.uploadBios;
  lines.Set(b + 3, bios ? "Uploading Processor BIOS File" : "Uploading Processor and HI Files");
  CVeltrCommandUPPageWrite write;
  IVeltrPort& port = job.port;
  const uint32_t pages = image.GetSize();
  const uint32_t blocks = pages + 1;

  uint8_t placeholder[kImagePageSize];
  FillPlaceholderPage(port, placeholder);
  const UploadStep step = bios ? UploadStep::Bios : UploadStep::Processor;
  uint32_t block = 1;
  ShowBlock(lines, b + 4, step, block, blocks);
  const PageRecord first{placeholder, kImagePageSize, 0, type};
  ResultCode result = write.Execute(port, &first);
  for (uint32_t i = pages; result == Ok && i-- > 0;) {
    block = pages - i + 1;
    ShowBlock(lines, b + 4, step, block, blocks);
    const PageRecord record{image.At(i), kImagePageSize, i, type};
    result = write.Execute(port, &record);
  }
  if (result != Ok) {
    lines.Append(b + 4, std::string(" Failed: ") + ResultText(result));
    return PageFailure(job, bios ? "BIOS upload" : "processor upload", block, blocks, result);
  }
  const uint32_t version = PackageVersion(job);
  job.device.processorVersion = VersionWord::Of(version);
  lines.Append(b + 4, " Done");
  lines.Set(b + 5, "   Upload version info: " + FormatVersion(version));
  return Outcome::Success();
}

// The build text (or the user text 1 the device had) and the package version into the EEPROM.
Outcome RecordUpgrade(const JobContext& job, const std::optional<std::string>& buildText) {
  DeviceInfo& info = job.device;
  if (!IsKnownDeviceType(info.type)) {
    return UnknownTypeOutcome();
  }
  const VersionWord version = VersionWord::Of(PackageVersion(job));
  EepromInfoRecord record;
  record.userText1 = buildText ? *buildText : info.userText[0];
  record.userText2 = info.userText[1];
  record.versions[0] = record.versions[2] = version.high;
  record.versions[1] = record.versions[3] = version.low;
  CVeltrCommandEEPROMWrite write;
  const ResultCode result = write.Execute(job.port, &record);
  if (result != Ok) {
    return CommandFailure(job, "recording the upgrade", result);
  }
  info.userText[0] = record.userText1.substr(0, kUserTextSize);
  // The device now records the package version for both parts, whichever were uploaded; the
  // record follows it so that the information lines show what the device holds.
  info.logicVersion = version;
  info.processorVersion = version;
  return Outcome::Success();
}

}  // namespace

namespace {

bool HasLogicStep(const JobContext& job) {
  return job.request.uploadLogic && HasLogicImage(job.device.type) && !job.request.uploadBios;
}

bool HasProcessorStep(const JobContext& job) {
  return job.request.uploadProcessor || job.request.uploadBios;
}

}  // namespace

Outcome CheckFirmwareImages(const JobContext& job) {
  CVeltrPageFile image(kImagePageSize);
  if (HasLogicStep(job)) {
    if (Outcome loaded = LoadLogicImage(job, image); !loaded.Succeeded()) {
      return loaded;
    }
  }
  if (HasProcessorStep(job)) {
    return LoadProcessorImage(job, image);
  }
  return Outcome::Success();
}

Outcome UploadFirmware(const JobContext& job) {
  const bool logicStep = HasLogicStep(job);
  const bool processorStep = HasProcessorStep(job);

  // Every image is read and checked before the first page goes out. When one fails, the loading
  // lines of the steps before it read as in a good upgrade (their images were fine) and no
  // uploading line follows them: nothing was sent.
  CVeltrPageFile logic(kImagePageSize);
  CVeltrPageFile processor(kImagePageSize);
  if (logicStep) {
    const Outcome loaded = LoadLogicImage(job, logic);
    if (!loaded.Succeeded()) {
      ShowLogicLoading(job, loaded.code);
      return loaded;
    }
  }
  if (processorStep) {
    const Outcome loaded = LoadProcessorImage(job, processor);
    if (!loaded.Succeeded()) {
      if (logicStep) {
        ShowLogicLoading(job, Ok);
      }
      ShowProcessorLoading(job, loaded.code);
      return loaded;
    }
  }
  const std::optional<std::string> buildText = ReadBuildText(job);

  if (logicStep) {
    if (Outcome sent = UploadLogicDsp(job, logic); !sent.Succeeded()) {
      return sent;
    }
  }
  if (processorStep) {
    if (Outcome sent = UploadProcessor(job, processor); !sent.Succeeded()) {
      return sent;
    }
  }
  return RecordUpgrade(job, buildText);
}

Outcome UploadUserText(const JobContext& job) {
  DeviceInfo& info = job.device;
  EepromInfoRecord record;
  record.userText1 = job.request.newUserText[0];
  record.userText2 = job.request.newUserText[1];
  record.versions[0] = info.logicVersion.high;
  record.versions[1] = info.logicVersion.low;
  record.versions[2] = info.processorVersion.high;
  record.versions[3] = info.processorVersion.low;
  CVeltrCommandEEPROMWrite write;
  const ResultCode result = write.Execute(job.port, &record);
  if (result != Ok) {
    return CommandFailure(job, "writing the user texts", result);
  }
  // The device keeps the first 30 bytes of each text; so does the record.
  info.userText[0] = record.userText1.substr(0, kUserTextSize);
  info.userText[1] = record.userText2.substr(0, kUserTextSize);
  return Outcome::Success();
}

Outcome EraseDeviceSettings(const JobContext& job) {
  const DeviceInfo& info = job.device;
  const uint32_t count = GetSettingsAreaSize(info.type, info.Hardware());
  CVeltrCommandEEPROMErase erase;
  const ResultCode result = erase.Execute(job.port, &count);
  return result == Ok ? Outcome::Success() : CommandFailure(job, "erasing the settings", result);
}

}  // namespace veltr
