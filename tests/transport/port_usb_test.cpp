/*
 * Tests the USB port against a fake HID backend. The fixture builds a port owning a FakeHidBackend
 * that holds pointers to FakeHidDevice objects the test keeps, so a test can change a device, for
 * example unplug it, while the port is in use. The test then inspects each device's recorded
 * writes, reads, read time-outs and discards, and the backend's open-handle and enumeration
 * counts. The cases cover splitting frames into zero-padded 65-byte reports, joining report
 * payloads on reads, time-outs, unplugging and status, identification in addressed and short
 * forms, connecting by serial number, listing, and keeping a port to one node.
 */
#include "transport/port_usb.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_hid.h"
#include "transport/device_identity.h"

namespace veltr {
namespace {

using test::FakeHidBackend;
using test::FakeHidDevice;

// An empty serial number makes Open list the devices (SelectionRequired) instead of connecting to
// one.
PortSettings Usb(const std::string& serialNumber) {
  PortSettings settings;
  settings.name = "USB";
  settings.serialNumber = serialNumber;
  return settings;
}

// A buffer of size bytes counting up from first.
class Bytes : public CVeltrBuffer {
 public:
  // The byte values wrap modulo 256, so Bytes(261) runs 1 to 255, then 0, 1 and so on. The report
  // checks below compute the same wrapped values.
  explicit Bytes(uint32_t size, uint8_t first = 1) {
    EXPECT_TRUE(Resize(size));
    for (uint32_t i = 0; i < size; ++i) {
      *At(i) = static_cast<uint8_t>(first + i);
    }
  }
};

// A port on a fake bus of the devices a test sets up before it calls MakePort.
class UsbPortTest : public ::testing::Test {
 protected:
  // Each call destroys the previous port and its backend. A reference returned by an earlier call,
  // and the old backend_, must not be used after the next call.
  CVeltrPortUSB& MakePort(std::vector<FakeHidDevice*> devices) {
    auto backend = std::make_unique<FakeHidBackend>(std::move(devices));
    backend_ = backend.get();
    port_ = std::make_unique<CVeltrPortUSB>(std::move(backend));
    return *port_;
  }

  // Connects to the one device dev, and forgets the identification traffic.
  CVeltrPortUSB& Connected(FakeHidDevice& dev) {
    CVeltrPortUSB& port = MakePort({&dev});
    EXPECT_EQ(port.Open(Usb("A07-0625")), ConnectResult::Connected);
    dev.written.clear();
    dev.readTimeouts.clear();
    dev.reads = 0;
    return port;
  }

