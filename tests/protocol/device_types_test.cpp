/*
 * Checks the device type table and the lookups built on it. A device is identified from its eight
 * identifier bytes and hardware word, from its short name, or from three device code bytes. Each
 * row's names, baud rate, file code, package version, revision digit, logic image size and
 * firmware facts are read back. Every lookup also takes a DeviceTypeTable; without one it uses the
 * built-in table, which lets the added-row test copy BuiltInDeviceTypes, append a row and compare
 * both. The last tests decode a serial number from a 64-byte area whose bytes are offset-coded.
 */
#include "protocol/device_types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace veltr {
namespace {

HardwareVersion Hw(uint16_t word) {
  // Splits the word into high and low bytes: Hw(476) is {1, 220}, since 1 * 256 + 220 = 476.
  return {static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word & 0xFF)};
}

std::string Describe(DeviceType type, uint16_t hw) {
  return std::string(GetShortName(type)) + " hw " + std::to_string(hw);
}

DeviceType Identify(const char* identifier, HardwareVersion hw) {
  std::array<uint8_t, 8> bytes{};
  // Copies exactly eight bytes with no terminator, so the blanks are part of the identifier and
  // take part in the match.
  std::memcpy(bytes.data(), identifier, bytes.size());
  return TypeFromIdentifier(bytes.data(), hw);
}

TEST(TypeFromIdentifier, MatchesEightRawBytesAndTheHardwareWord) {
  struct Case {
    const char* identifier;  // always 8 bytes
    uint8_t hwHigh;
    uint8_t hwLow;
    DeviceType expected;
  };
  // The same identifier maps to different types by hardware word. '   KL1 A' at word 220 is
  // KL1A_96k, but with high byte 1 the word is 476 and the type is plain KL1A.
  const Case cases[] = {
      {"   KL1 A", 0, 220, KL1A_96k},      {"   KL1 A", 0, 101, KL1A},
      {"   KL1 A", 1, 220, KL1A},  // word 476, not 220
      {"   KL1 B", 0, 220, KL1B_96k},      {"   KL1 B", 0, 102, KL1B},
      {"   KL1 B", 1, 220, KL1B},          {"  KL1 AP", 0, 220, KL1AP},
      {"KL1 A   ", 0, 101, kNoDeviceType},  // blanks at the end instead of the front
      {"MT10    ", 0, 101, kNoDeviceType}, {"   mt10e", 0, 120, kNoDeviceType},  // case counts
      {"     pxr", 0, 101, kNoDeviceType}, {"        ", 0, 0, kNoDeviceType},
      {"PX 16IN1", 0, 102, PXP16In},  // shares its first letters with " PX 16IN"
      {" PX 16IN", 0, 102, PX16In},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.identifier + "'");
    EXPECT_EQ(Identify(c.identifier, {c.hwHigh, c.hwLow}), c.expected);
  }
}

TEST(TypeFromIdentifier, EveryReportedIdentifierGivesItsType) {
  struct Case {
    DeviceType type;
    const char* identifier;
    uint16_t hw;
  };
  // Each identifier is padded to eight bytes with leading blanks (some fill all eight with
  // letters) and paired with a hardware word the type reports.
  const Case cases[] = {
      {KL1A, "   KL1 A", 101},      {KL1A_96k, "   KL1 A", 220},  {KL1AP, "  KL1 AP", 230},
      {KL1B, "   KL1 B", 101},      {KL1B_96k, "   KL1 B", 220},  {MT10, "    MT10", 101},
      {MT10E, "   MT10E", 120},     {MT20E, "   MT20E", 120},     {MT40E, "   MT40E", 120},
      {MT50P, "   MT50P", 101},     {RIFEngine, "MorvexIE", 101}, {RIFRack, "MorvexIR", 101},
      {LNK40E, "   LNK4E", 104},    {PX16In, " PX 16IN", 102},    {PX16Out, "PX 16OUT", 102},
      {PX8_8, "  PX 8/8", 102},     {PXP16In, "PX 16IN1", 102},   {PXP8_8, " PX 8/81", 102},
      {HM1, "     HM1", 110},       {HS1, "     HS1", 101},       {HBA210USB, " HUSB210", 110},
      {HBA310USB, " HUSB310", 110}, {MT30E, "   MT30E", 220},     {RIFSX7, "  RIFSX7", 101},
      {PXR, "     PXR", 101},       {PXRFX, "  PXR-FX", 101},     {MT10RFX, "MT10R-FX", 101},
      {MT20RFX, "MT20R-FX", 101},   {MT30RFX, "MT30R-FX", 101},   {VR2TP, "  VR2-TP", 101},
      {VR8RFX, " VR8R-FX", 101},    {PL1TP, "  PL1-TP", 220},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.type, c.hw));
    EXPECT_EQ(Identify(c.identifier, Hw(c.hw)), c.type);
  }
}

