#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/locking_port.h"
#include "engine/port_watch.h"
#include "engine/wait_notice.h"
#include "transport/device_lock.h"
#include "transport/fake_hid.h"
#include "transport/port_trace.h"
#include "transport/port_usb.h"
#include "transport/wire_trace.h"

namespace veltr::test {
namespace {

namespace fs = std::filesystem;

PortSettings Usb(const std::string& serialNumber) {
  PortSettings settings;
  settings.name = "USB";
  settings.serialNumber = serialNumber;
  return settings;
}

// The USB port as the engine's jobs reach it: the job port's watch, the wire trace, the device
// lock, and the port itself on a fake bus of A01-0625 to A03-0625 on hidraw0 to hidraw2.
class PortsInFrontOfUsbTest : public ::testing::Test {
 protected:
  PortsInFrontOfUsbTest() {
    for (int i = 0; i < 3; ++i) {
      devices_[i].node = "/dev/hidraw" + std::to_string(i);
      devices_[i].number = static_cast<uint8_t>(i + 1);
    }
  }
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "veltr-forward-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    ASSERT_TRUE(fs::create_directory(folder_ + "/locks"));
    std::string error;
    ASSERT_TRUE(trace_.Open(folder_ + "/wire.trace", error)) << error;
    usb_ = std::make_unique<CVeltrPortUSB>(std::make_unique<FakeHidBackend>(
        std::vector<FakeHidDevice*>{&devices_[0], &devices_[1], &devices_[2]}));
    locking_ = std::make_unique<LockingPort>(*usb_, map_, folder_ + "/locks", refusal_);
    tracePort_.Wrap(*locking_);
  }
  void TearDown() override {
    watch_.reset();
    locking_.reset();
    usb_.reset();
    trace_.Close();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // The ports from the front one to the port itself.
  std::vector<const IVeltrPort*> Chain() const {
    return {watch_.get(), &tracePort_, locking_.get(), usb_.get()};
  }

  FakeHidDevice devices_[3];
  std::string folder_;
  CVeltrPortMap map_;
  DeviceRefusal refusal_;
  CVeltrWireTrace trace_;
  CVeltrPortTrace tracePort_{trace_};
  CVeltrWaitNotice notice_;
  IVeltrPort* current_ = &tracePort_;
  std::unique_ptr<CVeltrPortUSB> usb_;
  std::unique_ptr<LockingPort> locking_;
  std::unique_ptr<CVeltrPortWatch> watch_ = std::make_unique<CVeltrPortWatch>(current_, notice_);
};

TEST_F(PortsInFrontOfUsbTest, ConnectedDeviceTellsItsNodeThroughEveryPortInFront) {
  ASSERT_EQ(watch_->Open(Usb("A02-0625")), ConnectResult::Connected);
  for (const IVeltrPort* port : Chain()) {
    EXPECT_EQ(port->DeviceNode(), "/dev/hidraw1");
    EXPECT_EQ(port->GetPortId(), kPortUsb);
  }
  EXPECT_TRUE(watch_->Close());
  EXPECT_EQ(watch_->DeviceNode(), "/dev/hidraw1") << "the device was reached there, closed or not";
}

TEST_F(PortsInFrontOfUsbTest, ListingTellsTheNodeOfEachDeviceThroughEveryPortInFront) {
  ASSERT_EQ(watch_->Open(Usb("")), ConnectResult::SelectionRequired);
  const std::vector<std::string> nodes = {"/dev/hidraw0", "/dev/hidraw1", "/dev/hidraw2"};
  for (const IVeltrPort* port : Chain()) {
    EXPECT_EQ(port->FoundNodes(), nodes);
    EXPECT_EQ(port->FoundDevices().size(), 3u);
  }
}

// A guard set on the front port reaches the USB port beside the lock's own: the listing sends
// nothing to a node the caller refuses nor to one another run holds, and the connected device's
// node stays locked.
TEST_F(PortsInFrontOfUsbTest, NodeGuardReachesThePortBesideTheDeviceLock) {
  CVeltrDeviceLock otherRun(folder_ + "/locks");
  ASSERT_TRUE(otherRun.TryLock(CVeltrDeviceLock::UsbKey("/dev/hidraw2")));
  std::vector<std::string> asked;
  watch_->SetNodeGuard([&asked](const std::string& node) {
    asked.push_back(node);
    return node != "/dev/hidraw0";
  });

  ASSERT_EQ(watch_->Open(Usb("")), ConnectResult::SelectionRequired);
  EXPECT_EQ(watch_->FoundNodes(), std::vector<std::string>{"/dev/hidraw1"});
  ASSERT_EQ(watch_->FoundDevices().size(), 1u);
  EXPECT_EQ(watch_->FoundDevices()[0].serialNumber, "A02-0625");
  EXPECT_EQ(asked, (std::vector<std::string>{"/dev/hidraw0", "/dev/hidraw1", "/dev/hidraw2"}));
  EXPECT_TRUE(devices_[0].written.empty());
  EXPECT_TRUE(devices_[2].written.empty());

  ASSERT_EQ(watch_->Open(Usb("A02-0625")), ConnectResult::Connected);
  CVeltrDeviceLock another(folder_ + "/locks");
  EXPECT_FALSE(another.TryLock(CVeltrDeviceLock::UsbKey("/dev/hidraw1")));
  EXPECT_TRUE(watch_->Close());
  EXPECT_TRUE(another.TryLock(CVeltrDeviceLock::UsbKey("/dev/hidraw1")));
}

}  // namespace
}  // namespace veltr::test