  // Non-owning pointer into the backend that port_ owns; it is valid until the next MakePort.
  FakeHidBackend* backend_ = nullptr;
  std::unique_ptr<CVeltrPortUSB> port_;
};

// --- Frames in reports ---

TEST_F(UsbPortTest, PageFrameTakesFiveReportsTheLastPaddedWithZeros) {
  // 261 bytes make four full reports of 64 payload bytes plus one of 5. Each report is 65 bytes,
  // with byte 0 as report id 0, and the last carries 59 zero bytes of padding. next tracks how
  // many payload bytes came before, so that the wrapped counting value of each byte can be
  // predicted.
  FakeHidDevice dev;
  CVeltrPortUSB& port = Connected(dev);
  ASSERT_TRUE(port.Write(Bytes(261)));
  ASSERT_EQ(dev.written.size(), 5u);
  uint32_t next = 0;
  for (size_t k = 0; k < 5; ++k) {
    const auto& report = dev.written[k];
    ASSERT_EQ(report.size(), 65u);
    EXPECT_EQ(report[0], 0) << "report id of report " << k;
    const uint32_t payload = k < 4 ? 64 : 5;
    for (uint32_t i = 0; i < 64; ++i) {
      const uint8_t expected = i < payload ? static_cast<uint8_t>(1 + next + i) : 0;
      ASSERT_EQ(report[1 + i], expected) << "report " << k << " payload byte " << i;
    }
    next += payload;
  }
}

TEST_F(UsbPortTest, ShortAnswerComesFromTheFirstPayloadBytesOfOneReport) {
  // The four-byte answer is taken from the first four payload bytes of one report. The rest of
  // that report is dropped, the second report is never read, and the buffer keeps its size of 4.
  FakeHidDevice dev;
  CVeltrPortUSB& port = Connected(dev);
  dev.QueueReport({0x03, 0x81, 0x00, 0x84, 0x55, 0x66});
  dev.QueueReport({0x77});
  Bytes answer(4, 0xA0);
  ASSERT_TRUE(port.Read(answer));
  EXPECT_EQ(dev.reads, 1);
  EXPECT_EQ(*answer.At(0), 0x03);
  EXPECT_EQ(*answer.At(1), 0x81);
  EXPECT_EQ(*answer.At(2), 0x00);
  EXPECT_EQ(*answer.At(3), 0x84);
  EXPECT_EQ(answer.GetSize(), 4u);
}

TEST_F(UsbPortTest, LongReadJoinsThePayloadOfEveryReport) {
  // With 32 payload bytes per report, 70 bytes need three reads (32 + 32 + 6). Report k carries
  // k*32+i, so byte n of the frame must equal n.
  FakeHidDevice dev;
  dev.inputLength = 33;  // 32 payload bytes a report
  CVeltrPortUSB& port = Connected(dev);
  for (uint8_t k = 0; k < 3; ++k) {
    std::vector<uint8_t> payload;
    for (uint8_t i = 0; i < 32; ++i) {
      payload.push_back(static_cast<uint8_t>(k * 32 + i));
    }
    dev.QueueReport(payload);
  }
  Bytes frame(70, 0xF0);
  ASSERT_TRUE(port.Read(frame));
  EXPECT_EQ(dev.reads, 3);
  for (uint32_t i = 0; i < 70; ++i) {
    EXPECT_EQ(*frame.At(i), i) << "byte " << i;
  }
}

TEST_F(UsbPortTest, EmptyBufferMovesNoReport) {
  // A zero-length buffer succeeds in both directions without a single transfer.
  FakeHidDevice dev;
  CVeltrPortUSB& port = Connected(dev);
  CVeltrBuffer empty;
  EXPECT_TRUE(port.Write(empty));
  EXPECT_TRUE(port.Read(empty));
  EXPECT_TRUE(dev.written.empty());
  EXPECT_EQ(dev.reads, 0);
}

TEST_F(UsbPortTest, FrameBeyondTheAreaFailsBeforeAnyTransfer) {
  FakeHidDevice dev;
  CVeltrPortUSB& port = Connected(dev);
  // Seven 65-byte reports fit in 512 bytes: 448 payload bytes, not one more.
  Bytes tooLong(449);
  // A frame of 449 bytes fails both ways before the device sees anything. 448 bytes, exactly seven
  // reports of 64 payload bytes, still goes through.
  EXPECT_FALSE(port.Write(tooLong));
  EXPECT_FALSE(port.Read(tooLong));
  EXPECT_TRUE(dev.written.empty());
  EXPECT_EQ(dev.reads, 0);

  EXPECT_TRUE(port.Write(Bytes(448)));
  EXPECT_EQ(dev.written.size(), 7u);
}

// A report of one byte holds its id and nothing else: such a device can carry no frame.
TEST_F(UsbPortTest, ReportsWithoutRoomForPayloadMakeTheDeviceUnavailable) {
  // Lengths of 0, 1 and 2 all make Open report NoDeviceFound with no handle left open. Nothing is
  // connected, so Write and Read fail. A listing still shows the device, marked not available.
  for (uint32_t length : {0u, 1u, 2u}) {
    FakeHidDevice dev;
    dev.inputLength = length;
    dev.outputLength = length;
    CVeltrPortUSB& port = MakePort({&dev});
    EXPECT_EQ(port.Open(Usb("A07-0625")), ConnectResult::NoDeviceFound) << length;
    EXPECT_EQ(backend_->OpenHandles(), 0);
    Bytes frame(4);
    EXPECT_FALSE(port.Write(frame)) << length;
    EXPECT_FALSE(port.Read(frame)) << length;
    EXPECT_TRUE(dev.written.empty());

    EXPECT_EQ(port.Open(Usb("")), ConnectResult::SelectionRequired) << length;
    ASSERT_EQ(port.FoundDevices().size(), 1u);
    EXPECT_EQ(port.FoundDevices()[0].status, kDeviceNotAvailable) << length;
  }
}

TEST_F(UsbPortTest, ClosedPortMovesNothing) {
  // Closing twice succeeds both times, and after Close neither direction reaches the device.
  FakeHidDevice dev;
  CVeltrPortUSB& port = Connected(dev);
  EXPECT_TRUE(port.Close());
  EXPECT_TRUE(port.Close()) << "closing a closed port";
  Bytes frame(4);
  EXPECT_FALSE(port.Write(frame));
  EXPECT_FALSE(port.Read(frame));
  EXPECT_TRUE(dev.written.empty());
}

// --- Time-outs and a device that goes away ---

TEST_F(UsbPortTest, ReadsWaitTheTimeOutLastSet) {
  // MakePort rather than Connected keeps the identification reads on record: each waited 1000 ms.
  // After SetTimeout(250), the next read that times out waited 250.
  FakeHidDevice dev;
  CVeltrPortUSB& port = MakePort({&dev});
  ASSERT_EQ(port.Open(Usb("A07-0625")), ConnectResult::Connected);
  for (uint32_t timeout : dev.readTimeouts) {
    EXPECT_EQ(timeout, 1000u) << "identification waits the port's initial time-out";
  }
  EXPECT_TRUE(port.SetTimeout(250));
  Bytes frame(70);
  EXPECT_FALSE(port.Read(frame)) << "nothing queued: the read times out";
  EXPECT_EQ(dev.readTimeouts.back(), 250u);
}

TEST_F(UsbPortTest, UnpluggedDeviceFailsEveryTransfer) {
  // Once unplugged, both directions fail even though a report is queued. Bytes(4) starts at 1, so
  // At(0)==1 shows the failed Read did not overwrite the buffer. Close then returns the handle.
  FakeHidDevice dev;
  CVeltrPortUSB& port = Connected(dev);
  dev.QueueReport({1, 2, 3, 4});
  dev.unplugged = true;
  Bytes frame(4);
  EXPECT_FALSE(port.Write(frame));
  EXPECT_FALSE(port.Read(frame));
  EXPECT_EQ(*frame.At(0), 1) << "the buffer keeps what it held";
  EXPECT_TRUE(port.Close());
  EXPECT_EQ(backend_->OpenHandles(), 0);
}

// The user is told a pulled cable, not a silent device: the status says which it was.
TEST_F(UsbPortTest, StatusTellsAnUnpluggedDeviceFromASilentOneAndAClosedPort) {
  // A silent read reports TimedOut, in the return value and in LastError alike. An unplugged
  // device reports Gone, with its node in the text. After Close, the kind is NotOpen.
  FakeHidDevice dev;
  CVeltrPortUSB& port = Connected(dev);
  Bytes frame(4);
  const PortStatus silent = port.Read(frame);
  EXPECT_EQ(silent.GetKind(), PortStatus::Kind::TimedOut);
  EXPECT_EQ(port.LastError().GetKind(), PortStatus::Kind::TimedOut);

  dev.unplugged = true;
  for (const PortStatus& status : {port.Write(frame), port.Read(frame)}) {
    EXPECT_EQ(status.GetKind(), PortStatus::Kind::Gone);
    EXPECT_EQ(status.Text(), dev.node + " is gone (ENODEV)");
  }
  EXPECT_EQ(port.LastError().GetKind(), PortStatus::Kind::Gone);

  EXPECT_TRUE(port.Close());
  EXPECT_EQ(port.Read(frame).GetKind(), PortStatus::Kind::NotOpen);
}

TEST_F(UsbPortTest, TimeOutOnOneReportOfSeveralFailsTheRead) {
  // 100 bytes need two reports but only one is queued. The second read times out and fails the
  // whole Read, after exactly two reads.
  FakeHidDevice dev;
  CVeltrPortUSB& port = Connected(dev);
  dev.QueueReport({1, 2, 3});
  Bytes frame(100);
  EXPECT_FALSE(port.Read(frame));
  EXPECT_EQ(dev.reads, 2);
}

// A read that timed out leaves nothing behind: the next Read asks for its reports from the first
// one again, each with a wait of its own, and the reports that came in late are what it gets.
TEST_F(UsbPortTest, ReadAfterATimeOutStartsAFreshRequest) {
  // The first Read takes 0xAA, then times out on its second report, using two reads. The fresh
  // Read puts 0xB0 and 0xB1 at offset 0 and 0xC0 at offset 64, bringing the total to four reads,
  // each with the 300 ms time-out.
  FakeHidDevice dev;
  CVeltrPortUSB& port = Connected(dev);
  EXPECT_TRUE(port.SetTimeout(300));
  dev.QueueReport({0xAA});
  Bytes frame(100);
  ASSERT_FALSE(port.Read(frame)) << "the second report never came";
  dev.QueueReport({0xB0, 0xB1});
  dev.QueueReport({0xC0});
  ASSERT_TRUE(port.Read(frame));
  EXPECT_EQ(*frame.At(0), 0xB0) << "the new read began with a report of its own";
  EXPECT_EQ(*frame.At(1), 0xB1);
  EXPECT_EQ(*frame.At(64), 0xC0);
  EXPECT_EQ(dev.reads, 4);
  EXPECT_EQ(dev.readTimeouts, (std::vector<uint32_t>{300, 300, 300, 300}));
}

// An answer that came after its time-out is waiting when the next request goes out: it is
// thrown away then, so the next Read gets the answer to that request and not the late one.
TEST_F(UsbPortTest, ALateAnswerIsThrownAwayBeforeTheNextRequest) {
  FakeHidDevice dev;
  // After a timed-out Read, a report arrives late. The next Write discards exactly that report
  // before sending, so the Read that follows gets only the new answer.
  CVeltrPortUSB& port = Connected(dev);
  Bytes frame(4);
  ASSERT_FALSE(port.Read(frame));
  dev.QueueReport({0x03, 0x81, 0x01, 0x85});
  ASSERT_TRUE(port.Write(Bytes(4)));
  EXPECT_EQ(dev.discarded, 1);
  dev.QueueReport({0x03, 0x81, 0x02, 0x86});
  ASSERT_TRUE(port.Read(frame));
  EXPECT_EQ(*frame.At(2), 0x02) << "the answer to the new request, not the late one";
}

// Cancelling the port's work by closing it mid-job: nothing moves afterwards, and the handle
// goes back to the system.
TEST_F(UsbPortTest, CloseAfterAFailedReadReleasesTheDevice) {
  // The failed 50 ms read counts as one read. After Close the handle is gone, and a report queued
  // later is never read, so the count stays at one.
  FakeHidDevice dev;
  CVeltrPortUSB& port = Connected(dev);
  EXPECT_TRUE(port.SetTimeout(50));
  Bytes frame(4);
  ASSERT_FALSE(port.Read(frame));
  EXPECT_TRUE(port.Close());
  EXPECT_EQ(backend_->OpenHandles(), 0);
  dev.QueueReport({1, 2, 3, 4});
  EXPECT_FALSE(port.Read(frame));
  EXPECT_EQ(dev.reads, 1) << "a closed port reads nothing";
}

// --- Identification ---

struct IdentityCase {
  // Each case sets the fake's identity bytes and which request forms it answers. It then gives the
  // device type, serial number and mode the port must report, with -1 for a type or mode the port
  // does not recognise.
  const char* name;
  uint8_t code, variant, number, modeByte;
  bool addressed;  // false: the device answers only the short requests
  bool older;      // answers without the variant byte
  DeviceType type;
  const char* serialNumber;
  int32_t mode;
};

// Combines UsbPortTest's MakePort and backend_ with the IdentityCase given by GetParam.
class UsbIdentityTest : public UsbPortTest, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(UsbIdentityTest, ConnectingTellsTypeModeAndSerialNumber) {
  const IdentityCase& c = GetParam();
  FakeHidDevice dev;
  dev.code = c.code;
  dev.variant = c.variant;
  // The letter, number, high and low bytes together give the serial number that each case expects.
  dev.letter = 'B';
  dev.number = c.number;
  dev.high = 49;
  dev.low = 199;
  dev.modeByte = c.modeByte;
  dev.olderLayout = c.older;
  dev.answersAddressedIdentify = c.addressed;
  dev.answersAddressedMode = c.addressed;
  CVeltrPortUSB& port = MakePort({&dev});
  ASSERT_EQ(port.Open(Usb(c.serialNumber)), ConnectResult::Connected);
  EXPECT_EQ(port.GetDeviceType(), c.type);
  EXPECT_EQ(port.GetMode(), c.mode);
  EXPECT_EQ(port.SerialNumber(), c.serialNumber);
  EXPECT_EQ(backend_->OpenHandles(), 1);

