/*
 * Tests the upload procedures against a fake device connected through the fixture's engine. Each
 * test writes image files into the package folder and sets the job's flags through a JobRequest.
 * It then runs UploadFirmware or another procedure on Job() and checks the result code, the pages
 * and other writes the fake recorded, and the lines of display page 1 or the queued notices.
 * Parameterized suites cover the boot-vector placeholder, page failures, block progress, image
 * refusals and package checks, each row printed by its name. Together the tests pin down that
 * every image is checked before any page is sent, that the lines keep a fixed place, and that the
 * first failing step ends the upgrade.
 */
#include "engine/uploads.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "engine_fixture.h"
#include "fake_device.h"

namespace veltr::test {
namespace {

class UploadsTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // Every test starts with a KL1A at hardware 101 on device_; tests that need another device or
    // port call Connect again.
    Connect(KL1A, 101, device_);
  }
  // The procedures read the flags of the job they run in.
  void SetUploadBios(bool bios) {
    // A fresh request, so every flag other than uploadBios keeps JobRequest's default.
    JobRequest request;
    request.uploadBios = bios;
    engine_.SetRequest(request);
  }
  enum class Step { Logic, Processor, Record };
  // A firmware upgrade with only the flag of one step set (none for the record, which every
  // upgrade ends with), so that the step's lines sit where they do when it comes first.
  Outcome Upgrade(Step step, bool bios = false) {
    // Record sets neither image flag, so only the record step is left; bios passes through for the
    // BIOS image cases.
    JobRequest request;
    request.uploadLogic = step == Step::Logic;
    request.uploadProcessor = step == Step::Processor;
    request.uploadBios = bios;
    engine_.SetRequest(request);
    return UploadFirmware(Job());
  }
  FakeDevicePort device_;
};

// 31146 bytes in 256-byte pages make 121 full pages (30976 bytes) plus 170 bytes, so 122 pages.
// Page i goes to address 2 * i.
TEST_F(UploadsTest, LogicImageGoesPageByPageWithItsAddressDoubled) {
  const Bytes image = ImageBytes(31146);  // KL1A below hardware 200
  WriteFile("pk1a1211.sop", image);
  ASSERT_EQ(Upgrade(Step::Logic).code, Ok);

  ASSERT_EQ(device_.pages.size(), 122u);
  for (uint32_t i = 0; i < device_.pages.size(); ++i) {
    EXPECT_EQ(device_.pages[i].code, 0x10);
    EXPECT_EQ(device_.pages[i].address, i * 2);
  }
  const Bytes& last = device_.pages.back().data;
  EXPECT_TRUE(std::equal(image.begin() + 121 * 256, image.end(), last.begin()));
  // Index 31146 - 30976 = 170 is the first byte past the image in the last page.
  EXPECT_EQ(last[31146 - 121 * 256], 0xFF);  // padding after the image's end
  EXPECT_EQ(Line(1, 0), "Loading Logic and DSP Files");
  EXPECT_EQ(Line(1, 1), "   File Version KL1A: V2.11.1");
  EXPECT_EQ(Line(1, 2), "   Loading file ... Done");
  EXPECT_EQ(Line(1, 3), "Uploading Logic and DSP Files");
  EXPECT_EQ(Line(1, 4), "   Uploading 122 block of 122 ... Done");
  EXPECT_EQ(Line(1, 5), "   Upload version info: 2.11");
  EXPECT_EQ(Device().logicVersion.Word(), 211);
}

// 600 bytes is 3 pages (256 + 256 + 88). The four writes are a placeholder at address 0, then
// pages 2 and 1, then the real page 0 last.
TEST_F(UploadsTest, ProcessorImageWritesAPlaceholderFirstAndTheRealFirstPageLast) {
  const Bytes image = ImageBytes(600);
  WriteFile("uk1a1211.bin", image);
  ASSERT_EQ(Upgrade(Step::Processor).code, Ok);

  ASSERT_EQ(device_.pages.size(), 4u);
  const uint32_t expectedOrder[] = {0, 2, 1, 0};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(device_.pages[i].code, 0x20);
    EXPECT_EQ(device_.pages[i].address, expectedOrder[i]);
  }
  EXPECT_EQ(device_.pages[0].data, Bytes(256, 0xFF))
      << "over the serial line the placeholder is blank";
  // The last write carries the image's first 256 bytes to address 0, replacing the placeholder.
  EXPECT_EQ(device_.pages[3].data, Bytes(image.begin(), image.begin() + 256));
  // Without the logic flag the processor lines are the first.
  EXPECT_EQ(Line(1, 0), "Loading Processor and HI Files");
  EXPECT_EQ(Line(1, 4), "   Uploading 4 block of 4 ... Done");
  EXPECT_EQ(Line(1, 5), "   Upload version info: 2.11");
}

