/*
 * Stores a port in the settings only when IsSelectablePort accepts it, leaving the old value
 * otherwise.
 */
#include "engine/app_settings.h"

namespace veltr {

bool SetPort(PortId port, AppSettings& settings) {
  const bool valid = IsSelectablePort(port);
  if (valid) {
    settings.port = port;
  }
  return valid;
}

}  // namespace veltr
