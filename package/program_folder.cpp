/*
 * Finds the running program's folder on Linux by reading the /proc/self/exe link, growing the
 * buffer by 512 until the whole target fits; empty when the link cannot be read.
 */
#include <unistd.h>

#include <vector>

#include "package/package_description.h"

namespace veltr {

std::string ProgramFolder() {
  std::vector<char> path(512);
  for (;;) {
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) {
      return std::string();
    }
    // readlink adds no terminating zero and cuts silently, so only a result shorter than the
    // buffer is known to be whole.
    if (static_cast<size_t>(length) < path.size()) {
      const std::string program(path.data(), static_cast<size_t>(length));
      const size_t slash = program.rfind('/');
      if (slash == std::string::npos) {
        return ".";
      }
      // "/prog" gives "/" rather than an empty folder.
      return slash == 0 ? "/" : program.substr(0, slash);
    }
    path.resize(path.size() + 512);
  }
}

}  // namespace veltr