// One row: its printed name, the port id the fake reports, and whether the placeholder must begin
// with the boot vector.
struct PlaceholderCase {
  const char* name;
  PortId port;
  bool bootVector;
};

void PrintTo(const PlaceholderCase& c, std::ostream* os) {
  *os << c.name;
}

class PlaceholderTest : public UploadsTest,
                        public ::testing::WithParamInterface<PlaceholderCase> {};

// Over USB and Ethernet the placeholder starts with the boot vector. The double's name tells
// nothing: the port is known by its id.
TEST_P(PlaceholderTest, PlaceholderStartsWithTheBootVectorOverUsbAndEthernet) {
  const auto& c = GetParam();
  FakeDevicePort port("any", c.port);
  Connect(PXR, 101, port);
  WriteFile("upxr1213.bin", ImageBytes(300));
  ASSERT_EQ(Upgrade(Step::Processor).code, Ok);
  ASSERT_FALSE(port.pages.empty());
  const Bytes vector = {0x18, 0x5C, 0xE0, 0x6B, 0x80, 0x00, 0xEA, 0x1B, 0x80, 0x03, 0x16, 0x9F};
  const Bytes& first = port.pages[0].data;
  EXPECT_EQ(std::equal(vector.begin(), vector.end(), first.begin()), c.bootVector);
  EXPECT_EQ(first[0] == 0xFF, !c.bootVector);
  EXPECT_EQ(first[12], 0xFF);
}

