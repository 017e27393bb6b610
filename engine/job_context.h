#pragma once

#include <string>
#include <vector>

#include "base/port.h"
#include "engine/device_info.h"
#include "engine/job.h"
#include "package/package_description.h"

namespace veltr {

class IVeltrDisplay;

// What the connection search asks of whoever owns the ports: make one of them the port the job
// talks to, and keep whether a device is connected.
class IVeltrPortSelector {
 public:
  virtual ~IVeltrPortSelector() = default;
  virtual void UsePort(PortId id) = 0;
  virtual bool IsConnected() const = 0;
  virtual void SetConnected(bool connected) = 0;
  // The port the last search opened last: once connected, the one the device was found on.
  virtual PortId ReachedPort() const = 0;
};

// Everything a job body, the search and the upload procedures work with, and nothing more: the
// port, the display's page lines, the package table and folder, the request, and the device
// record they fill. The engine makes one for each job; the references stay the engine's.
struct JobContext {
  IVeltrPort& port;  // whichever port the search made current
  IVeltrDisplay* display;
  const PackageVersionTable& package;
  std::string packageFolder;  // empty: the current folder
  const JobRequest& request;
  DeviceInfo& device;
  IVeltrPortSelector& ports;
  // The system's reasons behind the search's failed opens ("COM1: /dev/ttyS0 does not exist").
  std::vector<std::string>& connectionDetails;
  // A package file that is a link leading out of the package folder is read all the same.
  bool followLinks = false;

  // Where a package file is: in the package folder, or as named when there is none.
  std::string PackagePath(const std::string& fileName) const {
    if (packageFolder.empty() || fileName.empty()) {
      return fileName;
    }
    return packageFolder + "/" + fileName;
  }
};

}  // namespace veltr
