#pragma once

#include <memory>

#include "transport/hid_backend.h"

namespace veltr {

// The USB devices of this machine through Windows' HID class: the device interfaces of the HID
// class with vendor 0x0925 and product 0x0050, opened without sharing, reports moved with
// overlapped I/O that a time-out cancels.
std::unique_ptr<IVeltrHidBackend> MakeWindowsHidBackend();

}  // namespace veltr
