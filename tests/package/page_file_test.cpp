/*
 * Checks how files are read into fixed-size pages and how the loaded length and byte sum are
 * judged. A load fills one block of pages, padded with 0xFF past the file's end, and returns a
 * FileStatus that, when false, carries a kind, an errno and a message. Inputs are written into a
 * temporary folder through the TempFolderTest helpers (Write, PathOf, MakeSparse, MakeSpecial,
 * UnlessBlocked), then loaded, and the page count, recorded length, byte count and byte sum are
 * checked. The last tests pass a length or sum to the validators, which judge BIOS, logic and
 * processor images by device type, hardware version and package table.
 */
#include "package/page_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "package/package_description.h"
#include "package/regular_file.h"
#include "temp_folder.h"

namespace veltr {
namespace {

// Bytes 0, 1, 2, ... 255, 0, 1, ... so that a page shifted by one shows.
std::string Ramp(size_t length) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) {
    // Masking with 0xFF keeps each value in one byte, so 600 bytes run 0..255 twice and then
    // 0..87.
    bytes[i] = static_cast<char>(i & 0xFF);
  }
  return bytes;
}

using PageFileTest = TempFolderTest;

// The page count is the length rounded up to whole pages. 600 bytes in 256-byte pages need 3 pages
// (768 bytes), and bytes 600 to 767 must read 0xFF. 513 bytes in 512-byte pages spill one byte
// into a second page, and an empty file holds no pages at all.
TEST_F(PageFileTest, LoadsWholeFileIntoFfFilledPages) {
  struct Case {
    size_t length;
    uint32_t pageSize;
    uint32_t pages;
  };
  const Case cases[] = {
      {600, 256, 3}, {512, 512, 1}, {513, 512, 2}, {1, 256, 1}, {0, 256, 0}, {0, 512, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " bytes in pages of " + std::to_string(c.pageSize));
    const std::string bytes = Ramp(c.length);
    const std::string path = Write("image.sop", bytes);

    CVeltrPageFile file(c.pageSize);
    ASSERT_TRUE(file.Load(path));
    EXPECT_EQ(file.GetSize(), c.pages);
    EXPECT_EQ(file.GetFileLength(), c.length);
    EXPECT_EQ(file.ByteCount(), c.pages * c.pageSize);
    for (uint32_t i = 0; i < c.pages * c.pageSize; ++i) {
      // Bytes past the file's length come from the fill, not from the file, so they are expected
      // as 0xFF.
      const uint8_t expected = i < c.length ? static_cast<uint8_t>(bytes[i]) : 0xFF;
      ASSERT_EQ(file.Data()[i], expected) << "byte " << i;
    }
    for (uint32_t page = 0; page < c.pages; ++page) {
      // At(page) must point into the one contiguous block, page times page size bytes past Data().
      EXPECT_EQ(file.At(page), file.Data() + page * c.pageSize);
    }
  }
}

TEST_F(PageFileTest, PageSizeZeroFailsBeforeOpening) {
  const std::string path = Write("uk1ausu1101.bin", Ramp(100));
  CVeltrPageFile file(0);
  EXPECT_FALSE(file.Load(path));
  // The length is recorded right after opening; it stays untouched.
  EXPECT_EQ(file.GetFileLength(), 0u);
  EXPECT_EQ(file.GetSize(), 0u);
}

// Both a path that does not exist and the temporary folder itself fail; the first also leaves the
// page count at 0.
TEST_F(PageFileTest, MissingFileOrFolderFails) {
  CVeltrPageFile missing(256);
  EXPECT_FALSE(missing.Load(PathOf("pk1a1211.sop")));
  EXPECT_EQ(missing.GetSize(), 0u);

  CVeltrPageFile folder(256);
  EXPECT_FALSE(folder.Load(folder_.string()));
}