TEST(DeviceTypeTables, RowValues) {
  struct Case {
    DeviceType type;
    const char* shortName;
    const char* longName;
    int32_t baud;
    std::optional<std::string> fileCode;
    int32_t version;
  };
  // Out-of-range numbers (kDeviceTypeCount and -1000) give the same Unknown values as
  // kNoDeviceType. PXRSeries has a short name but no long name or file code.
  const Case cases[] = {
      {KL1A, "KL1A", "KL1A (Stage Box device)", 19200, "k1a", 211},
      {KL1A_96k, "KL1A-96k", "KL1A-96k (Stage Box device)", 19200, "k1a", 211},
      {KL1B_96k, "KL1B-96k", "KL1B-96k (Front of House device)", 19200, "k1b", 211},
      {MT10, "MT10", "MT10", 57600, "m10", 211},
      {MT10E, "MT10E", "MT10E", 115200, "m1e", 211},
      {RIFEngine, "RIF Engine", "Morvex Veltrano Interface (Engine)", 57600, "rif", 134},
      {RIFRack, "RIF Rack", "Morvex Veltrano Interface (Rack)", 57600, "rif", 134},
      {HM1, "HM1", "Halvik Veltrano Interface HM1 (Main Card)", 115200, "hm1", 211},
      {HBA310USB, "HBA-310-USB", "HBA-310-USB", 57600, "h31", 110},
      {PXR, "PXR(-TP)", "PXR(-TP)", 115200, "pxr", 213},
      {PXRSeries, "PXR-Series", "Unknown device", 115200, std::nullopt, 213},
      {MT10RFX, "MT10R-FX", "MT10R-FX", 115200, "10r", 213},
      {VR8RFX, "VR8R-FX", "VR8R-FX", 115200, "v8r", 211},
      {PL1TP, "PL1-TP", "Pellor Veltrano Interface PL1-TP", 115200, "pl1", 0},
      {kNoDeviceType, "Unknown", "Unknown device", 19200, std::nullopt, 0},
      {kDeviceTypeCount, "Unknown", "Unknown device", 19200, std::nullopt, 0},
      {-1000, "Unknown", "Unknown device", 19200, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_STREQ(GetShortName(c.type), c.shortName);
    EXPECT_STREQ(GetLongName(c.type), c.longName);
    EXPECT_EQ(BaudRateForType(c.type), c.baud);
    EXPECT_EQ(GetFileCode(c.type), c.fileCode);
    EXPECT_EQ(DefaultPackageVersion(c.type), c.version);
  }
}

TEST(GetRevisionDigit, ServedRevisionsOnly) {
  struct Case {
    DeviceType type;
    uint16_t hw;
    std::optional<std::string> digit;
  };
  // A digit is given only for words listed for the type, and unlisted words give nullopt. KL1AP
  // answers for both 230 and 231, and MT30E gives 2 at both 0 and 65535.
  const Case cases[] = {
      {KL1A, 101, "1"},
      {KL1A, 102, "2"},
      {KL1A, 201, "3"},
      {KL1B, 210, "3"},
      {KL1A, 103, std::nullopt},
      {KL1A, 220, std::nullopt},
      {KL1A_96k, 220, "3"},
      {KL1B_96k, 101, std::nullopt},
      {KL1AP, 230, "4"},
      {KL1AP, 231, "4"},
      {KL1AP, 101, std::nullopt},
      {MT10, 111, "1"},
      {MT10E, 103, "1"},
      {MT40E, 120, "2"},
      {MT10E, 101, std::nullopt},
      {MT20E, 101, "1"},
      {MT20E, 120, "2"},
      {MT20E, 103, std::nullopt},
      {RIFRack, 101, "1"},
      {LNK40E, 104, "1"},
      {LNK40E, 101, std::nullopt},
      {PXP8_8, 104, "1"},
      {HM1, 110, "2"},
      {HBA210USB, 110, "1"},
      {MT30E, 0, "2"},
      {MT30E, 65535, "2"},
      {PL1TP, 999, "1"},
      {PXRSeries, 101, std::nullopt},
      {kNoDeviceType, 101, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.type, c.hw));
    EXPECT_EQ(GetRevisionDigit(c.type, Hw(c.hw)), c.digit);
  }
}

