// The three jobs: upload the firmware, erase the settings, write the user texts. Each asks the user
// first and, when the user goes on, runs with the menus and buttons off and ends with its result in
// a message box. A failed job leaves the device in program mode with the port open.
#pragma once

#include <string>

#include "job_context.h"
#include "transfers.h"

namespace su {

class FirmwareJob {
 public:
  explicit FirmwareJob(JobContext job) : job_(job) {}
  bool Confirm();
  void Run();

 private:
  // The steps in order; each shows its own failure on the status lines.
  bool Steps();
  bool Connect();
  bool ProcFileIsSound();
  bool UploadLogic();
  bool WriteLogicVersion();
  bool RebootIfTheTypeDoes();
  bool UploadProcessor();
  bool WriteProcVersion();
  void ApplyBuildText();
  void LeaveProgramMode();

  JobContext job_;
};

class SettingsEraseJob {
 public:
  explicit SettingsEraseJob(JobContext job) : job_(job) {}
  bool Confirm();
  void Run();

 private:
  JobContext job_;
};

class UserTextJob {
 public:
  explicit UserTextJob(JobContext job) : job_(job) {}
  // Both texts, cut and filled to 30 characters; false when the user gave none.
  bool AskTexts();
  void Run();

 private:
  std::optional<std::string> AskText(int which, const std::string& preset);

  JobContext job_;
  std::string text1_;
  std::string text2_;
};

}  // namespace su
