/*
 * ErrnoSuffix names an errno with the GNU strerrorname_np, as in " (EIO)", falling back to the
 * number when there is no name; 0 gives nothing.
 */
#include "base/port_status.h"

#include <cstring>

namespace veltr {

std::string PortStatus::ErrnoSuffix(int error) {
  if (error == 0) {
    return {};
  }
  const char* name = strerrorname_np(error);
  return std::string(" (") + (name != nullptr ? name : std::to_string(error).c_str()) + ")";
}

}  // namespace veltr
