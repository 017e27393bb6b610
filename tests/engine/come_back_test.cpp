// The check that a device came back after its upgrade: a try is a connecting Open of the named
// device, which answers with a mode, or does not answer at all.
#include "engine/come_back.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "engine/job_recorder.h"
#include "engine_fixture.h"
#include "support/scripted_port.h"

namespace veltr {
namespace {

using std::chrono::milliseconds;
using test::ScriptedPort;

constexpr int32_t kSilent = -2;  // in a script: the try is not answered
constexpr int32_t kUpgrade = kModeUpgradeCode;
constexpr int32_t kHalvik = 1;

// A port whose nth Open answers with the nth mode of the script (the last one ever after).
struct ComeBackPort {
  explicit ComeBackPort(std::vector<int32_t> script, PortId id = kPortUsb)
      : port(id == kPortUsb ? "USB" : "Ethernet", id), modes(std::move(script)) {
    port.SetOpenHook([this](const PortSettings&) {
      const int32_t mode = modes[std::min(port.Opens().size(), modes.size()) - 1];
      port.SetMode(mode == kSilent ? -1 : mode);
      return mode == kSilent ? ConnectResult::BrokenConnection : ConnectResult::Connected;
    });
  }
  ScriptedPort port;
  std::vector<int32_t> modes;
};

struct Case {
  const char* name;
  PortId port;
  std::vector<int32_t> script;
  bool back;
  const char* detail;
  size_t tries;  // 0: as many as the limit allows
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class ComeBackTest : public ::testing::TestWithParam<Case> {};

TEST_P(ComeBackTest, AsksTheNamedDeviceUntilItRunsItsFirmware) {
  const Case& c = GetParam();
  ComeBackPort device(c.script, c.port);
  const auto started = std::chrono::steady_clock::now();
  const CameBack result =
      CheckCameBack(device.port, NamedDevice(c.port, "A07-0625"), milliseconds(1200));
  const auto took = std::chrono::steady_clock::now() - started;

  EXPECT_TRUE(result.checked);
  EXPECT_EQ(result.back, c.back);
  EXPECT_EQ(result.detail, c.detail);
  if (c.tries != 0) {
    EXPECT_EQ(device.port.Opens().size(), c.tries);
  } else {
    EXPECT_GE(took, milliseconds(1200)) << "a device that is not back is asked to the limit";
    EXPECT_LT(took, milliseconds(10000));
    EXPECT_GE(device.port.Opens().size(), 3u);
  }
  for (const PortSettings& opened : device.port.Opens()) {
    // Always the one device: never a listing of every device or a discovery broadcast.
    EXPECT_EQ(c.port == kPortUsb ? opened.serialNumber : opened.address, "A07-0625");
  }
  EXPECT_EQ(device.port.CloseCount(), static_cast<int>(device.port.Opens().size()));
  EXPECT_FALSE(device.port.IsOpen());
  EXPECT_EQ(device.port.CallCount(test::PortOp::kWrite), 0) << "no program-mode entry";
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, ComeBackTest,
    ::testing::Values(
        Case{"BackAtOnce", kPortUsb, {kHalvik}, true, "", 1},
        Case{"BackAfterTheUpgradeCodeEnded", kPortEthernet, {kUpgrade, kUpgrade, 0}, true, "", 3},
        Case{"BackAfterASilence", kPortUsb, {kSilent, kSilent, kHalvik}, true, "", 3},
        Case{"UnknownModeIsAFirmware", kPortEthernet, {-1}, true, "", 1},
        Case{"StillRunsTheUpgradeCode", kPortUsb, {kUpgrade}, false, kNotBackUpgradeCode, 0},
        Case{"Silent", kPortEthernet, {kSilent}, false, kNotBackSilent, 0},
        Case{"SilentAfterTheUpgradeCode", kPortUsb, {kUpgrade, kSilent}, false, kNotBackSilent, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ComeBackCheck, SerialLineOrUnnamedDeviceIsNotChecked) {
  ScriptedPort serial("RS232", kPortCom1);
  EXPECT_FALSE(
      CheckCameBack(serial, NamedDevice(kPortCom1, "A07-0625"), milliseconds(500)).checked);
  EXPECT_TRUE(serial.Opens().empty());

  // Without its serial number or address the device could only be found by asking every one.
  ComeBackPort usb({kHalvik});
  EXPECT_FALSE(CheckCameBack(usb.port, NamedDevice(kPortUsb, ""), milliseconds(500)).checked);
  EXPECT_TRUE(usb.port.Opens().empty());
}

TEST(ComeBackCheck, StopEndsTheWaitUnchecked) {
  ComeBackPort device({kSilent});
  int asked = 0;
  const auto started = std::chrono::steady_clock::now();
  const CameBack result = CheckCameBack(device.port, NamedDevice(kPortUsb, "A07-0625"),
                                        milliseconds(20000), [&asked] { return ++asked > 3; });
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(5000));
  EXPECT_FALSE(result.checked);
}

TEST(ComeBackCheck, LimitFromTheEnvironment) {
  struct Given {
    const char* text;
    milliseconds limit;
  };
  for (const Given& given :
       {Given{"2", milliseconds(2000)}, Given{"0.5", milliseconds(500)}, Given{"0", kComeBackLimit},
        Given{"-3", kComeBackLimit}, Given{"45", kComeBackLimit}, Given{"2s", kComeBackLimit}}) {
    setenv("VELTR_COME_BACK_SECONDS", given.text, 1);
    EXPECT_EQ(ComeBackLimit(), given.limit) << given.text;
  }
  unsetenv("VELTR_COME_BACK_SECONDS");
  EXPECT_EQ(ComeBackLimit(), kComeBackLimit);
}

// The recorder hears only whether the device came back.
class CameBackRecorder final : public IVeltrJobRecorder {
 public:
  void JobStarting(const UpgradeEngine&, JobKind) override {}
  void JobEnded(const UpgradeEngine&, const JobOutcome&) override {}
  void CameBack(std::optional<bool> back) override { told.push_back(back); }
  std::vector<std::optional<bool>> told;
};

struct DueCase {
  const char* name;
  bool verify;
  std::vector<JobOutcome> outcomes;
  bool runs;
};

void PrintTo(const DueCase& c, std::ostream* os) {
  *os << c.name;
}

// The device run's check: the device the search chose from a listing, asked once the upgrade and
// leaving upgrade mode have succeeded, never otherwise, and the answer told to the recorder.
class CameBackCheckTest : public test::EngineTest, public ::testing::WithParamInterface<DueCase> {
 protected:
  CameBackCheckTest() : device_({kUpgrade, kHalvik}) {}
  ComeBackPort device_;
};

TEST_P(CameBackCheckTest, ChecksOnlyAfterTheUpgradeAndTheExitSucceeded) {
  const DueCase& c = GetParam();
  CameBackRecorder recorder;
  CameBackCheck check(engine_);
  check.SetVerify(c.verify);
  check.SetLimit(milliseconds(3000));
  check.SetRecorder(&recorder);
  // The search connected to the device picked from the listing.
  JobRequest searched;
  searched.chosenUsbDevice = "B07-1234";
  engine_.SetRequest(searched);
  engine_.SetCurrentPort(device_.port);
  engine_.SetConnected(true);
  check.JobEnded();
  engine_.SetRequest(JobRequest{});  // the jobs after it are started afresh
  check.JobEnded();
  engine_.SetConnected(false);

  EXPECT_EQ(check.RunIfDue(c.outcomes), c.runs);
  EXPECT_FALSE(check.RunIfDue(c.outcomes)) << "once only";
  if (!c.runs) {
    EXPECT_TRUE(device_.port.Opens().empty());
    EXPECT_EQ(check.Back(), std::nullopt);
    EXPECT_TRUE(recorder.told.empty());
    return;
  }
  ASSERT_EQ(device_.port.Opens().size(), 2u);
  EXPECT_EQ(device_.port.Opens()[0].serialNumber, "B07-1234");
  EXPECT_EQ(check.Back(), std::optional<bool>(true));
  EXPECT_EQ(recorder.told, (std::vector<std::optional<bool>>{true}));
}

const JobOutcome kSearched = JobOutcome::OfSearch(ConnectResult::Connected);
const JobOutcome kUpgraded = JobOutcome::OfWork(FirmwareUpgrade, Ok);
const JobOutcome kLeft = JobOutcome::OfWork(DeviceBoot, Ok);

INSTANTIATE_TEST_SUITE_P(
    Jobs, CameBackCheckTest,
    ::testing::Values(DueCase{"UpgradedAndLeft", true, {kSearched, kUpgraded, kLeft}, true},
                      DueCase{"VerifyOff", false, {kSearched, kUpgraded, kLeft}, false},
                      DueCase{"UpgradeFailed",
                              true,
                              {kSearched, JobOutcome::OfWork(FirmwareUpgrade, NoResponse), kLeft},
                              false},
                      DueCase{"ExitFailed",
                              true,
                              {kSearched, kUpgraded, JobOutcome::OfWork(DeviceBoot, NoResponse)},
                              false},
                      DueCase{"StillInUpgradeMode", true, {kSearched, kUpgraded}, false},
                      DueCase{"BootWithoutUpgrade", true, {kSearched, kLeft}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltr
