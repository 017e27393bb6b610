#include <windows.h>

#include <vector>

#include "package/package_description.h"

namespace veltr {

// The folder of the running program's file, as the system names it.
std::string ProgramFolder() {
  std::vector<char> path(MAX_PATH);
  for (;;) {
    const DWORD length = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) {
      return std::string();
    }
    if (length < path.size()) {
      const std::string program(path.data(), length);
      const size_t slash = program.find_last_of("\\/");
      return slash == std::string::npos ? std::string(".") : program.substr(0, slash);
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace veltr
