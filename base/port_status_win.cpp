#include <cerrno>
#include <cstring>

#include "base/port_status.h"

namespace veltr {

namespace {

struct ErrnoName {
  int error;
  const char* name;
};

// The C run-time of Windows has no names for its errno values; these are the ones a port sets.
constexpr ErrnoName kNames[] = {
    {EIO, "EIO"},
    {ENXIO, "ENXIO"},
    {ENODEV, "ENODEV"},
    {EPIPE, "EPIPE"},
    {EACCES, "EACCES"},
    {EBUSY, "EBUSY"},
    {ENOENT, "ENOENT"},
    {EINVAL, "EINVAL"},
    {EAGAIN, "EAGAIN"},
    {ETIMEDOUT, "ETIMEDOUT"},
    {ECONNREFUSED, "ECONNREFUSED"},
    {ENETUNREACH, "ENETUNREACH"},
    {EHOSTUNREACH, "EHOSTUNREACH"},
    {ENOSYS, "ENOSYS"},
};

}  // namespace

std::string PortStatus::ErrnoSuffix(int error) {
  if (error == 0) {
    return {};
  }
  for (const ErrnoName& entry : kNames) {
    if (entry.error == error) {
      return std::string(" (") + entry.name + ")";
    }
  }
  return " (" + std::to_string(error) + ")";
}

}  // namespace veltr
