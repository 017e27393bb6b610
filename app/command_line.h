#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/app_settings.h"

namespace veltr {

// What VeltrUpgrade's command line asks for. The five upload switches are the program's own;
// --package, --help and --version are this platform's additions.
struct AppCommandLine {
  int32_t uploadLogic = 1;
  int32_t uploadProcessor = 1;
  int32_t uploadBios = 0;
  std::string packageFolder;  // --package DIR; empty: not given
  // --history FILE: the device history's file from now on; given empty, the default place again.
  std::optional<std::string> historyFile;
  bool noHistory = false;  // --no-history: nothing of this run is recorded
  bool help = false;
  bool version = false;
  std::string error;  // a usage mistake in words; empty when the line is fine
};

// args as main received them, the program name first. Read before the toolkit sees the line, so
// none of the switches can be taken by the toolkit's own options.
AppCommandLine ParseCommandLine(const std::vector<std::string>& args);

// "nouc", "fpgaonly", "nofpga", "uconly", "bios" after one "-" or "/", case-blind; false for any
// other argument.
bool ApplyUploadSwitch(const std::string& arg, AppCommandLine& line);

// What keeps the line from being used as given (a usage mistake, a package folder that does not
// exist), in words; the options concerned are dropped from line, so that the program starts as
// without them. Empty when the line is fine.
std::vector<std::string> TakeStartUpProblems(AppCommandLine& line);

// The arguments of args (the program name first) that are none of the program's options and not
// an option's value, in words: "unknown option "--pakage"", "unexpected argument "DIR"". Given
// what the toolkit left of the line once it took its own options (-style, -platform, ...).
std::vector<std::string> UnknownArguments(const std::vector<std::string>& args);
// Every option of the program, as --help lists them: "--package DIR, --history FILE, ...".
std::string OptionsList();

void ApplyUploadFlags(const AppCommandLine& line, AppSettings& settings);

std::string UsageText();
std::string VersionText();

}  // namespace veltr