  // The mode went in the form of the identify that was answered.
  const auto& modeRequest = dev.written.back();
  // The last report written is the mode request. Its form, 0x04/0x8A or 0x02/0x81, follows the
  // form of the identify request that was answered.
  EXPECT_EQ(modeRequest[1], c.addressed ? 0x04 : 0x02);
  EXPECT_EQ(modeRequest[2], c.addressed ? 0x8A : 0x81);
}

// Each case runs as its own test, named by the case's name field.
INSTANTIATE_TEST_SUITE_P(
    Layouts, UsbIdentityTest,
    ::testing::Values(
        IdentityCase{"AddressedKL1A", 0x60, 0xFF, 12, 254, true, false, 0, "B12-9999", 5},
        IdentityCase{"AddressedFXByVariant", 0x94, 6, 12, 0, true, false, 28, "B12-9999", 0},
        IdentityCase{"AddressedNumberMakesVR2TP", 0x91, 0xFF, 47, 4, true, false, 30, "B47-9999",
                     2},
        IdentityCase{"OlderAddressedFXHasNoVariant", 0x94, 6, 12, 7, true, true, 25, "B12-9999", 3},
        IdentityCase{"OlderAddressedNumberMakesVR2TP", 0x91, 0xFF, 47, 254, true, true, 30,
                     "B47-9999", 5},
        IdentityCase{"ShortMT10", 0x50, 0xFF, 12, 12, false, false, 5, "B12-9999", 4},
        IdentityCase{"ShortFXByVariant", 0x94, 10, 12, 254, false, false, 31, "B12-9999", 5},
        IdentityCase{"ShortIgnoresTheNumberByte", 0x91, 0xFF, 47, 254, false, false, 24, "B47-9999",
                     5},
        IdentityCase{"OlderShortFXHasNoVariant", 0x94, 5, 12, 1, false, true, 25, "B12-9999", 1},
        IdentityCase{"UnknownCodeAndMode", 0x15, 0xFF, 12, 13, true, false, -1, "B12-9999", -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbPortTest, IdentifyIsTriedThreeTimesInEachForm) {
  // Seven reports are written: three addressed identifies, then short identifies until the third
  // one is answered, then a single short mode request.
  FakeHidDevice dev;
  dev.ignoreRequests = 5;  // three addressed and two short requests go unanswered
  CVeltrPortUSB& port = MakePort({&dev});
  ASSERT_EQ(port.Open(Usb("A07-0625")), ConnectResult::Connected);
  ASSERT_EQ(dev.written.size(), 7u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(dev.written[i][1], 0x04) << "addressed identify " << i;
  }
  for (size_t i = 3; i < 6; ++i) {
    EXPECT_EQ(dev.written[i][1], 0x02) << "short identify " << i;
    EXPECT_EQ(dev.written[i][2], 0xF0);
  }
  EXPECT_EQ(dev.written[6][2], 0x81) << "short mode after the short identify";
}

TEST_F(UsbPortTest, RequestsGoAsOneZeroPaddedReport) {
  // A device that answers at once sees exactly two 65-byte reports, identify then mode. Each has
  // the listed leading bytes and zeros after them.
  FakeHidDevice dev;
  CVeltrPortUSB& port = MakePort({&dev});
  ASSERT_EQ(port.Open(Usb("A07-0625")), ConnectResult::Connected);
  ASSERT_EQ(dev.written.size(), 2u);
  const std::vector<uint8_t> identify = {0x00, 0x04, 0xF0, 0xFF, 0xFF, 0xF2};
  const std::vector<uint8_t> mode = {0x00, 0x04, 0x8A, 0xFF, 0xFF, 0x8C};
  for (size_t i = 0; i < 65; ++i) {
    EXPECT_EQ(dev.written[0][i], i < identify.size() ? identify[i] : 0) << "identify byte " << i;
    EXPECT_EQ(dev.written[1][i], i < mode.size() ? mode[i] : 0) << "mode byte " << i;
  }
}

TEST_F(UsbPortTest, AnswerWithLengthZeroIsNotAccepted) {
  // An identify answer of length zero counts as no answer. After three attempts in each form the
  // listing marks the device not responding.
  FakeHidDevice dev;
  dev.identifyLengthOverride = 0;
  CVeltrPortUSB& port = MakePort({&dev});
  EXPECT_EQ(port.Open(Usb("")), ConnectResult::SelectionRequired);
  ASSERT_EQ(port.FoundDevices().size(), 1u);
  EXPECT_EQ(port.FoundDevices()[0].status, kDeviceNotResponding);
  EXPECT_EQ(dev.written.size(), 6u) << "three attempts in each form";
}

TEST_F(UsbPortTest, ModeIsNotRetriedInTheOtherForm) {
  // Once the addressed identify is answered, the mode request goes only in that form. When it is
  // not answered, Open fails with no handle, and the type and mode keep their unset values.
  FakeHidDevice dev;
  dev.answersAddressedMode = false;
  CVeltrPortUSB& port = MakePort({&dev});
  EXPECT_EQ(port.Open(Usb("A07-0625")), ConnectResult::NoDeviceFound);
  EXPECT_EQ(backend_->OpenHandles(), 0);
  for (const auto& report : dev.written) {
    EXPECT_EQ(report[1], 0x04) << "only addressed requests";
  }
  EXPECT_EQ(port.GetDeviceType(), kNoDeviceType) << "a failed connection stores nothing";
  EXPECT_EQ(port.GetMode(), -1);
}

// --- Connecting by serial number ---

TEST_F(UsbPortTest, ConnectsToTheDeviceWithThatSerialNumber) {
  // The two devices differ in number, so their serial numbers differ. Asking for "A02-0625" picks
  // the second one, and only it gets the Write that follows.
  FakeHidDevice first;
  first.node = "/dev/hidraw1";
  first.number = 1;
  FakeHidDevice second;
  second.node = "/dev/hidraw2";
  second.number = 2;
  second.code = 0x70;
  second.modeByte = 5;
  CVeltrPortUSB& port = MakePort({&first, &second});
  ASSERT_EQ(port.Open(Usb("A02-0625")), ConnectResult::Connected);
  EXPECT_EQ(port.GetDeviceType(), 3);
  EXPECT_EQ(port.GetMode(), 2);
  EXPECT_EQ(backend_->OpenHandles(), 1);

  // Frames now reach the chosen device only.
  first.written.clear();
  second.written.clear();
  EXPECT_TRUE(port.Write(Bytes(3)));
  EXPECT_TRUE(first.written.empty());
  EXPECT_EQ(second.written.size(), 1u);
}

TEST_F(UsbPortTest, SerialNumberIsComparedExactly) {
  // Differences in case, a dropped leading zero and a trailing space all fail to match. Each
  // failed Open leaves no handle open.
  FakeHidDevice dev;
  CVeltrPortUSB& port = MakePort({&dev});
  for (const char* other : {"a07-0625", "A07-625", "A07-0625 ", "A7-0625"}) {
    EXPECT_EQ(port.Open(Usb(other)), ConnectResult::NoDeviceFound) << other;
    EXPECT_EQ(backend_->OpenHandles(), 0) << other;
  }
}

TEST_F(UsbPortTest, UnknownSerialNumberTriesEveryDevice) {
  // With an unknown serial number, both devices are probed, b through the short form. Because
  // every node opened, LastError has no text.
  FakeHidDevice a;
  a.node = "/dev/hidraw0";
  FakeHidDevice b;
  b.node = "/dev/hidraw1";
  b.answersAddressedIdentify = false;
  CVeltrPortUSB& port = MakePort({&a, &b});
  EXPECT_EQ(port.Open(Usb("Z99-0001")), ConnectResult::NoDeviceFound);
  EXPECT_FALSE(a.written.empty());
  EXPECT_FALSE(b.written.empty());
  EXPECT_EQ(backend_->OpenHandles(), 0);
  EXPECT_TRUE(port.LastError().Text().empty())
      << "every device opened: nothing for the user to fix";
}

TEST_F(UsbPortTest, UndecodableAnswerDoesNotMatch) {
  // An identify answer of length 14 cannot be decoded, so the device matches no serial number.
  FakeHidDevice dev;
  dev.identifyLengthOverride = 14;
  CVeltrPortUSB& port = MakePort({&dev});
  EXPECT_EQ(port.Open(Usb("A07-0625")), ConnectResult::NoDeviceFound);
  EXPECT_EQ(backend_->OpenHandles(), 0);
}

TEST_F(UsbPortTest, OpeningAgainLetsGoOfTheEarlierDevice) {
  // Reopening the same device leaves a single open handle, not two.
  FakeHidDevice dev;
  CVeltrPortUSB& port = MakePort({&dev});
  ASSERT_EQ(port.Open(Usb("A07-0625")), ConnectResult::Connected);
  ASSERT_EQ(port.Open(Usb("A07-0625")), ConnectResult::Connected);
  EXPECT_EQ(backend_->OpenHandles(), 1);
}

TEST_F(UsbPortTest, NodeThatWouldNotOpenIsToldApartFromNoDevice) {
  // A node that will not open puts its path in LastError. An empty bus gives the same result code
  // with empty text. The second MakePort replaces the first port.
  FakeHidDevice dev;
  dev.node = "/dev/hidraw5";
  dev.openable = false;
  CVeltrPortUSB& port = MakePort({&dev});
  EXPECT_EQ(port.Open(Usb("A07-0625")), ConnectResult::NoDeviceFound);
  EXPECT_NE(port.LastError().Text().find("/dev/hidraw5"), std::string::npos)
      << port.LastError().Text();

  CVeltrPortUSB& empty = MakePort({});
  EXPECT_EQ(empty.Open(Usb("A07-0625")), ConnectResult::NoDeviceFound);
  EXPECT_TRUE(empty.LastError().Text().empty());
}

// --- Listing ---

TEST_F(UsbPortTest, ListingTellsEveryDeviceInEnumerationOrder) {
  // The seven devices listed with empty serial numbers cover each status the listing can give.
  // Only the unopenable busy node is left out, so the six results keep the enumeration order: ok,
  // silent, strange, noLengths, modeless, shortOnly.
  FakeHidDevice ok;
  ok.node = "/dev/hidraw0";
  ok.code = 0x61;
  ok.modeByte = 8;
  FakeHidDevice silent;
  silent.node = "/dev/hidraw1";
  silent.answersAddressedIdentify = false;
  silent.answersShortIdentify = false;
  FakeHidDevice strange;
  strange.node = "/dev/hidraw2";
  strange.identifyLengthOverride = 12;
  FakeHidDevice noLengths;
  noLengths.node = "/dev/hidraw3";
  noLengths.lengthsKnown = false;
  FakeHidDevice busy;
  busy.node = "/dev/hidraw4";
  busy.openable = false;
  FakeHidDevice modeless;
  modeless.node = "/dev/hidraw5";
  modeless.number = 9;
  modeless.answersAddressedMode = false;
  FakeHidDevice shortOnly;
  shortOnly.node = "/dev/hidraw6";
  shortOnly.number = 42;
  shortOnly.answersAddressedIdentify = false;
  shortOnly.modeByte = 254;

  CVeltrPortUSB& port =
      MakePort({&ok, &silent, &strange, &noLengths, &busy, &modeless, &shortOnly});
  EXPECT_EQ(port.Open(Usb("")), ConnectResult::SelectionRequired);
  EXPECT_EQ(backend_->OpenHandles(), 0) << "a listing leaves the port closed";

  const std::vector<FoundDevice> found = port.FoundDevices();
  // The busy node's path still shows up in LastError, and because nothing was connected, Write
  // fails.
  ASSERT_EQ(found.size(), 6u) << "the node that would not open is not listed";
  EXPECT_EQ(found[0].status, kDeviceOk);
  EXPECT_EQ(found[0].type, 1);
  EXPECT_EQ(found[0].mode, 3);
  EXPECT_EQ(found[0].serialNumber, "A07-0625");
  EXPECT_EQ(found[1].status, kDeviceNotResponding);
  EXPECT_EQ(found[2].status, kDeviceNotAvailable);
  EXPECT_EQ(found[3].status, kDeviceNotAvailable);
  EXPECT_EQ(found[4].status, kDeviceNotResponding);
  EXPECT_EQ(found[4].serialNumber, "A09-0625");
  EXPECT_EQ(found[5].status, kDeviceOk);
  EXPECT_EQ(found[5].serialNumber, "A42-0625");
  EXPECT_EQ(found[5].mode, 5);
  EXPECT_NE(port.LastError().Text().find("/dev/hidraw4"), std::string::npos)
      << port.LastError().Text();

  // Nothing was connected, so there is nothing to talk to.
  EXPECT_EQ(port.GetDeviceType(), kNoDeviceType);
  Bytes frame(3);
  EXPECT_FALSE(port.Write(frame));
}

TEST_F(UsbPortTest, ListingKeepsTheConnectedDevicesIdentity) {
  // A listing leaves the connected device's type (14, from code 0x86) in place, while the list
  // shows that device's new answer.
  FakeHidDevice dev;
  dev.code = 0x86;
  CVeltrPortUSB& port = MakePort({&dev});
  ASSERT_EQ(port.Open(Usb("A07-0625")), ConnectResult::Connected);
  dev.code = 0x60;
  EXPECT_EQ(port.Open(Usb("")), ConnectResult::SelectionRequired);
  EXPECT_EQ(port.GetDeviceType(), 14);
  EXPECT_EQ(port.FoundDevices()[0].type, 0);
}

TEST_F(UsbPortTest, ListingNothingFindsNoDeviceAndEmptiesTheOldList) {
  // When the second listing opens nothing, it returns NoDeviceFound and replaces the earlier list
  // with an empty one.
  FakeHidDevice dev;
  std::vector<FakeHidDevice*> devices = {&dev};
  CVeltrPortUSB& port = MakePort(devices);
  ASSERT_EQ(port.Open(Usb("")), ConnectResult::SelectionRequired);
  ASSERT_EQ(port.FoundDevices().size(), 1u);
  dev.openable = false;
  EXPECT_EQ(port.Open(Usb("")), ConnectResult::NoDeviceFound);
  EXPECT_TRUE(port.FoundDevices().empty());
}

TEST_F(UsbPortTest, ListAfterAFailedConnectionIsStillThere) {
  // A failed connection by serial number leaves the list from the earlier listing unchanged.
  FakeHidDevice dev;
  CVeltrPortUSB& port = MakePort({&dev});
  ASSERT_EQ(port.Open(Usb("")), ConnectResult::SelectionRequired);
  EXPECT_EQ(port.Open(Usb("Z99-0001")), ConnectResult::NoDeviceFound);
  EXPECT_EQ(port.FoundDevices().size(), 1u) << "only a listing empties the list";
}

// --- Nodes ---

// Three devices on the bus, A01-0625 to A03-0625 on hidraw0 to hidraw2.
class UsbNodeTest : public UsbPortTest {
 protected:
  // Numbers 1 to 3 give the serial numbers A01-0625 to A03-0625 on nodes hidraw0 to hidraw2.
  UsbNodeTest() {
    for (int i = 0; i < 3; ++i) {
      devices_[i].node = "/dev/hidraw" + std::to_string(i);
      devices_[i].number = static_cast<uint8_t>(i + 1);
    }
  }
  // Each call builds a new port over the same three devices.
  CVeltrPortUSB& Port() { return MakePort({&devices_[0], &devices_[1], &devices_[2]}); }
  FakeHidDevice devices_[3];
};

TEST_F(UsbNodeTest, ConnectedDeviceTellsItsNodeUntilTheNextOpen) {
  // Node is empty before any Open, is set by a connection, survives Close, and is cleared by an
  // Open that finds nothing.
  CVeltrPortUSB& port = Port();
  EXPECT_TRUE(port.Node().empty());
  ASSERT_EQ(port.Open(Usb("A02-0625")), ConnectResult::Connected);
  EXPECT_EQ(port.Node(), "/dev/hidraw1");
  EXPECT_TRUE(port.Close());
  EXPECT_EQ(port.Node(), "/dev/hidraw1") << "the device was reached there, closed or not";
  EXPECT_EQ(port.Open(Usb("Z99-0001")), ConnectResult::NoDeviceFound);
  EXPECT_TRUE(port.Node().empty());
}

TEST_F(UsbNodeTest, ListingTellsTheNodeOfEachDevice) {
  // FoundNodes lists the nodes in the same order as FoundDevices.
  CVeltrPortUSB& port = Port();
  ASSERT_EQ(port.Open(Usb("")), ConnectResult::SelectionRequired);
  ASSERT_EQ(port.FoundDevices().size(), 3u);
  const std::vector<std::string> nodes = {"/dev/hidraw0", "/dev/hidraw1", "/dev/hidraw2"};
  EXPECT_EQ(port.FoundNodes(), nodes);
}

// A port kept to one node, as each device's of several at work, sends nothing to the others:
// not when it finds its device, not when its device is not the one asked for, not when it is
// gone.
TEST_F(UsbNodeTest, PortKeptToANodeSendsNothingToAnyOther) {
  // KeepToNode is set before the first Open, so connecting, a non-matching serial number, a
  // listing and a missing node never touch hidraw0 or hidraw1. Enumerations stays 0 for the whole
  // test.
  CVeltrPortUSB& port = Port();
  port.KeepToNode("/dev/hidraw2");
  ASSERT_EQ(port.Open(Usb("A03-0625")), ConnectResult::Connected);
  EXPECT_EQ(port.Node(), "/dev/hidraw2");
  EXPECT_EQ(port.Open(Usb("A01-0625")), ConnectResult::NoDeviceFound);
  ASSERT_EQ(port.Open(Usb("")), ConnectResult::SelectionRequired);
  ASSERT_EQ(port.FoundDevices().size(), 1u);
  EXPECT_EQ(port.FoundDevices()[0].serialNumber, "A03-0625");
  EXPECT_TRUE(devices_[0].written.empty());
  EXPECT_TRUE(devices_[1].written.empty());

  port.KeepToNode("/dev/hidraw7");  // not on the bus: unplugged since
  EXPECT_EQ(port.Open(Usb("A03-0625")), ConnectResult::NoDeviceFound);
  EXPECT_EQ(backend_->Enumerations(), 0) << "a port kept to a node does not scan the bus";
  EXPECT_EQ(backend_->OpenHandles(), 0);
  EXPECT_TRUE(devices_[0].written.empty());
  EXPECT_TRUE(devices_[1].written.empty());
}

TEST(UsbPortFixedAnswersTest, IsTheUsbPort) {
  // Built without the fixture over an empty bus. SetBaudRate succeeds, but GetBaudRate still reads
  // 0.
  CVeltrPortUSB port(std::make_unique<FakeHidBackend>(std::vector<FakeHidDevice*>{}));
  EXPECT_STREQ(port.GetName(), "USB");
  EXPECT_EQ(port.GetPortId(), kPortUsb);
  EXPECT_TRUE(port.SetBaudRate(57600));
  EXPECT_EQ(port.GetBaudRate(), 0u);
}

}  // namespace
}  // namespace veltr
