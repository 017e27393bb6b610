/*
 * Runs the three jobs a user starts on a detected device: firmware upload, settings erase and user
 * text upload. Each Run disables the controls, makes sure the device is in program mode, talks to
 * it through the loaders and EEPROM transfers, and reports on the status lines and in one closing
 * box before enabling the controls again. The firmware and erase jobs are confirmed first with
 * Confirm. The user text job collects its two texts with AskTexts, and Run then writes them. The
 * firmware steps form one short-circuit chain, so the first failing step ends the job and skips
 * every step after it.
 */
#include "jobs.h"

#include <array>
#include <fstream>

#include "loaders.h"

namespace su {
namespace {

const char* const kNoResponseBoxText =
    "There was no response!\rPlease check connection and try again!";

// The question before a job that cannot be cancelled once it runs; Cancel is the default.
bool ConfirmJob(IUpdaterView& view, const std::string& title, const std::string& text) {
  MessageBox confirm;
  confirm.title = title;
  confirm.text = text;
  confirm.buttons = BoxButtons::kOkCancel;
  confirm.icon = BoxIcon::kQuestion;
  // Button 2 of the Ok/Cancel pair is Cancel.
  confirm.defaultButton = 2;
  return view.Ask(confirm) == BoxAnswer::kOk;
}

// The box that ends a job, titled with the window caption.
void ShowResult(JobContext& job, const std::string& text, BoxIcon icon) {
  MessageBox box;
  // The title is whatever caption detection last set, for example "Update: " with the device name.
  box.title = job.lines.Caption();
  box.text = text;
  box.icon = icon;
  job.view.Ask(box);
}

// What the erase and user text jobs say after their EEPROM transfer; success has no icon.
void ShowTransferResult(JobContext& job, const Transfer& transfer, const std::string& success) {
  // No answer is checked before the error count, so a silent device is never reported as having
  // CRC errors.
  if (!transfer.answered) {
    ShowResult(job, kNoResponseBoxText, BoxIcon::kCritical);
  } else if (transfer.errors != 0) {
    ShowResult(job,
               "There were " + std::to_string(transfer.errors) +
                   " Crc Error(s) during upload.\rPlease try again!",
               BoxIcon::kCritical);
  } else {
    ShowResult(job, success, BoxIcon::kNone);
  }
}

}  // namespace

// --- firmware upload ----------------------------------------------------------------------------

bool FirmwareJob::Confirm() {
  return ConfirmJob(job_.view, "Upload Firmware",
                    "Ok to update the Firmware of your system?\r"
                    "WARNING: You can not cancel the upload procedure!");
}

void FirmwareJob::Run() {
  job_.view.EnableControls(false);
  const std::array<std::string, 3> kept = {job_.lines.Line(1), job_.lines.Line(2),
                                           job_.lines.Line(3)};
  for (int i = 2; i <= kLineCount; ++i) {
    job_.lines.Set(i, "");
  }
  if (Steps()) {
    ShowResult(job_, "Firmware upload succeeded.", BoxIcon::kNone);
  } else {
    ShowResult(job_, "Upload Firmware failed!", BoxIcon::kCritical);
  }
  for (int i = 1; i <= 3; ++i) {
    job_.lines.Set(i, kept[static_cast<std::size_t>(i - 1)]);
  }
  job_.lines.Set(4, "");
  job_.lines.Set(13, "");
  job_.detection.DisplayStat();
  job_.view.EnableControls(true);
}

bool FirmwareJob::Steps() {
  // ProcFileIsSound runs before UploadLogic, so a processor file of the wrong length stops the job
  // before any logic byte is sent. The device leaves program mode only after every step has
  // succeeded.
  if (Connect() && ProcFileIsSound() && UploadLogic() && WriteLogicVersion() &&
      RebootIfTheTypeDoes() && UploadProcessor() && WriteProcVersion()) {
    LeaveProgramMode();
    return true;
  }
  return false;
}

bool FirmwareJob::Connect() {
  if (!job_.detection.ConnectIfClosed()) {
    job_.lines.Set(1, " No Response!");
    return false;
  }
  return true;
}

// The device already in program mode must not see a byte of an image that cannot be right.
bool FirmwareJob::ProcFileIsSound() {
  const int type = job_.device.typeCode;
  const auto required = RequiredProcLength(type, job_.types);
  if (!required) {
    return true;
  }
  const auto rule = FileRuleOf(type, job_.types);
  // The error_code overloads keep a missing or unreadable file from throwing, and the file then
  // counts as corrupt.
  std::error_code ec;
  // A required length comes only from an existing row, so the rule is present here. Example: for
  // LNK40E the file must be exactly 6070 bytes.
  const auto path = job_.folder / ProcFileName(*rule, job_.device.hwVariant, type, job_.types);
  if (std::filesystem::is_regular_file(path, ec) &&
      std::filesystem::file_size(path, ec) == *required && !ec) {
    return true;
  }
  job_.lines.Append(2, " Corrupt File(s) found. Please try to reinstall the package.");
  job_.lines.Append(3, " If the problem still exists, please contact factory.");
  return false;
}

// A type without a row has no files, so its logic step fails.
bool FirmwareJob::UploadLogic() {
  const auto rule = FileRuleOf(job_.device.typeCode, job_.types);
  // A rule without a logic code skips the step and reports success without touching the device.
  if (rule && rule->logicCode == nullptr) {
    return true;
  }
  const auto blockCount = LoadLogicFiles(job_);
  if (!blockCount) {
    job_.lines.Append(2, "    File missing or damaged!");
    return false;
  }
  const Transfer transfer = UploadLogicFiles(job_, *blockCount);
  ReportTransfer(job_.lines, 5, transfer);
  return !transfer.Failed();
}

bool FirmwareJob::WriteLogicVersion() {
  // EEPromWrite takes the whole record, so the new logic version must be stored in it before the
  // write.
  job_.device.logicVersion = VersionNumber(LogicVersionText(job_.device.typeCode, job_.types));
  job_.lines.Set(6, "        Upload Version Info: " + VersionText(job_.device.logicVersion));
  const Transfer transfer = EEPromWrite(job_.link, job_.device);
  ReportTransfer(job_.lines, 6, transfer);
  return !transfer.Failed();
}

bool FirmwareJob::RebootIfTheTypeDoes() {
  const int type = job_.device.typeCode;
  if (RebootsBetweenImages(type, job_.device.hardwareVersion, job_.types)) {
    job_.lines.Append(6, " ... booting");
    job_.detection.ProgModeExit();
    // The wait is RebootSeconds for the type, for example 3.5 seconds for RC16.
    job_.link.Pause(RebootSeconds(type, job_.types));
    if (!job_.detection.ConnectIfClosed()) {
      job_.lines.Append(6, "    No Response!");
      return false;
    }
  }
  job_.lines.Append(6, " ... done.");
  return true;
}

bool FirmwareJob::UploadProcessor() {
  const ProcessorLoader* loader =
      LoaderFor(ProcLoaderOf(job_.device.typeCode, job_.device.hardwareVersion, job_.types));
  // Load runs only when a loader exists. LoaderFor may give none, for example for kNone, and a
  // missing loader ends the step with the same "missing or damaged" line.
  const auto blockCount = loader != nullptr ? loader->Load(job_) : std::nullopt;
  if (!blockCount) {
    job_.lines.Append(9, "    File missing or damaged!");
    return false;
  }
  // The loader is not null here, because a block count exists only when Load ran.
  const Transfer transfer = loader->Upload(job_, *blockCount);
  ReportTransfer(job_.lines, 12, transfer);
  return !transfer.Failed();
}

// The versions are written with the user texts, so "Build.txt" goes out with the second write.
bool FirmwareJob::WriteProcVersion() {
  job_.device.procVersion = VersionNumber(ProcVersionText(job_.device.typeCode, job_.types));
  // The processor version and the Build.txt text are both set in the record before this single
  // write.
  ApplyBuildText();
  job_.lines.Set(13, "        Upload Version Info: " + VersionText(job_.device.procVersion));
  const Transfer transfer = EEPromWrite(job_.link, job_.device);
  ReportTransfer(job_.lines, 13, transfer);
  return !transfer.Failed();
}

// The first line of "Build.txt", when there is one, becomes the first user text.
void FirmwareJob::ApplyBuildText() {
  std::ifstream in(job_.folder / "Build.txt", std::ios::binary);
  if (!in) {
    return;
  }
  std::string text;
  char c = 0;
  // Only the first line: a line end in a device text would show as garbage on its display.
  while (text.size() < kUserTextSize && in.get(c) && c != '\r' && c != '\n') {
    text += c;
  }
  if (text.empty()) {
    return;
  }
  job_.device.userText1 = PaddedUserText(text);
}

void FirmwareJob::LeaveProgramMode() {
  job_.lines.Append(13, " ... booting");
  job_.detection.ProgModeExit();
  // A fixed one-second pause is used here, not the type's RebootSeconds.
  job_.link.Pause(1.0);
  job_.lines.Append(13, " ... done.");
}

// --- settings erase -----------------------------------------------------------------------------

bool SettingsEraseJob::Confirm() {
  return ConfirmJob(job_.view, "Erase Settings",
                    "Ok to erase all EEProm Settings of your system?\r"
                    "WARNING: You can not cancel the EEProm erase!");
}

void SettingsEraseJob::Run() {
  job_.view.EnableControls(false);
  if (!job_.detection.ConnectIfClosed()) {
    job_.lines.Set(1, " No Response!");
    ShowResult(job_, "Upload Firmware failed!", BoxIcon::kCritical);
  } else {
    const DeviceRecord& d = job_.device;
    const Transfer transfer =
        EEPromErase(job_.link, EraseCount(d.typeCode, d.hardwareVersion, job_.types));
    ShowTransferResult(job_, transfer, "Settings erase succeeded.");
  }
  job_.view.EnableControls(true);
}

// --- user texts ---------------------------------------------------------------------------------

std::optional<std::string> UserTextJob::AskText(int which, const std::string& preset) {
  const std::string prompt = "Please Enter User Text " + std::to_string(which) +
                             " (max. 30 Chars): \r\r"
                             "If you want to upload a blank text line,\r"
                             "please enter at least one space.";
  const auto answer = job_.view.Input("Enter User Text", prompt, preset);
  // A cancelled box and an empty answer both end the job. A single space is padded to 30 blanks,
  // which uploads a blank line.
  if (!answer || answer->empty()) {
    return std::nullopt;
  }
  return PaddedUserText(*answer);
}

bool UserTextJob::AskTexts() {
  // Each box starts with the device's current text. Nothing is stored until both answers are
  // given, so cancelling the second box leaves text1_ as it was.
  const auto text1 = AskText(1, job_.device.userText1);
  if (!text1) {
    return false;
  }
  const auto text2 = AskText(2, job_.device.userText2);
  if (!text2) {
    return false;
  }
  text1_ = *text1;
  text2_ = *text2;
  return true;
}

void UserTextJob::Run() {
  job_.view.EnableControls(false);
  if (!job_.detection.ConnectIfClosed()) {
    ShowResult(job_, "Upload User Text failed!", BoxIcon::kCritical);
  } else {
    job_.device.userText1 = text1_;
    job_.device.userText2 = text2_;
    const Transfer transfer = EEPromWrite(job_.link, job_.device);
    if (!transfer.Failed()) {
      // The device leaves program mode only after a successful write, and after a failure it stays
      // in program mode.
      job_.detection.ProgModeExit();
    }
    ShowTransferResult(job_, transfer, "User Text upload succeeded.");
  }
  job_.view.EnableControls(true);
  job_.lines.Set(11, " Current User Text 1: " + job_.device.userText1);
  job_.lines.Set(12, " Current User Text 2: " + job_.device.userText2);
}

}  // namespace su