TEST(GetLogicImageSize, ByTypeAndHardware) {
  struct Case {
    DeviceType type;
    uint16_t hw;
    uint32_t size;
  };
  // The size can change at a hardware threshold: KL1B has 31146 at 199 and 97652 at 200, and HM1
  // changes between 109 and 110. MT50P reports 0 at every word tried.
  const Case cases[] = {
      {KL1B, 199, 31146},      {KL1B, 200, 97652},      {KL1AP, 231, 97652},  {MT10, 101, 97652},
      {MT10E, 119, 163172},    {MT30E, 101, 212392},    {MT20E, 120, 212392}, {HM1, 109, 163172},
      {HM1, 110, 212392},      {MT50P, 101, 0},         {MT50P, 65535, 0},    {HS1, 101, 54908},
      {HBA210USB, 110, 69900}, {LNK40E, 104, 163172},   {PXR, 101, 235820},   {PXRFX, 101, 773864},
      {PXRSeries, 101, 0},     {kNoDeviceType, 101, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.type, c.hw));
    EXPECT_EQ(GetLogicImageSize(c.type, Hw(c.hw)), c.size);
  }
}

TEST(IsHardwareSupported, MinimumRevisions) {
  struct Case {
    DeviceType type;
    uint16_t hw;
    bool supported;
  };
  // Types with no minimum, and kNoDeviceType, are supported even at word 0, while MT30E needs at
  // least 120.
  const Case cases[] = {
      {MT30E, 119, false}, {MT30E, 120, true},       {MT10E, 103, false}, {MT20E, 119, false},
      {MT40E, 120, true},  {HM1, 109, false},        {HM1, 110, true},    {KL1A, 0, true},
      {LNK40E, 0, true},   {kNoDeviceType, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.type, c.hw));
    EXPECT_EQ(IsHardwareSupported(c.type, Hw(c.hw)), c.supported);
  }
}