// A load that fails says why, in the system's words where the system refused, with its errno; a
// path root can read as well as anyone stands for each refusal.
TEST_F(PageFileTest, FailureKeepsTheReasonAndItsErrno) {
  struct Case {
    const char* name;
    std::function<std::string()> plant;  // gives the path to load
    FileStatus::Kind kind;
    int error;
    std::string text;
  };
  // Each plant builds its path after the folder is emptied. The limit passed below is 14336 bytes,
  // so a sparse file of 14337 is one byte over and its TooLong message quotes both numbers.
  std::vector<Case> cases = {
      {"missing", [this] { return PathOf("pk1a1211.sop"); }, FileStatus::Kind::Missing, ENOENT,
       "no such file"},
      {"folder", [this] { return MakeSpecial("pk1a1211.sop", SpecialFile::Folder); },
       FileStatus::Kind::NotPlain, 0, "a folder, not a file"},
      {"too long", [this] { return MakeSparse("pk1a1211.sop", 14337); }, FileStatus::Kind::TooLong,
       0, "14337 bytes, more than 14336"},
  };
#ifndef _WIN32
  // What only a POSIX file system can be made to do.
  cases.insert(cases.end(),
               {
                   {"under a file", [this] { return Write("fw", "x") + "/pk1a1211.sop"; },
                    FileStatus::Kind::Missing, ENOTDIR, "no such file"},
                   {"FIFO", [this] { return MakeSpecial("pk1a1211.sop", SpecialFile::Fifo); },
                    FileStatus::Kind::NotPlain, 0, "not a plain file"},
                   {"link loop",
                    [this] {
                      // The two links point at each other, so resolving either never reaches a
                      // file and the system reports ELOOP.
                      std::filesystem::create_symlink(PathOf("b.sop"), PathOf("pk1a1211.sop"));
                      std::filesystem::create_symlink(PathOf("pk1a1211.sop"), PathOf("b.sop"));
                      return PathOf("pk1a1211.sop");
                    },
                    FileStatus::Kind::SystemError, ELOOP, "too many levels of symbolic links"},
                   {"name too long", [this] { return PathOf(std::string(300, 'p') + ".sop"); },
                    FileStatus::Kind::SystemError, ENAMETOOLONG, "file name too long"},
               });
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptying and recreating the folder keeps a link or FIFO left by an earlier case from
    // colliding with the same name.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directory(folder_);
    const std::string path = c.plant();
    CVeltrPageFile file(256);
    const FileStatus loaded = file.Load(path, 14336);
    EXPECT_FALSE(loaded);
    EXPECT_EQ(loaded.GetKind(), c.kind);
    // Errno is 0 for the kinds the loader decides itself (NotPlain, TooLong) and the system's code
    // where the system refused.
    EXPECT_EQ(loaded.Errno(), c.error);
    EXPECT_EQ(loaded.Text(), c.text);
  }
}

// A file that ends before its recorded length (cut short while it was read) names the page the
// read failed in, and holds no pages that look whole.
TEST_F(PageFileTest, FileCutShortNamesThePage) {
  struct Case {
    uint64_t cutAt;
    std::string text;
  };
  // The handle records 31146 bytes, which is 122 pages of 256. Cut at 0, page 1 fails. Cut at
  // 10340 (40 * 256 + 100), 40 pages are whole and the read ends inside page 41. Cut at 31145,
  // only the last byte of page 122 (bytes 30976 to 31145) is missing.
  const Case cases[] = {
      {0, "page 1 of 122: the file ended early"},
      {40 * 256 + 100, "page 41 of 122: the file ended early"},
      {31145, "page 122 of 122: the file ended early"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = Write("pk1a1211.sop", Ramp(31146));
    CVeltrRegularFile opened;
    ASSERT_TRUE(opened.Open(path));
    // Truncating after Open is the point: the length was taken when the file was opened, so the
    // reads find fewer bytes than that length promises.
    std::filesystem::resize_file(path, c.cutAt);
    CVeltrPageFile file(256);
    // This Load takes the already opened file rather than a path, so it reads against the length
    // recorded at opening.
    const FileStatus loaded = file.Load(opened);
    EXPECT_EQ(loaded.GetKind(), FileStatus::Kind::EndedEarly);
    EXPECT_EQ(loaded.Text(), c.text);
  }
}

class PageFileSpecialTest : public TempFolderTest,
                            public ::testing::WithParamInterface<SpecialFile> {};

// Nothing but a plain file is an image: a FIFO would hold the open until a writer came, a device
// would stream without end.
TEST_P(PageFileSpecialTest, RefusedWithoutBlocking) {
  const std::string path = MakeSpecial("uk1a1211.bin", GetParam());
  CVeltrPageFile file(256);
  // UnlessBlocked gives no value when the load did not return, so an open that waits on a FIFO
  // fails the assertion instead of hanging the suite.
  const auto loaded = UnlessBlocked(path, [&] { return static_cast<bool>(file.Load(path)); });
  ASSERT_TRUE(loaded.has_value()) << "the load waited on the file";
  EXPECT_FALSE(*loaded);
  // The length stays 0, so a special file is refused before any length is recorded.
  EXPECT_EQ(file.GetFileLength(), 0u);
  EXPECT_EQ(file.GetSize(), 0u);
}

// The fourth argument names each instance after its parameter through SpecialFileName.
INSTANTIATE_TEST_SUITE_P(PageFile, PageFileSpecialTest,
                         ::testing::Values(SpecialFile::Fifo, SpecialFile::LinkToRandom,
                                           SpecialFile::DanglingLink),
                         [](const auto& info) { return SpecialFileName(info.param); });

TEST_F(PageFileTest, LongerThanTheLimitIsRefusedUnread) {
  constexpr uint64_t kFiveGiB = 5ull << 30;
  struct Case {
    uint64_t length;
    uint64_t limit;
    bool loads;
  };
  // A sparse file of 5 GiB (5368709120 bytes) takes little disk space yet exceeds both the small
  // limit and kMaxLength. A file exactly at the limit loads; one byte over does not.
  const Case cases[] = {
      {14336, 14336, true},
      {14337, 14336, false},
      {kFiveGiB, 14336, false},
      {kFiveGiB, CVeltrPageFile::kMaxLength, false},  // more than the 32-bit block holds
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " bytes, limit " + std::to_string(c.limit));
    const std::string path = MakeSparse("image.bin", c.length);
    CVeltrPageFile file(256);
    EXPECT_EQ(static_cast<bool>(file.Load(path, c.limit)), c.loads);
    // The length is known either way: the caller tells a file too long from one not there.
    EXPECT_EQ(file.GetFileLength(), c.length);
    // A loaded 14336-byte file holds exactly 56 pages of 256, so its byte count equals its length
    // with no padding.
    EXPECT_EQ(file.ByteCount(), c.loads ? c.length : 0u) << "nothing held of a refused file";
  }
}