// The last argument names each instance after its row, so failures show Usb, Ethernet or Serial.
INSTANTIATE_TEST_SUITE_P(Uploads, PlaceholderTest,
                         ::testing::Values(PlaceholderCase{"Usb", kPortUsb, true},
                                           PlaceholderCase{"Ethernet", kPortEthernet, true},
                                           PlaceholderCase{"Serial", kPortSerialObject, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(UploadsTest, BiosFlagPutsTheProcessorLinesAtTheTop) {
  SetUploadBios(true);  // the logic flag stays set
  ASSERT_EQ(UploadFirmware(Job()).code, FailedLoadFile);
  EXPECT_EQ(Line(1, 0), "Loading Processor BIOS File");
  EXPECT_EQ(Line(1, 2), "   Loading file ... Failed: missing file");
  EXPECT_TRUE(Line(1, 7).empty());
}

struct PageFailureCase {
  const char* name;
  bool processor;
  ResultCode expected;
};

// The row's name where a test lists its parameter, instead of the bytes of the row.
void PrintTo(const PageFailureCase& c, std::ostream* os) {
  *os << c.name;
}

class PageFailureTest : public UploadsTest,
                        public ::testing::WithParamInterface<PageFailureCase> {};

// A bad sum on the third page stops the upload there; the logic upload reports it as a broken
// exchange, the processor upload passes the command's own result on.
TEST_P(PageFailureTest, ThirdPageAnsweredWithAWrongSum) {
  const auto& c = GetParam();
  WriteFile("pk1a1211.sop", ImageBytes(31146));
  WriteFile("uk1a1211.bin", ImageBytes(2000));
  for (uint32_t attempt = 0; attempt < 3; ++attempt) {
    device_.CorruptPage(3 + attempt);
  }
  const ResultCode result = Upgrade(c.processor ? Step::Processor : Step::Logic).code;
  EXPECT_EQ(result, c.expected);
  const uint32_t line = 4;
  EXPECT_NE(Line(1, line).find(" Failed: CRC"), std::string::npos) << Line(1, line);
  EXPECT_EQ(device_.pages.size(), 5u) << "two pages, then three attempts at the third";
}

INSTANTIATE_TEST_SUITE_P(Uploads, PageFailureTest,
                         ::testing::Values(PageFailureCase{"Logic", false, CommunicationFailed},
                                           PageFailureCase{"Processor", true, Crc}),
                         [](const auto& info) { return info.param.name; });

TEST_F(UploadsTest, SilentDeviceMidUploadShowsNoResponse) {
  WriteFile("pk1a1211.sop", ImageBytes(31146));
  // Writes from the 40th on get no answer, so the upload line stops at block 40.
  device_.SilentFromPage(40);
  EXPECT_EQ(Upgrade(Step::Logic).code, CommunicationFailed);
  EXPECT_EQ(Line(1, 4), "   Uploading 40 block of 122 ... Failed: no response");
}

// A failed upload says where and why beside its lines: the page and the port's reason
// (a device gone is not a silence), or the image and the folder it was looked for in.
TEST_F(UploadsTest, OutcomeNamesTheFailingPageOrFileWithItsReason) {
  struct Case {
    const char* name;
    bool processor;
    bool image;
    std::function<void(FakeDevicePort&)> script;
    std::string step;
    std::string detail;  // "<folder>" stands for the package folder
  };
  const std::vector<Case> cases = {
      {"adapter pulled at page 40", false, true,
       [](FakeDevicePort& d) {
         // From the 40th read call on, each read fails with a port that is gone, which must read
         // differently from a silence.
         d.SetReadFailure(PortStatus::Gone("/dev/ttyUSB0", EIO));
         d.FailCallsFrom(PortOp::kRead, 40);
       },
       "logic upload", "page 40 of 122: /dev/ttyUSB0 is gone (EIO)"},
      {"silent from page 40", false, true, [](FakeDevicePort& d) { d.SilentFromPage(40); },
       "logic upload", "page 40 of 122: no response"},
      {"third processor page refused", true, true,
       [](FakeDevicePort& d) {
         for (uint32_t attempt = 0; attempt < 3; ++attempt) {
           d.CorruptPage(3 + attempt);
         }
       },
       "processor upload", std::string("page 3 of 9: ") + ResultText(Crc)},
      {"no image", false, false, [](FakeDevicePort&) {}, "loading pk1a1211.sop",
       "pk1a1211.sop: no such file in <folder>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevicePort device;
    Connect(KL1A, 101, device);
    // Removes the previous case's logic image so the "no image" case finds none.
    std::filesystem::remove(folder_ / "pk1a1211.sop");
    if (c.image) {
      WriteFile("pk1a1211.sop", ImageBytes(31146));
      WriteFile("uk1a1211.bin", ImageBytes(2000));
    }
    c.script(device);
    const Outcome outcome = Upgrade(c.processor ? Step::Processor : Step::Logic);
    EXPECT_FALSE(outcome.Succeeded());
    EXPECT_EQ(outcome.step, c.step);
    std::string detail = c.detail;
    if (const auto at = detail.find("<folder>"); at != std::string::npos) {
      // 8 is the length of "<folder>".
      detail.replace(at, 8, folder_.string());
    }
    EXPECT_EQ(outcome.detail, detail);
  }
}

// The reason the loader found reaches the detail beside the image's name and folder, in the
// same words the other reasons use; nothing is sent when an image cannot be used.
TEST_F(UploadsTest, ImageFailureDetailCarriesTheLoadersReason) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> plant;
    ResultCode code;
    std::string detail;  // "<folder>" stands for the package folder
  };
  std::vector<Case> cases = {
      {"missing", [](const std::filesystem::path&) {}, FailedLoadFile,
       "pk1a1211.sop: no such file in <folder>"},
      {"folder", [](const std::filesystem::path& f) { create_directory(f / "pk1a1211.sop"); },
       FailedLoadFile, "pk1a1211.sop: a folder, not a file in <folder>"},
      {"longer than the device takes",
       [](const std::filesystem::path& f) {
         std::ofstream(f / "pk1a1211.sop").close();
         // 1 << 20 is 1048576, the size quoted in the detail.
         resize_file(f / "pk1a1211.sop", 1 << 20);
       },
       DamagedFile, "pk1a1211.sop: 1048576 bytes, more than the device takes (31146) in <folder>"},
  };
#ifndef _WIN32
  // A link loop: only a POSIX file system makes one for a test.
  cases.push_back({"link loop",
                   [](const std::filesystem::path& f) {
                     // Two links pointing at each other, so resolving either one never ends.
                     create_symlink(f / "loop.sop", f / "pk1a1211.sop");
                     create_symlink(f / "pk1a1211.sop", f / "loop.sop");
                   },
                   FailedLoadFile, "pk1a1211.sop: too many levels of symbolic links in <folder>"});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(folder_ / "loop.sop");
    // remove_all because the "folder" case leaves a directory under the image's name.
    std::filesystem::remove_all(folder_ / "pk1a1211.sop");
    c.plant(folder_);
    const Outcome outcome = UploadFirmware(Job());
    EXPECT_EQ(outcome.code, c.code);
    std::string detail = c.detail;
    if (const auto at = detail.find("<folder>"); at != std::string::npos) {
      detail.replace(at, 8, folder_.string());
    }
    EXPECT_EQ(outcome.detail, detail);
  }
  EXPECT_TRUE(device_.pages.empty()) << "a page went out";
}

struct BlockProgressCase {
  const char* name;
  UploadStep step;
  uint32_t page;
  uint32_t line;
  uint32_t blocks;
};

void PrintTo(const BlockProgressCase& c, std::ostream* os) {
  *os << c.name;
}

class BlockProgressTest : public UploadsTest,
                          public ::testing::WithParamInterface<BlockProgressCase> {
 protected:
  // Writes the image the step needs and runs it. Logic and processor go through Upgrade; any other
  // step goes through UploadUpgradeCode for RIFSX7, with usb_ made the current port first.
  ResultCode Upload(UploadStep step) {
    switch (step) {
      case UploadStep::Logic:
        WriteFile("pk1a1211.sop", ImageBytes(31146));
        return Upgrade(Step::Logic).code;
      case UploadStep::Processor:
        WriteFile("uk1a1211.bin", ImageBytes(1000));
        return Upgrade(Step::Processor).code;
      default:
        WriteFile("urx7usu1101.bin", ImageBytes(1000));
        engine_.SetCurrentPort(usb_);
        return UploadUpgradeCode(Job(), RIFSX7).code;
    }
  }
  FakeDevicePort usb_{"USB", kPortUsb};
};

// Every block of an upload reaches the front end as data beside the text: the step, block n of m
// counting up, and the step's end when its result is appended.
TEST_P(BlockProgressTest, EveryBlockIsCountedAsData) {
  const auto& c = GetParam();
  ASSERT_EQ(Upload(c.step), Ok);
  std::vector<UploadProgress> counted;
  while (const auto notice = engine_.Notices().TryTake()) {
    const DisplayChange& change = notice->change;
    if (change.page == c.page && change.line == c.line && change.progress.Any()) {
      EXPECT_EQ(change.progress.step, c.step);
      counted.push_back(change.progress);
    }
  }
  // For example the Logic row expects 122 + 1 = 123 notices and the UpgradeCode row 2.
  ASSERT_EQ(counted.size(), c.blocks + (c.step == UploadStep::UpgradeCode ? 0 : 1));
  for (uint32_t i = 0; i < c.blocks; ++i) {
    EXPECT_EQ(counted[i].block, i + 1);
    EXPECT_EQ(counted[i].blocks, c.blocks);
    EXPECT_FALSE(counted[i].ended);
  }
  if (c.step != UploadStep::UpgradeCode) {
    EXPECT_TRUE(counted.back().ended) << "\" Done\" ends the step";
    EXPECT_EQ(counted.back().block, c.blocks);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Uploads, BlockProgressTest,
    ::testing::Values(BlockProgressCase{"Logic", UploadStep::Logic, 1, 4, 122},
                      BlockProgressCase{"Processor", UploadStep::Processor, 1, 4, 5},
                      // Two pages of 512 bytes; the search line's text stays as it is.
                      BlockProgressCase{"UpgradeCode", UploadStep::UpgradeCode, 0, 1, 2}),
    [](const auto& info) { return info.param.name; });

struct ImageRefusalCase {
  const char* name;
  bool logic;
  DeviceType type;
  uint16_t hardware;
  bool bios;
  const char* file;  // empty: no file at all
  size_t length;
  ResultCode expected;
  const char* loadingLine;
};

void PrintTo(const ImageRefusalCase& c, std::ostream* os) {
  *os << c.name;
}

class ImageRefusalTest : public UploadsTest,
                         public ::testing::WithParamInterface<ImageRefusalCase> {};

TEST_P(ImageRefusalTest, RefusedBeforeAnyPageReachesTheDevice) {
  const auto& c = GetParam();
  Connect(c.type, c.hardware, device_);
  if (*c.file != '\0') {
    WriteFile(c.file, ImageBytes(c.length));
  }
  const ResultCode result = Upgrade(c.logic ? Step::Logic : Step::Processor, c.bios).code;
  EXPECT_EQ(result, c.expected);
  EXPECT_TRUE(device_.Chunks().empty());
  EXPECT_EQ(Line(1, 2), c.loadingLine);
}

INSTANTIATE_TEST_SUITE_P(
    Uploads, ImageRefusalTest,
    ::testing::Values(
        ImageRefusalCase{"LogicOneByteShort", true, KL1A, 101, false, "pk1a1211.sop", 31145,
                         DamagedFile, "   Loading file ... Failed: damaged file"},
        ImageRefusalCase{"LogicMissing", true, KL1A, 101, false, "", 0, FailedLoadFile,
                         "   Loading file ... Failed: missing file"},
        ImageRefusalCase{"Lnk40eWrongLength", false, LNK40E, 104, false, "ul4e1211.bin", 6072,
                         DamagedFile, "   Loading file ... Failed: damaged file"},
        ImageRefusalCase{"BiosWrongSum", false, PXR, 101, true, "ubpxr1213.bin", 14848, DamagedFile,
                         "   Loading file ... Failed: damaged file"},
        ImageRefusalCase{"UnservedRevision", true, KL1A, 103, false, "", 0, FailedLoadFile,
                         "   Loading file ... Failed: missing file"}),
    [](const auto& info) { return info.param.name; });

// A whole firmware upgrade writes its lines in the same order as the steps always did: each
// image's loading lines right before its own upload, although every image was read first.
TEST_F(UploadsTest, FirmwareUpgradeLinesKeepTheirOrder) {
  WriteFile("pk1a1211.sop", ImageBytes(31146));
  WriteFile("uk1a1211.bin", ImageBytes(600));
  while (engine_.Notices().TryTake()) {
  }
  ASSERT_EQ(UploadFirmware(Job()).code, Ok);

  // Every line change of page 1, in the order the display model took it.
  std::vector<std::pair<uint32_t, std::string>> changes;
  while (const auto notice = engine_.Notices().TryTake()) {
    const DisplayChange& change = notice->change;
    if (notice->kind == Notice::Kind::Display && change.kind == DisplayChange::Kind::Line &&
        change.page == 1) {
      changes.emplace_back(change.line, change.text);
    }
  }
  std::vector<std::pair<uint32_t, std::string>> steps;
  for (const auto& change : changes) {
    // Drops block counts still under way, such as "   Uploading 5 block of 122 ...", but keeps the
    // final "... Done" line.
    const bool blockUnderWay = change.second.rfind("   Uploading ", 0) == 0 &&
                               change.second.find(" Done") == std::string::npos;
    if (!blockUnderWay) {
      steps.push_back(change);
    }
  }
  const std::vector<std::pair<uint32_t, std::string>> expected = {
      {0, "Loading Logic and DSP Files"},
      {1, "   File Version KL1A: V2.11.1"},
      {2, "   Loading file ..."},
      {2, "   Loading file ... Done"},
      {3, "Uploading Logic and DSP Files"},
      {4, "   Uploading 122 block of 122 ... Done"},
      {5, "   Upload version info: 2.11"},
      {7, "Loading Processor and HI Files"},
      {8, "   File Version KL1A: V2.11.1"},
      {9, "   Loading file ..."},
      {9, "   Loading file ... Done"},
      {10, "Uploading Processor and HI Files"},
      {11, "   Uploading 4 block of 4 ... Done"},
      {12, "   Upload version info: 2.11"},
  };
  EXPECT_EQ(steps, expected);
  EXPECT_EQ(device_.pages.size(), 122u + 4u);
  EXPECT_EQ(device_.eepromWrite.size(), 64u);
}

// The first step that fails ends the upgrade with its result: no processor page after a failed
// logic upload, no record after a failed image upload.
TEST_F(UploadsTest, FailedStepEndsTheUpgrade) {
  const struct {
    const char* name;
    uint32_t silentFromPage;
    ResultCode expected;
    uint32_t logicPages;
    uint32_t processorPages;
  } cases[] = {
      {"logic page 40 unanswered", 40, CommunicationFailed, 39, 0},
      {"processor page 2 unanswered", 122 + 2, NoResponse, 122, 1},
  };
  WriteFile("pk1a1211.sop", ImageBytes(31146));
  WriteFile("uk1a1211.bin", ImageBytes(600));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevicePort device;
    Connect(KL1A, 101, device);
    device.SilentFromPage(c.silentFromPage);
    EXPECT_EQ(UploadFirmware(Job()).code, c.expected);
    uint32_t logic = 0;
    uint32_t processor = 0;
    // Code 0x10 counts as a logic page and any other code as a processor page.
    for (const auto& page : device.pages) {
      (page.code == 0x10 ? logic : processor) += 1;
    }
    EXPECT_EQ(logic, c.logicPages);
    EXPECT_EQ(processor, c.processorPages);
    EXPECT_TRUE(device.eepromWrite.empty()) << "the upgrade was recorded";
  }
}

// The MT50P has no logic image: its upgrade skips that step whatever the flags, and the processor
// lines keep their place below it.
TEST_F(UploadsTest, Mt50pUpgradeHasNoLogicStep) {
  Connect(MT50P, 101, device_);
  WriteFile("um5p1211.bin", ImageBytes(600));
  ASSERT_EQ(UploadFirmware(Job()).code, Ok);
  ASSERT_EQ(device_.pages.size(), 4u);
  for (const auto& page : device_.pages) {
    EXPECT_EQ(page.code, 0x20);
  }
  EXPECT_EQ(Line(1, 0), "");
  EXPECT_EQ(Line(1, 7), "Loading Processor and HI Files");
  EXPECT_EQ(Line(1, 9), "   Loading file ... Done");
}

struct PackageCheckCase {
  const char* name;
  DeviceType type;
  uint16_t hardware;
  bool bios;
  const char* logicFile;  // empty: none written
  size_t logicLength;
  const char* processorFile;  // empty: none written
  size_t processorLength;
  ResultCode expected;
  std::vector<std::string> lines;  // page 1, lines 0 to 12
};

void PrintTo(const PackageCheckCase& c, std::ostream* os) {
  *os << c.name;
}

class PackageCheckTest : public UploadsTest,
                         public ::testing::WithParamInterface<PackageCheckCase> {};

// A package with one bad image sends nothing at all, the good images before it included. The
// images read before the bad one show "Done", the bad one its failure, and no upload line follows.
TEST_P(PackageCheckTest, BadImageStopsTheUpgradeBeforeItsFirstPage) {
  const auto& c = GetParam();
  Connect(c.type, c.hardware, device_);
  SetUploadBios(c.bios);
  if (*c.logicFile != '\0') {
    WriteFile(c.logicFile, ImageBytes(c.logicLength));
  }
  if (*c.processorFile != '\0') {
    WriteFile(c.processorFile, ImageBytes(c.processorLength));
  }
  EXPECT_EQ(UploadFirmware(Job()).code, c.expected);
  EXPECT_TRUE(device_.Chunks().empty()) << "nothing may reach the device";
  std::vector<std::string> lines;
  // Compares exactly as many lines as the row lists, including the empty ones that prove no upload
  // line followed.
  for (uint32_t i = 0; i < c.lines.size(); ++i) {
    lines.push_back(Line(1, i));
  }
  EXPECT_EQ(lines, c.lines);
}

const std::vector<std::string> kLogicLoaded = {
    "Loading Logic and DSP Files",
    "   File Version KL1A: V2.11.1",
    "   Loading file ... Done",
    "",
    "",
    "",
    "",
};

std::vector<std::string> AfterGoodLogic(const char* loadingLine) {
  std::vector<std::string> lines = kLogicLoaded;
  lines.insert(lines.end(),
               {"Loading Processor and HI Files", "   File Version KL1A: V2.11.1", loadingLine});
  return lines;
}

INSTANTIATE_TEST_SUITE_P(
    Uploads, PackageCheckTest,
    ::testing::Values(
        PackageCheckCase{"EmptyProcessorImage", KL1A, 101, false, "pk1a1211.sop", 31146,
                         "uk1a1211.bin", 0, DamagedFile,
                         AfterGoodLogic("   Loading file ... Failed: damaged file")},
        PackageCheckCase{"ProcessorOnePastTheFlash", KL1A, 101, false, "pk1a1211.sop", 31146,
                         "uk1a1211.bin", 56 * 256 + 1, DamagedFile,
                         AfterGoodLogic("   Loading file ... Failed: damaged file")},
        PackageCheckCase{"ProcessorMissing", KL1A, 101, false, "pk1a1211.sop", 31146, "", 0,
                         FailedLoadFile,
                         AfterGoodLogic("   Loading file ... Failed: missing file")},
        PackageCheckCase{"LogicTooLong",
                         KL1A,
                         101,
                         false,
                         "pk1a1211.sop",
                         31147,
                         "uk1a1211.bin",
                         1000,
                         DamagedFile,
                         {"Loading Logic and DSP Files", "   File Version KL1A: V2.11.1",
                          "   Loading file ... Failed: damaged file", "", "", "", "", ""}},
        PackageCheckCase{"EmptyBiosImage",
                         PXR,
                         101,
                         true,
                         "",
                         0,
                         "ubpxr1213.bin",
                         0,
                         DamagedFile,
                         {"Loading Processor BIOS File", "   File Version PXR(-TP): V2.13.1",
                          "   Loading file ... Failed: damaged file", "", "", "", "", ""}}),
    [](const auto& info) { return info.param.name; });

TEST_F(UploadsTest, UpgradeCodeBeyondThePageIndexIsNotSent) {
  FakeDevicePort usb("USB", kPortUsb);
  engine_.SetCurrentPort(usb);
  // 256 * 512 + 1 bytes is one byte more than 256 pages of 512 bytes. It is refused with nothing
  // sent and no jump.
  WriteFile("urx7usu1101.bin", ImageBytes(256 * 512 + 1));
  EXPECT_EQ(UploadUpgradeCode(Job(), RIFSX7).code, FailedLoadFile);
  EXPECT_TRUE(usb.Chunks().empty());
  EXPECT_EQ(usb.jumps, 0);
}

TEST_F(UploadsTest, LogicRefusedForAnUnknownDevice) {
  // Without a known type the version line prints the fallback text shown, and no chunk goes out.
  Connect(kNoDeviceType, 101, device_);
  EXPECT_EQ(Upgrade(Step::Logic).code, InvalidParameter);
  EXPECT_EQ(Line(1, 1), "   File Version Unknown: V0.00.(null)");
  EXPECT_TRUE(device_.Chunks().empty());
}

TEST_F(UploadsTest, RecordUpgradeWritesTheBuildTextAndThePackageVersion) {
  // Build.txt's 22 bytes, CR LF included, replace the first user text, with 0xFF from byte 22 on.
  // The second text starts at byte 30. The last four bytes hold both versions as 0x00D3, which is
  // 211.
  Device().userText[0] = "old text";
  Device().userText[1] = "second";
  WriteFile("Build.txt", std::string("Build 2026-12-10 rc1\r\n"));
  ASSERT_EQ(Upgrade(Step::Record).code, Ok);
  EXPECT_TRUE(device_.pages.empty());
  ASSERT_EQ(device_.eepromWrite.size(), 64u);
  const std::string text1(device_.eepromWrite.begin(), device_.eepromWrite.begin() + 22);
  EXPECT_EQ(text1, "Build 2026-12-10 rc1\r\n");
  EXPECT_EQ(device_.eepromWrite[22], 0xFF);
  EXPECT_EQ(std::string(device_.eepromWrite.begin() + 30, device_.eepromWrite.begin() + 36),
            "second");
  EXPECT_EQ(Bytes(device_.eepromWrite.begin() + 60, device_.eepromWrite.end()),
            (Bytes{0x00, 0xD3, 0x00, 0xD3}));
  EXPECT_EQ(Device().userText[0], "Build 2026-12-10 rc1\r\n");
}

TEST_F(UploadsTest, RecordUpgradeWithoutBuildTextKeepsUserText1) {
  // With no Build.txt the first text stays, and both versions in the record come from what the
  // device now holds.
  Device().userText[0] = "Main stage left";
  ASSERT_EQ(Upgrade(Step::Record).code, Ok);
  EXPECT_EQ(std::string(device_.eepromWrite.begin(), device_.eepromWrite.begin() + 15),
            "Main stage left");
  // The record follows what the device now holds for both versions.
  EXPECT_EQ(Device().logicVersion.Word(), 211);
  EXPECT_EQ(Device().processorVersion.Word(), 211);
}

TEST_F(UploadsTest, UserTextKeepsTheVersionsAndCutsAt30Bytes) {
  Device().logicVersion = VersionWord::Of(205);
  Device().processorVersion = VersionWord::Of(207);
  JobRequest request;
  // A 40-byte first text is cut to 30; the empty second text leaves byte 30 as 0xFF. The versions
  // already held, 205 and 207, fill the last four bytes.
  request.newUserText = {std::string(40, 'x'), ""};
  engine_.SetRequest(request);
  ASSERT_EQ(UploadUserText(Job()).code, Ok);
  EXPECT_EQ(Bytes(device_.eepromWrite.begin() + 60, device_.eepromWrite.end()),
            (Bytes{0x00, 205, 0x00, 207}));
  EXPECT_EQ(Device().userText[0], std::string(30, 'x'));
  EXPECT_EQ(Device().userText[1], "");
  EXPECT_EQ(device_.eepromWrite[30], 0xFF);
}

TEST_F(UploadsTest, EraseCountDependsOnTypeAndHardware) {
  const struct {
    DeviceType type;
    uint16_t hardware;
    uint32_t bytes;
  } cases[] = {{KL1B, 201, 896}, {KL1B, 101, 384}, {KL1A, 201, 896}, {MT10E, 201, 384}};
  for (const auto& c : cases) {
    FakeDevicePort device;
    Connect(c.type, c.hardware, device);
    EXPECT_EQ(EraseDeviceSettings(Job()).code, Ok);
    EXPECT_EQ(device.erasedBytes, c.bytes) << GetShortName(c.type) << " " << c.hardware;
  }
}

TEST_F(UploadsTest, UpgradeCodeGoesIn128BytePartsThenTheJump) {
  FakeDevicePort usb("USB", kPortUsb);
  engine_.SetCurrentPort(usb);
  // 1000 bytes fill 2 pages of 512, each sent as 4 parts of 128, so 8 parts. Byte 5 of a part is
  // its page and byte 6 its part within the page. The image ends before 1024, so the last part's
  // final byte (index 135) is 0xFF. Exactly one jump follows.
  WriteFile("urx7usu1101.bin", ImageBytes(1000));
  ASSERT_EQ(UploadUpgradeCode(Job(), RIFSX7).code, Ok);
  ASSERT_EQ(usb.upgradeCodeParts.size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(usb.upgradeCodeParts[i][5], i / 4) << "page index";
    EXPECT_EQ(usb.upgradeCodeParts[i][6], i % 4) << "part";
  }
  EXPECT_EQ(usb.upgradeCodeParts[7][136 - 1], 0xFF) << "the last page is filled with FF";
  EXPECT_EQ(usb.jumps, 1);
}

TEST_F(UploadsTest, UpgradeCodeRefusals) {
  FakeDevicePort usb("USB", kPortUsb);
  engine_.SetCurrentPort(usb);
  // RIFEngine is refused as a parameter, and KL1A has no upgrade code file. On device_, the serial
  // port, the file is not found even though it exists, and usb_ gets nothing.
  EXPECT_EQ(UploadUpgradeCode(Job(), RIFEngine).code, InvalidParameter);
  EXPECT_EQ(UploadUpgradeCode(Job(), KL1A).code, FailedLoadFile) << "KL1A has no upgrade code";
  WriteFile("urx7usu1101.bin", ImageBytes(1000));
  engine_.SetCurrentPort(device_);  // the serial port names no upgrade code file
  EXPECT_EQ(UploadUpgradeCode(Job(), RIFSX7).code, FailedLoadFile);
  EXPECT_TRUE(usb.Chunks().empty());
}

}  // namespace
}  // namespace veltr::test