// The firmware facts of every row against the lists they come from, so that a slip in one row of
// the table shows: which types take an upgrade code, how far the processor flash reaches, which
// types have a BIOS, a logic image, a processor length from the package, a large settings area.
TEST(DeviceTypeTables, FirmwareFactsOfEveryType) {
  // Restates each firmware fact as the list of types it holds for, so each row is checked against
  // an independent list.
  const auto in = [](DeviceType type, std::initializer_list<DeviceType> types) {
    return std::find(types.begin(), types.end(), type) != types.end();
  };
  // Walks every number from kNoDeviceType up to kDeviceTypeCount. The FX generation is taken as
  // the contiguous range PXR to PL1TP.
  for (DeviceType type = kNoDeviceType; type < kDeviceTypeCount; ++type) {
    SCOPED_TRACE(GetShortName(type));
    const bool fxGeneration = type >= PXR && type <= PL1TP;
    const bool takesCode = in(type, {MT20E, RIFEngine, RIFRack, RIFSX7}) || fxGeneration;
    // Types that take an upgrade code use 512-byte pages; RIFEngine and RIFRack take one but
    // refuse it.
    EXPECT_EQ(GetUpgradeCodePageSize(type), takesCode ? 512u : 0u);
    EXPECT_EQ(IsUpgradeCodeRefused(type), in(type, {RIFEngine, RIFRack}));
    // Processor flash is 993 pages on RIFSX7, 1009 on the FX generation and 56 on the rest.
    EXPECT_EQ(GetProcessorPageCount(type), type == RIFSX7 ? 993u : fxGeneration ? 1009u : 56u);
    EXPECT_EQ(HasLogicImage(type), type != MT50P);
    EXPECT_EQ(HasPackageProcessorLength(type), type == LNK40E);
    EXPECT_EQ(GetMinimumBiosVersion(type), in(type, {PXR, PXRFX}) ? 108 : 0);
    EXPECT_EQ(GetBiosImageLength(type), in(type, {PXR, PXRFX, VR8RFX}) ? 14848u : 0u);
    EXPECT_EQ(GetBiosImageSum(type), type == PXR                 ? 2149098u
                                     : in(type, {PXRFX, VR8RFX}) ? 2149384u
                                                                 : 0u);
    // The 896-byte settings area appears only for KL1A and KL1B at word 201; at word 101 every
    // type gives 384.
    EXPECT_EQ(GetSettingsAreaSize(type, Hw(201)), in(type, {KL1A, KL1B}) ? 896u : 384u);
    EXPECT_EQ(GetSettingsAreaSize(type, Hw(101)), 384u);
  }
}

TEST(TypeFromShortName, ExactNamesOnly) {
  // Every row's short name must lead back to its own number. The lookup is exact, so a trailing
  // blank, lower case or the prefix 'PXR' finds nothing.
  for (DeviceType type = 0; type < kDeviceTypeCount; ++type) {
    EXPECT_EQ(TypeFromShortName(GetShortName(type)), type) << GetShortName(type);
  }
  struct Case {
    const char* name;
    DeviceType expected;
  };
  const Case cases[] = {
      {"PXR(-TP)", PXR},        {"PXR", kNoDeviceType},     {"kl1a", kNoDeviceType},
      {"KL1A ", kNoDeviceType}, {"Unknown", kNoDeviceType}, {"", kNoDeviceType},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TypeFromShortName(c.name), c.expected) << "'" << c.name << "'";
  }
}

