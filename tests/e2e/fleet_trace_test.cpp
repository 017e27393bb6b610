// The wire trace files of a run over many devices: each device its own, whatever the devices'
// serial numbers are.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fleet/fleet_runner.h"

namespace veltr {
namespace {

// One run's devices with the trace file names FleetTraceFile is expected to give them, both lists
// in the same order.
struct TraceCase {
  const char* name;
  std::vector<DeviceTag> devices;
  std::vector<std::string> files;  // in the order of the devices
};

// Lets gtest print a failing parameter by its case name.
void PrintTo(const TraceCase& c, std::ostream* os) {
  *os << c.name;
}

class FleetTraceTest : public ::testing::TestWithParam<TraceCase> {};

TEST_P(FleetTraceTest, EveryDeviceGetsAFileOfItsOwn) {
  const auto& c = GetParam();
  // One set for the whole run, passed to every call: in the last case the second device has
  // already been given t-A-hidraw0-2, so the third device, whose name matches it, is expected as
  // t-A-hidraw0-2-2.
  std::set<std::string> taken;
  std::vector<std::string> files;
  for (const auto& device : c.devices) {
    // Serials B07/1234 and B07_1234 are both expected as B07_1234, so the second file gets -2.
    files.push_back(FleetTraceFile("t", device, taken));
  }
  EXPECT_EQ(files, c.files);
  // Besides the exact names, no two devices of a case may share a file.
  EXPECT_EQ(std::set<std::string>(files.begin(), files.end()).size(), files.size());
}

// Each instantiated test is named after its case, so those names must stay valid gtest
// identifiers.
INSTANTIATE_TEST_SUITE_P(
    Runs, FleetTraceTest,
    ::testing::Values(
        TraceCase{"SameSerialOnTwoUsbNodes",
                  {{"B07-1234", "PXR-FX", "USB", "", "/dev/hidraw0"},
                   {"B07-1234", "PXR-FX", "USB", "", "/dev/hidraw1"}},
                  {"t-B07-1234-hidraw0", "t-B07-1234-hidraw1"}},
        TraceCase{
            "SerialsDifferingInAReplacedCharacter",
            {{"B07/1234", "", "Ethernet", "10.0.4.21"}, {"B07_1234", "", "Ethernet", "10.0.4.21"}},
            {"t-B07_1234-10.0.4.21", "t-B07_1234-10.0.4.21-2"}},
        TraceCase{
            "SameSerialAtTwoAddresses",
            {{"B07-1234", "", "Ethernet", "10.0.4.21"}, {"B07-1234", "", "Ethernet", "10.0.4.22"}},
            {"t-B07-1234-10.0.4.21", "t-B07-1234-10.0.4.22"}},
        TraceCase{"AddressesAndPortsAlone",
                  {{"", "", "Ethernet", "10.0.4.21"}, {"", "", "COM1", ""}, {"", "", "COM2", ""}},
                  {"t-10.0.4.21", "t-COM1", "t-COM2"}},
        TraceCase{"ANameThatLooksLikeAnotherOnesSuffix",
                  {{"A", "", "USB", "", "/dev/hidraw0"},
                   {"A", "", "USB", "", "/dev/hidraw0"},
                   {"A-hidraw0-2", "", "", ""}},
                  {"t-A-hidraw0", "t-A-hidraw0-2", "t-A-hidraw0-2-2"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace veltr