TEST_F(PageFileTest, ByteSumCountsFileBytesOnly) {
  struct Case {
    std::string bytes;
    uint64_t sum;
  };
  // Each byte counts as unsigned: 1 + 2 + 128 = 131, 1000 * 254 = 254000, and an empty file sums
  // to 0.
  const Case cases[] = {
      {"", 0},
      {std::string(3, '\xFF'), 765},  // unsigned, and the FF fill of the page is not counted
      {std::string("\x01\x02\x80", 3), 131},
      {std::string(1000, '\xFE'), 254000},
  };
  for (const Case& c : cases) {
    const std::string path = Write("image.bin", c.bytes);
    CVeltrPageFile file(256);
    ASSERT_TRUE(file.Load(path));
    EXPECT_EQ(file.ByteSum(), c.sum) << c.bytes.size() << " bytes";
  }
}

// The byte count is pages times page size, 3 * 256 = 768, and a write through At(1) lands at
// Data()[256].
TEST(PageBuffer, ResizeCountsPagesAndFillsFf) {
  CVeltrPageBuffer buffer(256);
  ASSERT_TRUE(buffer.Resize(3));
  EXPECT_EQ(buffer.GetSize(), 3u);
  EXPECT_EQ(buffer.ByteCount(), 768u);
  buffer.At(1)[0] = 0x12;
  EXPECT_EQ(buffer.Data()[256], 0x12);

  // Reserve works in pages too: it grows to 4 pages and leaves a larger buffer alone.
  ASSERT_TRUE(buffer.Reserve(4));
  EXPECT_EQ(buffer.GetSize(), 4u);
  // Every byte reads 0xFF after growing, including the 0x12 written through At(1), so Reserve
  // refills the whole buffer rather than keeping old contents.
  for (uint32_t i = 0; i < buffer.ByteCount(); ++i) {
    ASSERT_EQ(buffer.Data()[i], 0xFF) << "byte " << i;
  }
  ASSERT_TRUE(buffer.Reserve(2));
  EXPECT_EQ(buffer.GetSize(), 4u);
}

