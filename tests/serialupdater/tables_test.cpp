// The updater's own tables: type codes from identifiers, texts, variants, serial numbers and the
// firmware package rules.
#include <gtest/gtest.h>

#include "devsim/serial_number.h"
#include "serialupdater/device_tables.h"
#include "serialupdater/updater.h"

namespace {

// One identifier case: the 8-character identifier as the device reports it, and the type code
// expected, 0 for none.
struct IdentifierCase {
  const char* name;
  const char* identifier;
  int type;
};

void PrintTo(const IdentifierCase& c, std::ostream* os) {
  *os << c.name;
}

class TypeFromIdentifierTest : public ::testing::TestWithParam<IdentifierCase> {};

TEST_P(TypeFromIdentifierTest, LastMatchingRowWins) {
  EXPECT_EQ(su::TypeFromIdentifier(GetParam().identifier), GetParam().type);
}

// Identifiers are matched by their place within the 8 characters: KL1 A moved to the front gives
// 0. PX 16IN1 gives 35 rather than the 30 of PX 16IN, because, as the test name says, a later
// matching row wins.
INSTANTIATE_TEST_SUITE_P(
    Identifiers, TypeFromIdentifierTest,
    ::testing::Values(
        IdentifierCase{"KL1A", "   KL1 A", 10}, IdentifierCase{"KL1AP", "  KL1 AP", 10},
        IdentifierCase{"KL1B", "   KL1 B", 11}, IdentifierCase{"MT10", "    MT10", 20},
        IdentifierCase{"MT10E", "   MT10E", 21}, IdentifierCase{"MT50P", "   MT50P", 28},
        IdentifierCase{"PX16In", " PX 16IN", 30}, IdentifierCase{"PX16In1dB", "PX 16IN1", 35},
        IdentifierCase{"MorvexEngine", "MorvexIE", 50}, IdentifierCase{"SX7", "  RIFSX7", 52},
        IdentifierCase{"HM1", "     HM1", 54}, IdentifierCase{"LNK40E", "   LNK4E", 61},
        // "PXR" in the last three characters, then the FX row by the middle ones.
        IdentifierCase{"PXR", "     PXR", 90}, IdentifierCase{"PXRFX", "  PXR-FX", 94},
        IdentifierCase{"MT10RFX", "MT10R-FX", 40}, IdentifierCase{"MT30RFX", "MT30R-FX", 42},
        IdentifierCase{"MT20RFX", "MT20R-FX", 44}, IdentifierCase{"RC16", "    RC16", 1},
        IdentifierCase{"MXU4400", " MXU4400", 100}, IdentifierCase{"HUSB210", " HUSB210", 110},
        IdentifierCase{"HUSB310", " HUSB310", 111}, IdentifierCase{"BlanksAtTheEnd", "KL1 A   ", 0},
        IdentifierCase{"Unknown", "  VR2-TP", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A hardware version and type code, with the variant character HwVariantOf must give; '0' where no
// rule applies.
struct VariantCase {
  const char* name;
  int hw;
  int type;
  char variant;
};

void PrintTo(const VariantCase& c, std::ostream* os) {
  *os << c.name;
}

class HwVariantTest : public ::testing::TestWithParam<VariantCase> {};

TEST_P(HwVariantTest, LaterRuleOverridesEarlier) {
  EXPECT_EQ(su::HwVariantOf(GetParam().hw, GetParam().type), GetParam().variant);
}

// The rules depend on both values: hardware 102 gives '2' for KL1A, '1' for type 30 and '0' for
// MT10, and 230 gives '4' for KL1A but '3' for KL1B.
INSTANTIATE_TEST_SUITE_P(
    Rules, HwVariantTest,
    ::testing::Values(VariantCase{"NoRule", 100, 20, '0'}, VariantCase{"Hw101", 101, 20, '1'},
                      VariantCase{"Hw102KL1A", 102, 10, '2'}, VariantCase{"Hw102PX", 102, 30, '1'},
                      VariantCase{"Hw102MT10", 102, 20, '0'}, VariantCase{"Hw110HM1", 110, 54, '2'},
                      VariantCase{"Hw110MT10E", 110, 21, 'v'},
                      VariantCase{"Hw120MT40E", 120, 26, '2'},
                      VariantCase{"Hw120MT10", 120, 20, '0'},
                      VariantCase{"Hw201KL1A", 201, 10, '3'},
                      VariantCase{"Hw230KL1A", 230, 10, '4'},
                      VariantCase{"Hw230KL1B", 230, 11, '3'}, VariantCase{"Hw201RC16", 201, 1, '1'},
                      VariantCase{"Hw202", 202, 20, '1'}, VariantCase{"Hw203", 203, 20, '2'}),
    [](const auto& info) { return std::string(info.param.name); });

// KL1A's connected text changes with the hardware version, and some versions have none: 225 gives
// nullopt. Caption and text are separate lookups, so 231 has a text but no caption.
TEST(TypeTexts, KL1TextsFollowTheHardwareVersion) {
  EXPECT_EQ(su::ConnectedText(10, 219), " You are connected to KL1A (Stage Box device).");
  EXPECT_EQ(su::ConnectedText(10, 220), " You are connected to KL1A-96k (Stage Box device).");
  EXPECT_EQ(su::ConnectedText(10, 231), " You are connected to KL1AP (Stage Box device).");
  EXPECT_EQ(su::ConnectedText(10, 225), std::nullopt) << "no text: the line keeps its own";
  EXPECT_EQ(su::ConnectedText(11, 221), std::nullopt);
  EXPECT_EQ(su::CaptionOf(10, 230), "Update: KL1AP");
  EXPECT_EQ(su::CaptionOf(10, 231), std::nullopt);
  EXPECT_EQ(su::CaptionOf(11, 220), "Update: KL1B");
  EXPECT_EQ(su::ConnectedText(35, 102), " You are connected to PX-16In-1dB.");
  EXPECT_EQ(su::CaptionOf(35, 102), "Update: PXP-16In (1dB)");
  // Type 0 has a connected text but no caption.
  EXPECT_EQ(su::ConnectedText(0, 101), " No supported device found!");
  EXPECT_EQ(su::CaptionOf(0, 101), std::nullopt);
}

// Hundreds go before the point and the rest follows as two digits: 102 gives V1.02, and 0 gives
// V0.00.
TEST(TypeTexts, VersionsShowWithTwoDecimals) {
  EXPECT_EQ(su::VersionText(214), "V2.14");
  EXPECT_EQ(su::VersionText(102), "V1.02");
  EXPECT_EQ(su::VersionText(0), "V0.00");
}

// The simulator's own coding of the serial number area, read back by the updater's decoding.
su::InfoBlock BlockWithSerial(const std::string& text) {
  const auto area = devsim::EncodeSerialNumber(text);
  EXPECT_TRUE(area.has_value()) << text;
  su::InfoBlock block{};
  // The device sends area byte 0 first, and the first byte received is index 127.
  for (std::size_t i = 0; area && i < area->size(); ++i) {
    // Area byte 0 goes to index 127, byte 1 to 126, and so on; the area must be at most 128 bytes.
    block[127 - i] = (*area)[i];
  }
  return block;
}

// An info block index, the byte received there, and the byte InfoBlockByte must keep.
struct ReceivedByteCase {
  const char* name;
  std::size_t index;
  std::uint8_t received;
  std::uint8_t kept;
};

void PrintTo(const ReceivedByteCase& c, std::ostream* os) {
  *os << c.name;
}

class InfoBlockByteTest : public ::testing::TestWithParam<ReceivedByteCase> {};

// Only the user texts read an erased byte as a blank; the versions, the unused bytes and the serial
// number area keep it.
TEST_P(InfoBlockByteTest, ErasedBytesBecomeBlanksOnlyInTheTexts) {
  EXPECT_EQ(su::InfoBlockByte(GetParam().index, GetParam().received), GetParam().kept);
}

// By the case names, indexes 4 to 63 hold the two texts, the versions lie below them, and the
// unused bytes and serial area lie above. Only 0xFF inside the texts becomes a blank, and other
// bytes pass unchanged.
INSTANTIATE_TEST_SUITE_P(
    Indexes, InfoBlockByteTest,
    ::testing::Values(ReceivedByteCase{"LastVersionByteStaysErased", 3, 0xFF, 0xFF},
                      ReceivedByteCase{"LastCharacterOfText2", 4, 0xFF, ' '},
                      ReceivedByteCase{"FirstCharacterOfText1", 63, 0xFF, ' '},
                      ReceivedByteCase{"UnusedByteAfterTheTextsStaysErased", 64, 0xFF, 0xFF},
                      ReceivedByteCase{"SerialAreaStaysErased", 69, 0xFF, 0xFF},
                      ReceivedByteCase{"OtherTextBytesPassUnchanged", 40, 0xFE, 0xFE}),
    [](const auto& info) { return std::string(info.param.name); });

// Round trip: the simulator's encoder writes the area, and DecodeSerialNumber must give the same
// text back, for letters at both ends of A to Z and digits 0000 and 9999.
TEST(SerialNumber, DecodesWhatTheDeviceStored) {
  for (const char* text : {"B-07-1234", "Z-99-0000", "A-00-9999", "K-42-0205"}) {
    EXPECT_EQ(su::DecodeSerialNumber(BlockWithSerial(text)), text);
  }
}

TEST(SerialNumber, ALetterOutsideAToZGivesNoText) {
  su::InfoBlock block = BlockWithSerial("B-07-1234");
  // The letter is the third value; find it by following the chain and spoil it.
  std::size_t p = 69;
  // Each value's low nibble gives the step to the next value, or 16 when it is 0; two steps from
  // index 69 reach the third value.
  for (int k = 0; k < 2; ++k) {
    p += (block[p] & 0x0F) != 0 ? (block[p] & 0x0F) : 16;
  }
  // Overwrites the letter's byte; the decoder must then give an empty string rather than a partial
  // serial.
  block[p] = static_cast<std::uint8_t>(232 - '4');
  EXPECT_EQ(su::DecodeSerialNumber(block), "");
}

// File names are built from the type's file rule, the variant and the type: KL1A with variant 3
// gives PL1A3214.sop and UL1A3214.bin.
TEST(FileRules, NamesCarryVariantAndPackageVersion) {
  const auto kl1a = su::FileRuleOf(10);
  ASSERT_TRUE(kl1a);
  EXPECT_EQ(su::LogicFileName(*kl1a, '3', 10), "PL1A3214.sop");
  EXPECT_EQ(su::ProcFileName(*kl1a, '3', 10), "UL1A3214.bin");
  const auto lnk = su::FileRuleOf(su::kLnk40eType);
  ASSERT_TRUE(lnk);
  EXPECT_EQ(su::ProcFileName(*lnk, '1', su::kLnk40eType), "UL4E1212.bin");
  // Type 0 has no file rule, and MT50P's rule has no logic code.
  EXPECT_FALSE(su::FileRuleOf(0));
  EXPECT_EQ(su::FileRuleOf(28)->logicCode, nullptr) << "MT50P has no logic step";
}

TEST(FileRules, LogicLengthsByHardware) {
  // KL1A has a logic length at hardware 199 but none at 200; a missing length gives nullopt.
  EXPECT_EQ(su::RequiredLogicLength(10, 199, '0'), 31146u);
  EXPECT_EQ(su::RequiredLogicLength(10, 200, '0'), std::nullopt);
  EXPECT_EQ(su::RequiredLogicLength(11, 201, '3'), 97652u);
  EXPECT_EQ(su::RequiredLogicLength(21, 115, 'v'), std::nullopt);
  EXPECT_EQ(su::RequiredLogicLength(24, 120, '2'), 212392u);
  EXPECT_EQ(su::RequiredLogicLength(54, 104, '1'), 163172u);
  EXPECT_EQ(su::RequiredLogicLength(100, 101, '1'), 22395u);
  EXPECT_EQ(su::RequiredLogicLength(100, 203, '2'), 22268u);
  EXPECT_EQ(su::RequiredLogicLength(100, 100, '0'), std::nullopt);
}

TEST(FileRules, LoadersRebootsAndEraseCounts) {
  // The loader depends on type and hardware: KL1A at 199 loads words, at 200 it has no loader, and
  // an unknown type has none.
  EXPECT_EQ(su::ProcLoaderOf(1, 201), su::ProcLoader::kConsole);
  EXPECT_EQ(su::ProcLoaderOf(10, 199), su::ProcLoader::kWords);
  EXPECT_EQ(su::ProcLoaderOf(10, 200), su::ProcLoader::kNone);
  EXPECT_EQ(su::ProcLoaderOf(11, 201), su::ProcLoader::kBlocks);
  EXPECT_EQ(su::ProcLoaderOf(100, 101), su::ProcLoader::kWords);
  EXPECT_EQ(su::ProcLoaderOf(111, 110), su::ProcLoader::kBlocks);
  EXPECT_EQ(su::ProcLoaderOf(0, 101), su::ProcLoader::kNone);
  EXPECT_TRUE(su::RebootsBetweenImages(1, 201));
  EXPECT_TRUE(su::RebootsBetweenImages(100, 101));
  EXPECT_TRUE(su::RebootsBetweenImages(10, 199));
  EXPECT_FALSE(su::RebootsBetweenImages(10, 200));
  EXPECT_FALSE(su::RebootsBetweenImages(28, 101));
  EXPECT_FALSE(su::RebootsBetweenImages(110, 110));
  // KL1A and KL1B at hardware 201 erase 896 bytes; the other cases here use 384.
  EXPECT_EQ(su::EraseCount(10, 201), 896);
  EXPECT_EQ(su::EraseCount(11, 201), 896);
  EXPECT_EQ(su::EraseCount(10, 202), 384);
  EXPECT_EQ(su::EraseCount(20, 201), 384);
}

// The package version texts parse back to numbers, and type 0 has an empty logic version text.
TEST(FileRules, PackageVersionsAsNumbers) {
  EXPECT_EQ(su::VersionNumber(su::LogicVersionText(50)), 134);
  EXPECT_EQ(su::VersionNumber(su::ProcVersionText(52)), 221);
  EXPECT_EQ(su::VersionNumber(su::LogicVersionText(1)), 102);
  EXPECT_EQ(su::LogicVersionText(0), "");
}

// A device type is one row: a copy of the table with a row added knows the type in every lookup,
// and the built-in table stays as it was.
TEST(DeviceTableRows, ARowAddedToACopyIsFoundByEveryLookup) {
  // The row is appended to the copy only, so lookups without the table argument still use the
  // built-in table.
  su::DeviceTable types = su::BuiltInTypes();
  // Ranges split at 150: Below(150) covers 149 and From(150) covers 150. OnlyVariant('3') picks a
  // length by variant, and Only(160) picks a single hardware version.
  types.push_back({.code = 70,
                   .identifiers = {{13, "Q7X"}},
                   .connected = {{su::Below(150), "QX7 (old)"}, {su::From(150), "QX7"}},
                   .caption = "QX7 Rack",
                   .files = {"QX7", "PQX7", "UQX7"},
                   .logicVersion = "305",
                   .procVersion = "306",
                   .logicWithoutDsp = true,
                   .logicLength = {{su::Below(150), 1000}, {su::OnlyVariant('3'), 2000}},
                   .procLength = 4096,
                   .loader = {{su::Below(150), su::ProcLoader::kWords},
                              {su::From(150), su::ProcLoader::kBlocks}},
                   .reboots = su::Below(150),
                   .rebootSeconds = 2.5,
                   .settingsBytes = {{su::Only(160), 512}}});

  // The identifier must sit in the right place: RQ7X in the middle gives 0, and at the end gives
  // 70.
  EXPECT_EQ(su::TypeFromIdentifier("  RQ7X  ", types), 0);
  EXPECT_EQ(su::TypeFromIdentifier("    RQ7X", types), 70);
  EXPECT_EQ(su::TypeFromIdentifier("    RQ7X"), 0) << "the built-in table does not know it";
  EXPECT_EQ(su::TypeFromIdentifier("  PXR-FX", types), 94) << "the rows before it still work";
  EXPECT_EQ(su::ConnectedText(70, 149, types), " You are connected to QX7 (old).");
  EXPECT_EQ(su::ConnectedText(70, 150, types), " You are connected to QX7.");
  EXPECT_EQ(su::ConnectedText(70, 150), std::nullopt);
  EXPECT_EQ(su::CaptionOf(70, 101, types), "Update: QX7 Rack");
  const auto rule = su::FileRuleOf(70, types);
  ASSERT_TRUE(rule);
  EXPECT_STREQ(rule->name, "QX7");
  // Prefix PQX7, variant 3 and logic version 305 make PQX73305.sop; the processor file uses UQX7
  // and 306.
  EXPECT_EQ(su::LogicFileName(*rule, '3', 70, types), "PQX73305.sop");
  EXPECT_EQ(su::ProcFileName(*rule, '3', 70, types), "UQX73306.bin");
  EXPECT_EQ(su::VersionNumber(su::LogicVersionText(70, types)), 305);
  EXPECT_EQ(su::VersionNumber(su::ProcVersionText(70, types)), 306);
  EXPECT_TRUE(su::LogicWithoutDsp(70, types));
  // Hardware 140 is below 150, so it gives 1000. At 201 only variant 3 has a length, so variant 1
  // gets nullopt.
  EXPECT_EQ(su::RequiredLogicLength(70, 140, '0', types), 1000u);
  EXPECT_EQ(su::RequiredLogicLength(70, 201, '3', types), 2000u);
  EXPECT_EQ(su::RequiredLogicLength(70, 201, '1', types), std::nullopt);
  EXPECT_EQ(su::RequiredProcLength(70, types), 4096u);
  EXPECT_EQ(su::ProcLoaderOf(70, 149, types), su::ProcLoader::kWords);
  EXPECT_EQ(su::ProcLoaderOf(70, 150, types), su::ProcLoader::kBlocks);
  EXPECT_EQ(su::ProcLoaderOf(70, 150), su::ProcLoader::kNone);
  EXPECT_TRUE(su::RebootsBetweenImages(70, 149, types));
  EXPECT_FALSE(su::RebootsBetweenImages(70, 150, types));
  EXPECT_EQ(su::RebootSeconds(70, types), 2.5);
  // 512 applies only at hardware 160; at 161 the erase falls back to 384.
  EXPECT_EQ(su::EraseCount(70, 160, types), 512);
  EXPECT_EQ(su::EraseCount(70, 161, types), 384);
}

// The rows the jobs read besides the file rules: which images say "Logic Files", which processor
// file has one length, how long a device is given to start again.
TEST(DeviceTableRows, JobFactsOfTheBuiltInTypes) {
  // Types 1 and 100 say Logic Files; KL1A does not.
  EXPECT_TRUE(su::LogicWithoutDsp(1));
  EXPECT_TRUE(su::LogicWithoutDsp(100));
  EXPECT_FALSE(su::LogicWithoutDsp(10));
  // Of these types, only LNK40E has a fixed processor length; MT10 has none.
  EXPECT_EQ(su::RequiredProcLength(su::kLnk40eType), su::kLnk40eProcLength);
  EXPECT_EQ(su::RequiredProcLength(20), std::nullopt);
  EXPECT_EQ(su::RebootSeconds(1), 3.5);
  EXPECT_EQ(su::RebootSeconds(10), 1.0);
}

}  // namespace
