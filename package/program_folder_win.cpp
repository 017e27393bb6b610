#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file_path.h"
#include "package/package_description.h"

namespace veltr {

// The folder of the running program's file, as the system names it, in UTF-8 as every path of
// the program is.
std::string ProgramFolder() {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) {
      return std::string();
    }
    if (length < path.size()) {
      const std::string program =
          PathText(std::filesystem::path(std::wstring(path.data(), length)));
      const size_t slash = program.find_last_of("\\/");
      return slash == std::string::npos ? std::string(".") : program.substr(0, slash);
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace veltr