TEST(PageBuffer, PageCountWhoseBytesDoNotFitIsRefused) {
  struct Case {
    uint32_t pageSize;
    uint32_t pages;
  };
  // 2^24 pages of 256 bytes would wrap the 32-bit byte count to 0.
  const Case cases[] = {{256, 1u << 24}, {512, (1u << 23) + 1}, {256, 0xFFFFFFFFu}};
  for (const Case& c : cases) {
    CVeltrPageBuffer buffer(c.pageSize);
    ASSERT_TRUE(buffer.Resize(2));
    EXPECT_FALSE(buffer.Resize(c.pages)) << c.pages << " pages of " << c.pageSize;
    EXPECT_EQ(buffer.GetSize(), 0u);
    EXPECT_EQ(buffer.ByteCount(), 0u);
  }
}

// A BIOS image of the right length whose bytes add up to sum.
std::string BiosImage(uint64_t sum) {
  const size_t length = 14848;
  // Each byte is sum / length, and the first sum % length bytes are one more, so the total is
  // exactly sum. 2149098 = 144 * 14848 + 10986 gives 10986 bytes of 145 and the rest 144.
  std::string bytes(length, static_cast<char>(sum / length));
  for (size_t i = 0; i < sum % length; ++i) {
    bytes[i] = static_cast<char>(sum / length + 1);
  }
  return bytes;
}

TEST_F(PageFileTest, BiosImageMustMatchItsType) {
  struct Case {
    DeviceType type;
    std::string bytes;
    bool valid;
  };
  // The two sums differ by 286, so a PXR image fails as PXRFX and the reverse. Dropping or adding
  // one byte moves the length off 14848. KL1A, whose BIOS length is 0 in the table test, accepts
  // only an empty file.
  const Case cases[] = {
      {PXR, BiosImage(2149098), true},
      {PXRFX, BiosImage(2149098), false},
      {PXRFX, BiosImage(2149384), true},
      {VR8RFX, BiosImage(2149384), true},
      {PXR, BiosImage(2149384), false},
      {PXR, BiosImage(2149098).substr(1), false},
      {PXR, BiosImage(2149098) + '\0', false},
      {KL1A, BiosImage(2149098), false},
      {KL1A, "", true},
      {kNoDeviceType, BiosImage(2149384), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(GetShortName(c.type)) + ", " + std::to_string(c.bytes.size()));
    const std::string path = Write("ubpxr1213.bin", c.bytes);
    CVeltrPageFile file(256);
    ASSERT_TRUE(file.Load(path));
    EXPECT_EQ(IsBiosImageValid(c.type, file.GetFileLength(), file.ByteSum()), c.valid);
  }
}

TEST(ImageValidation, LogicImageLengthByTypeAndHardware) {
  struct Case {
    DeviceType type;
    HardwareVersion hw;
    uint64_t length;
    bool valid;
  };
  // The length must equal GetLogicImageSize exactly. A length 2^32 above the right one still
  // fails, so the comparison keeps all 64 bits.
  const Case cases[] = {
      {KL1A, {0, 101}, 31146, true},
      {KL1A, {0, 101}, 31145, false},
      {KL1A, {0, 101}, 31147, false},
      {KL1B, {0, 210}, 97652, true},
      {HM1, {0, 110}, 212392, true},
      {HM1, {0, 109}, 212392, false},
      {MT50P, {0, 101}, 0, true},
      {MT50P, {0, 101}, 1, false},
      {KL1A, {0, 101}, 31146 + (1ull << 32), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsLogicImageValid(c.type, c.hw, c.length), c.valid)
        << GetShortName(c.type) << " hw " << c.hw.Word() << " length " << c.length;
  }
}

// Only LNK40E's processor length is checked: 6070 with the built-in table, or the described
// lnk40eProcessorLength once the package sets it. Other types accept any length.
TEST(ImageValidation, ProcessorImageLengthOnlyForLnk40e) {
  PackageVersionTable builtIn;
  PackageVersionTable described;
  described.lnk40eProcessorLength = 2280;
  struct Case {
    DeviceType type;
    uint64_t length;
    const PackageVersionTable* table;
    bool valid;
  };
  const Case cases[] = {
      {LNK40E, 6070, &builtIn, true},   {LNK40E, 6072, &builtIn, false},
      {LNK40E, 2280, &described, true}, {LNK40E, 6070, &described, false},
      {KL1A, 6072, &builtIn, true},     {PXR, 1, &described, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsProcessorImageValid(c.type, c.length, *c.table), c.valid)
        << GetShortName(c.type) << " length " << c.length;
  }
}

}  // namespace
}  // namespace veltr