// A new device type is one row: a copy of the table with a row added finds that row in every
// lookup, by its number, its identifier, its device codes and its short name, while the built-in
// table knows nothing of it.
TEST(DeviceTypeTables, AnAddedRowIsFoundByEveryLookup) {
  // Copying the built-in rows gives the appended row the next number, rows.size().
  std::vector<DeviceTypeRow> rows(BuiltInDeviceTypes().begin(), BuiltInDeviceTypes().end());
  const DeviceType added = static_cast<DeviceType>(rows.size());
  // Starts from the PXRFX row and overwrites the fields the checks below read, so the expected
  // values differ from PXRFX's.
  DeviceTypeRow row = rows[PXRFX];
  row.shortName = "MT60R-FX";
  row.longName = "MT60R-FX (test)";
  row.identifier = {"MT60R-FX", 0};
  row.codes = {{{0x30, 0x30, kAnyByte, kAnyByte}, {0x94, 0x94, 12, kAnyByte}}};
  row.baud = 57600;
  row.fileCode = "60r";
  row.packageVersion = 301;
  // Below word 150 the logic size is 1000, from 150 on it is 2000, as the checks at 149 and 150
  // show.
  row.logicSize = {150, 1000, 2000};
  // Only word 150 has a revision digit, so 151 gives nullopt.
  row.revision = {nullptr, {{{150, "5"}}}};
  row.minimumHardware = 140;
  row.processorPages = 77;
  row.upgradeCode = {256, true};
  row.logicImage = kNoLogic;
  row.processorLength = kPackageLength;
  row.minimumBios = 99;
  row.bios = {1234, 5678};
  // Word 150 reaches the large 896-byte settings area, while 101 stays at 384.
  row.largeSettingsHardware = 150;
  rows.push_back(row);
  const DeviceTypeTable table(rows);
  const HardwareVersion hw = Hw(150);

  EXPECT_TRUE(IsKnownDeviceType(added, table));
  EXPECT_FALSE(IsKnownDeviceType(added));
  EXPECT_STREQ(GetShortName(added, table), "MT60R-FX");
  EXPECT_STREQ(GetShortName(added), "Unknown");
  EXPECT_STREQ(GetLongName(added, table), "MT60R-FX (test)");
  EXPECT_EQ(GetFileCode(added, table), "60r");
  EXPECT_EQ(BaudRateForType(added, table), 57600);
  EXPECT_EQ(DefaultPackageVersion(added, table), 301);
  EXPECT_EQ(GetRevisionDigit(added, hw, table), "5");
  EXPECT_EQ(GetRevisionDigit(added, Hw(151), table), std::nullopt);
  EXPECT_EQ(GetLogicImageSize(added, Hw(149), table), 1000u);
  EXPECT_EQ(GetLogicImageSize(added, hw, table), 2000u);
  EXPECT_FALSE(IsHardwareSupported(added, Hw(139), table));
  EXPECT_TRUE(IsHardwareSupported(added, Hw(140), table));
  EXPECT_EQ(GetProcessorPageCount(added, table), 77u);
  EXPECT_EQ(GetUpgradeCodePageSize(added, table), 256u);
  EXPECT_TRUE(IsUpgradeCodeRefused(added, table));
  EXPECT_FALSE(HasLogicImage(added, table));
  EXPECT_TRUE(HasPackageProcessorLength(added, table));
  EXPECT_EQ(GetMinimumBiosVersion(added, table), 99);
  EXPECT_EQ(GetBiosImageLength(added, table), 1234u);
  EXPECT_EQ(GetBiosImageSum(added, table), 5678u);
  EXPECT_EQ(GetSettingsAreaSize(added, hw, table), 896u);
  EXPECT_EQ(GetSettingsAreaSize(added, Hw(101), table), 384u);
  EXPECT_EQ(TypeFromShortName("MT60R-FX", table), added);
  EXPECT_EQ(TypeFromShortName("MT60R-FX"), kNoDeviceType);

  std::array<uint8_t, 8> identifier{};
  std::memcpy(identifier.data(), "MT60R-FX", identifier.size());
  EXPECT_EQ(TypeFromIdentifier(identifier.data(), hw, table), added);
  EXPECT_EQ(TypeFromIdentifier(identifier.data(), hw), kNoDeviceType);

  // Its own code, and its variant of the code the FX racks share; the other variants stay theirs.
  EXPECT_EQ(DecodeDeviceType(0x30, 0xFF, 0xFF, table), added);
  EXPECT_EQ(DecodeDeviceType(0x30, 0xFF, 0xFF), kNoDeviceType);
  EXPECT_EQ(DecodeDeviceType(0x94, 12, 0xFF, table), added);
  // Without the added row, 0x94 with 12 decodes to PXRFX. The new pattern claims only that
  // variant: 5 stays MT10RFX and 0xFF still falls to PXRFX.
  EXPECT_EQ(DecodeDeviceType(0x94, 12, 0xFF), PXRFX);
  EXPECT_EQ(DecodeDeviceType(0x94, 5, 0xFF, table), MT10RFX);
  EXPECT_EQ(DecodeDeviceType(0x94, 0xFF, 0xFF, table), PXRFX);

  // A row bound to a hardware word wins over the row it shares its identifier with.
  DeviceTypeRow highRate = row;
  highRate.shortName = "MT60R-FX-HR";
  // Same identifier, bound to word 300 and given no codes, so only an identifier lookup at exactly
  // that word reaches it; at 301 the unbound row answers.
  highRate.identifier = {"MT60R-FX", 300};
  highRate.codes = {};
  rows.push_back(highRate);
  const DeviceTypeTable withHighRate(rows);
  EXPECT_EQ(TypeFromIdentifier(identifier.data(), Hw(300), withHighRate), added + 1);
  EXPECT_EQ(TypeFromIdentifier(identifier.data(), Hw(301), withHighRate), added);
}

