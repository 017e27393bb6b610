/*
 * Turns the arguments main receives into an AppCommandLine and reports what is wrong or left over.
 * ParseCommandLine walks the arguments after the program name and gives each one to
 * ApplyUploadSwitch first; it matches the long options only if that declines. UnknownArguments
 * walks the same list on its own with the same matching, to name what neither consumes.
 * TakeStartUpProblems turns a recorded usage mistake and an unusable package folder into messages
 * and drops them from the line, and ApplyUploadFlags copies the three upload values into the
 * settings. The option spellings are repeated in ParseCommandLine, UnknownArguments, OptionsList
 * and UsageText, so adding an option means changing all four.
 */
#include "app/command_line.h"

#include <strings.h>

#include <utility>

#include "base/file_path.h"

namespace veltr {

// At least one character must follow the prefix, so "-" or "/" alone returns false. The switches
// only set values, so a repeat changes nothing more, and "-nouc -nofpga" leaves both uploads at 0.
bool ApplyUploadSwitch(const std::string& arg, AppCommandLine& line) {
  if (arg.size() < 2 || (arg[0] != '-' && arg[0] != '/')) {
    return false;
  }
  const char* name = arg.c_str() + 1;
  if (strcasecmp(name, "nouc") == 0 || strcasecmp(name, "fpgaonly") == 0) {
    line.uploadProcessor = 0;
    return true;
  }
  if (strcasecmp(name, "nofpga") == 0 || strcasecmp(name, "uconly") == 0) {
    line.uploadLogic = 0;
    return true;
  }
  if (strcasecmp(name, "bios") == 0) {
    line.uploadBios = 1;
    return true;
  }
  return false;
}

// A later option overwrites an earlier one, and error keeps only the last mistake found. Arguments
// matched by nothing are passed over without a message here; UnknownArguments reports them.
AppCommandLine ParseCommandLine(const std::vector<std::string>& args) {
  AppCommandLine line;
  const std::string packageEquals = "--package=";
  const std::string historyEquals = "--history=";
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (ApplyUploadSwitch(arg, line)) {
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      line.help = true;
    } else if (arg == "--version") {
      line.version = true;
    } else if (arg == "--package") {
      // Any following argument is taken as the value, so "--package --help" sets the folder to
      // "--help". Only an empty or missing one is refused, and then it is not consumed.
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        line.error = "--package needs the folder of the firmware package";
      } else {
        line.packageFolder = args[++i];
      }
    } else if (arg.rfind(packageEquals, 0) == 0) {
      line.packageFolder = arg.substr(packageEquals.size());
      if (line.packageFolder.empty()) {
        line.error = "--package needs the folder of the firmware package";
      }
    } else if (arg == "--history") {
      // Unlike --package, an empty next argument is accepted here: historyFile then holds an empty
      // string rather than no value.
      if (i + 1 >= args.size()) {
        line.error = "--history needs the file of the device history";
      } else {
        line.historyFile = args[++i];
      }
    } else if (arg.rfind(historyEquals, 0) == 0) {
      // "--history=" alone also gives an empty string, which still differs from giving no
      // --history at all.
      line.historyFile = arg.substr(historyEquals.size());
    } else if (arg == "--no-history") {
      line.noHistory = true;
    }
    // Anything else is left to the toolkit (its -style, -platform and the like) or ignored.
  }
  return line;
}

// The scratch line lets the upload switches be recognised without their effect landing anywhere.
std::vector<std::string> UnknownArguments(const std::vector<std::string>& args) {
  std::vector<std::string> unknown;
  AppCommandLine ignored;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (ApplyUploadSwitch(arg, ignored)) {
      continue;
    }
    if (arg == "--package" || arg == "--history") {
      ++i;  // its value; a missing one is told by ParseCommandLine
      continue;
    }
    if (arg == "--help" || arg == "-h" || arg == "--version" || arg == "--no-history" ||
        arg.rfind("--package=", 0) == 0 || arg.rfind("--history=", 0) == 0) {
      continue;
    }
    // "/BIOS" is written as a switch; "/home/tech/fw" is a path.
    const bool option = arg.size() > 1 &&
                        (arg[0] == '-' || (arg[0] == '/' && arg.find('/', 1) == std::string::npos));
    // "/BIOS2" has no second "/" and is reported as an unknown option; "/home/tech/fw" and a
    // one-character "x" are unexpected arguments.
    unknown.push_back((option ? "unknown option \"" : "unexpected argument \"") + arg + "\"");
  }
  return unknown;
}

std::string OptionsList() {
  return "--package DIR, --history FILE, --no-history, -nouc, -fpgaonly, -nofpga, -uconly, "
         "-bios, --help, --version";
}

// At most two messages come back, with the usage mistake first. Clearing error and packageFolder
// makes a second call return nothing and lets the program start as if those options were absent.
std::vector<std::string> TakeStartUpProblems(AppCommandLine& line) {
  std::vector<std::string> problems;
  if (!line.error.empty()) {
    problems.push_back(line.error);
    line.error.clear();
  }
  if (!line.packageFolder.empty()) {
    if (std::string refusal = PathRefusal("package folder", line.packageFolder, PathKind::Folder);
        !refusal.empty()) {
      problems.push_back(std::move(refusal));
      line.packageFolder.clear();
    }
  }
  return problems;
}

// The values are copied unconditionally: with no switch given, the defaults 1, 1 and 0 replace
// whatever the settings held.
void ApplyUploadFlags(const AppCommandLine& line, AppSettings& settings) {
  settings.uploadLogic = line.uploadLogic;
  settings.uploadProcessor = line.uploadProcessor;
  settings.uploadBios = line.uploadBios;
}

std::string UsageText() {
  return "Usage: VeltrUpgrade [--package DIR] [--history FILE] [--no-history] [-nouc] [-fpgaonly]\n"
         "                    [-nofpga] [-uconly] [-bios]\n"
         "\n"
         "The desktop upgrade console of the Veltrano devices.\n"
         "\n"
         "  --package DIR       folder with the firmware images, Build.txt and VeltrUpgrade.ini\n"
         "                      (remembered for the next start)\n"
         "  --history FILE      keep the device history in FILE (remembered for the next start;\n"
         "                      --history= goes back to\n"
         "                      $XDG_STATE_HOME/veltrano/history.sqlite3)\n"
         "  --no-history        record nothing of this run in the device history\n"
         "  -nouc, -fpgaonly    skip the Processor and HI upload\n"
         "  -nofpga, -uconly    skip the Logic and DSP upload\n"
         "  -bios               upload the processor BIOS image; no BIOS version check\n"
         "  --help              this text\n"
         "  --version           the program's version\n"
         "\n"
         "The switches may also be written with \"/\" and in any case (/BIOS).\n";
}

// VELTR_VERSION is joined by string-literal concatenation, so it has to expand to a string
// literal.
std::string VersionText() {
  return "VeltrUpgrade " VELTR_VERSION " (Build 13-08-07-B)\n";
}

}  // namespace veltr