// Builds a serial area the way a device stores it: each value coded as 232 - value, the next
// coded byte lying as many bytes further down as the low four bits of this one (0 meaning 16).
std::array<uint8_t, 64> CodeSerialArea(uint8_t value0, uint8_t value1, uint8_t letter,
                                       int8_t high) {
  std::array<uint8_t, 64> area{};
  area.fill(0x5A);  // filler the walk must never read
  const uint8_t values[] = {value0, value1, letter, static_cast<uint8_t>(high)};
  // The walk starts at byte 58 and moves down. 34 codes to 198 (0xC6), whose low bits are 6, so
  // the next value goes at 52.
  size_t position = 58;
  for (uint8_t value : values) {
    const uint8_t coded = static_cast<uint8_t>(232 - value);
    area[position] = coded;
    // A low nibble of 0 steps 16: 8 codes to 224 (0xE0), so the next byte sits at 42.
    position -= (coded & 15) == 0 ? 16 : (coded & 15);
  }
  return area;
}

TEST(DecodeSerialNumber, OffsetCodedArea) {
  struct Case {
    uint8_t value0;
    uint8_t value1;
    uint8_t letter;
    int8_t high;
    std::optional<std::string> text;
  };
  // The number is high * 200 + value0, shown with at least four digits: 6 * 200 + 34 = 1234, 8
  // gives 0008, and 127 * 200 = 25400. '@' and '[' sit just outside 'A' to 'Z'.
  const Case cases[] = {
      {34, 7, 'B', 6, "B-07-1234"},
      {8, 24, 'Z', 0, "Z-24-0008"},  // value0 coded 224 and value1 coded 208: both steps of 16
      {'A' + 0, 0, 'A', 49, "A-00-9865"},  // 49 * 200 + 65
      {0, 99, 'M', 127, "M-99-25400"},     // number above 9999 keeps all its digits
      {34, 7, 'a', 6, std::nullopt},       // lower case is not a letter here
      {34, 7, '@', 6, std::nullopt},
      {34, 7, '[', 6, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("none"));
    const auto area = CodeSerialArea(c.value0, c.value1, c.letter, c.high);
    EXPECT_EQ(DecodeSerialNumber(area.data()), c.text);
  }
}

TEST(DecodeSerialNumber, TheB07Example) {
  // Written out byte by byte: 232 - 34 = 0xC6 at 58, steps 6 to 52; 232 - 7 = 0xE1, step 1 to 51;
  // 232 - 'B' = 0xA6, step 6 to 45; 232 - 6 = 0xE2.
  std::array<uint8_t, 64> area{};
  area[58] = 0xC6;
  area[52] = 0xE1;
  area[51] = 0xA6;
  area[45] = 0xE2;
  EXPECT_EQ(DecodeSerialNumber(area.data()), std::optional<std::string>("B-07-1234"));
}

}  // namespace
}  // namespace veltr
