/*
 * Holds the built-in table of device types, one row per type, with that type's names, identifier,
 * device codes, baud rate and its rules for logic size, revision digit, flash pages, upgrade code,
 * BIOS image and settings area. Compile-time checks keep the table consistent: identifiers are
 * eight bytes, no identifier or code names two rows, and a type without logic has no logic size.
 * Every getter finds its row through Row, which falls back to kDefaultRow for a type outside the
 * table. Lookups from an identifier, a device code or a short name go through MostSpecific, which
 * picks the matching row that names the most bytes. The file also maps ports to transport rows and
 * decodes the coded serial number area.
 */
#include "protocol/device_types.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>

namespace veltr {
namespace {

// Read by GetLogicImageSize as {threshold, below, from}. For kKlLogic, a hardware word of 199
// gives 31146 bytes, and 200 or more gives 97652.
constexpr LogicSizeRule kKlLogic{200, 31146, 97652};
constexpr LogicSizeRule kMtELogic{120, 163172, 212392};
constexpr LogicSizeRule kHm1Logic{110, 163172, 212392};
// With a threshold of 0 no hardware word is below it, so `from` applies to every hardware version.
constexpr LogicSizeRule Fixed(uint32_t size) {
  return {0, 0, size};
}

// A non-null first member gives the same digit for any hardware. Otherwise the entries are matched
// on the exact hardware word. With kKlRevision, word 201 gives "3", and word 150 gives no digit.
constexpr RevisionRule kKlRevision{nullptr, {{{101, "1"}, {102, "2"}, {201, "3"}, {210, "3"}}}};
constexpr RevisionRule kKlHighRateRevision{nullptr, {{{220, "3"}}}};
constexpr RevisionRule kKlApRevision{nullptr, {{{230, "4"}, {231, "4"}}}};
constexpr RevisionRule kMt10Revision{nullptr, {{{101, "1"}, {110, "1"}, {111, "1"}}}};
constexpr RevisionRule kMtERevision{nullptr, {{{103, "1"}, {120, "2"}}}};
constexpr RevisionRule kMt20ERevision{nullptr, {{{101, "1"}, {120, "2"}}}};
constexpr RevisionRule kOnly101{nullptr, {{{101, "1"}}}};
constexpr RevisionRule kLnkRevision{nullptr, {{{104, "1"}}}};
constexpr RevisionRule kPxRevision{nullptr, {{{102, "1"}, {104, "1"}}}};
constexpr RevisionRule kHm1Revision{nullptr, {{{101, "1"}, {110, "2"}}}};
constexpr RevisionRule kHbaRevision{nullptr, {{{110, "1"}}}};
// Fixed digits that ignore the hardware word entirely.
constexpr RevisionRule kAlways1{"1", {}};
constexpr RevisionRule kAlways2{"2", {}};
// No digit for any hardware: GetRevisionDigit returns nullopt.
constexpr RevisionRule kNoRevision{nullptr, {}};

// The processor flash: 56 pages on the older boards, more on the RIFSX7 and the FX generation.
constexpr uint32_t kSmallFlash = 56;
constexpr uint32_t kSx7Flash = 993;
constexpr uint32_t kFxFlash = 1009;

// Read as {pageSize, refused}: a page size of 0 for types without upgrade code, and kRifCode is
// the only rule marked refused.
constexpr UpgradeCodeRule kNoCode{0, false};
constexpr UpgradeCodeRule kCode{512, false};
constexpr UpgradeCodeRule kRifCode{512, true};

// Read as {length, byteSum} by GetBiosImageLength and GetBiosImageSum; zero for types without a
// BIOS image.
constexpr BiosImageRule kNoBios{0, 0};
constexpr BiosImageRule kPxrBios{0x3A00, 2149098};
constexpr BiosImageRule kFxBios{0x3A00, 2149384};

// The KL1A and KL1B boards of hardware 2.01 carry the large settings area.
constexpr uint16_t kKlLargeSettings = 201;
// 896 bytes only when the hardware word equals the row's large-settings word; 384 in every other
// case.
constexpr uint32_t kLargeSettingsBytes = 896;
constexpr uint32_t kSettingsBytes = 384;

// A range of first code bytes, inclusive, with variant and number left open. Codes(0x31, 0x39)
// matches nine code values.
constexpr DeviceCodeRule Codes(uint8_t first, uint8_t last) {
  return {first, last, kAnyByte, kAnyByte};
}
constexpr DeviceCodeRule Code(uint8_t code) {
  return Codes(code, code);
}
// The FX racks share one code and tell their model by the variant byte.
constexpr DeviceCodeRule Variant(uint8_t code, uint8_t variant) {
  // Naming the variant byte ranks this rule above a plain Code of the same value. Answer 0x94 with
  // variant 5 ranks PXR-FX at 0 and MT10R-FX at 1, so MT10R-FX is chosen.
  return {code, code, variant, kAnyByte};
}
// The VR2-TP shares its second code with the PXR and tells itself by the number byte.
constexpr DeviceCodeRule Number(uint8_t code, uint8_t number) {
  return {code, code, kAnyByte, number};
}

// clang-format off
constexpr std::array<DeviceTypeRow, kDeviceTypeCount> kRows{{
//  short name     long name                                    identifier         device codes                              baud    code     ver  logic size     revision             min  processor    upgrade   logic     processor       min  BIOS      large
//                                                              and hardware                                                                                                           hw   flash        code      image     length          BIOS image     settings
  {"KL1A",        "KL1A (Stage Box device)",                   {"   KL1 A", 0},   {{Code(0x60)}},                           19200,  "k1a",   211, kKlLogic,      kKlRevision,         0,   kSmallFlash, kNoCode,  kLogic,   kAnyLength,     0,   kNoBios,  kKlLargeSettings},
  {"KL1A-96k",    "KL1A-96k (Stage Box device)",               {"   KL1 A", 220}, {{Code(0x61)}},                           19200,  "k1a",   211, kKlLogic,      kKlHighRateRevision, 0,   kSmallFlash, kNoCode,  kLogic,   kAnyLength,     0,   kNoBios,  0},
  {"KL1AP",       "KL1AP (Stage Box device)",                  {"  KL1 AP", 0},   {{Code(0x62)}},                           19200,  "k1a",   211, kKlLogic,      kKlApRevision,       0,   kSmallFlash, kNoCode,  kLogic,   kAnyLength,     0,   kNoBios,  0},
  {"KL1B",        "KL1B (Front of House device)",              {"   KL1 B", 0},   {{Code(0x70)}},                           19200,  "k1b",   211, kKlLogic,      kKlRevision,         0,   kSmallFlash, kNoCode,  kLogic,   kAnyLength,     0,   kNoBios,  kKlLargeSettings},
  {"KL1B-96k",    "KL1B-96k (Front of House device)",          {"   KL1 B", 220}, {{Code(0x71)}},                           19200,  "k1b",   211, kKlLogic,      kKlHighRateRevision, 0,   kSmallFlash, kNoCode,  kLogic,   kAnyLength,     0,   kNoBios,  0},
  {"MT10",        "MT10",                                      {"    MT10", 0},   {{Code(0x50)}},                           57600,  "m10",   211, Fixed(97652),  kMt10Revision,       0,   kSmallFlash, kNoCode,  kLogic,   kAnyLength,     0,   kNoBios,  0},
  {"MT10E",       "MT10E",                                     {"   MT10E", 0},   {{Code(0x51)}},                           115200, "m1e",   211, kMtELogic,     kMtERevision,        120, kSmallFlash, kNoCode,  kLogic,   kAnyLength,     0,   kNoBios,  0},
  {"MT20E",       "MT20E",                                     {"   MT20E", 0},   {{Code(0x54)}},                           115200, "m2e",   211, kMtELogic,     kMt20ERevision,      120, kSmallFlash, kCode,    kLogic,   kAnyLength,     0,   kNoBios,  0},
  {"MT40E",       "MT40E",                                     {"   MT40E", 0},   {{Code(0x56)}},                           115200, "m4e",   211, kMtELogic,     kMtERevision,        120, kSmallFlash, kNoCode,  kLogic,   kAnyLength,     0,   kNoBios,  0},
  {"MT50P",       "MT50P",                                     {"   MT50P", 0},   {},                                       115200, "m5p",   211, Fixed(0),      kOnly101,            0,   kSmallFlash, kNoCode,  kNoLogic, kAnyLength,     0,   kNoBios,  0},
  {"RIF Engine",  "Morvex Veltrano Interface (Engine)",        {"MorvexIE", 0},   {{Codes(0x31, 0x39), Codes(0x41, 0x43)}}, 57600,  "rif",   134, Fixed(97652),  kOnly101,            0,   kSmallFlash, kRifCode, kLogic,   kAnyLength,     0,   kNoBios,  0},
  {"RIF Rack",    "Morvex Veltrano Interface (Rack)",          {"MorvexIR", 0},   {},                                       57600,  "rif",   134, Fixed(97652),  kOnly101,            0,   kSmallFlash, kRifCode, kLogic,   kAnyLength,     0,   kNoBios,  0},
  {"LNK40E",      "LNK40E",                                    {"   LNK4E", 0},   {},                                       115200, "l4e",   211, Fixed(163172), kLnkRevision,        0,   kSmallFlash, kNoCode,  kLogic,   kPackageLength, 0,   kNoBios,  0},
  {"PX-16In",     "PX-16In",                                   {" PX 16IN", 0},   {{Code(0x80)}},                           57600,  "pxa",   211, Fixed(97652),  kPxRevision,         0,   kSmallFlash, kNoCode,  kLogic,   kAnyLength,     0,   kNoBios,  0},
  {"PX-16Out",    "PX-16Out",                                  {"PX 16OUT", 0},   {{Code(0x86)}},                           57600,  "pxb",   211, Fixed(97652),  kPxRevision,         0,   kSmallFlash, kNoCode,  kLogic,   kAnyLength,     0,   kNoBios,  0},
  {"PX-8/8",      "PX-8/8",                                    {"  PX 8/8", 0},   {{Code(0x83)}},                           57600,  "pxc",   211, Fixed(97652),  kPxRevision,         0,   kSmallFlash, kNoCode,  kLogic,   kAnyLength,     0,   kNoBios,  0},
  {"PXP-16In",    "PXP-16In",                                  {"PX 16IN1", 0},   {{Code(0x81)}},                           57600,  "pxf",   211, Fixed(97652),  kPxRevision,         0,   kSmallFlash, kNoCode,  kLogic,   kAnyLength,     0,   kNoBios,  0},
  {"PXP-8/8",     "PXP-8/8",                                   {" PX 8/81", 0},   {{Code(0x84)}},                           57600,  "pxg",   211, Fixed(97652),  kPxRevision,         0,   kSmallFlash, kNoCode,  kLogic,   kAnyLength,     0,   kNoBios,  0},
  {"HM1",         "Halvik Veltrano Interface HM1 (Main Card)", {"     HM1", 0},   {{Code(0x44)}},                           115200, "hm1",   211, kHm1Logic,     kHm1Revision,        110, kSmallFlash, kNoCode,  kLogic,   kAnyLength,     0,   kNoBios,  0},
  {"HS1",         "Halvik Veltrano Interface HS1 (Sub Card)",  {"     HS1", 0},   {{Code(0x45)}},                           115200, "hs1",   211, Fixed(54908),  kOnly101,            0,   kSmallFlash, kNoCode,  kLogic,   kAnyLength,     0,   kNoBios,  0},
  {"HBA-210-USB", "HBA-210-USB",                               {" HUSB210", 0},   {},                                       57600,  "h31",   110, Fixed(69900),  kHbaRevision,        0,   kSmallFlash, kNoCode,  kLogic,   kAnyLength,     0,   kNoBios,  0},
  {"HBA-310-USB", "HBA-310-USB",                               {" HUSB310", 0},   {},                                       57600,  "h31",   110, Fixed(69900),  kHbaRevision,        0,   kSmallFlash, kNoCode,  kLogic,   kAnyLength,     0,   kNoBios,  0},
  {"MT30E",       "MT30E",                                     {"   MT30E", 0},   {{Code(0x52)}},                           115200, "m3e",   211, Fixed(212392), kAlways2,            120, kSmallFlash, kNoCode,  kLogic,   kAnyLength,     0,   kNoBios,  0},
  {"RIFSX7",      "RIFSX7",                                    {"  RIFSX7", 0},   {},                                       115200, "rx7",   211, Fixed(773864), kAlways1,            0,   kSx7Flash,   kCode,    kLogic,   kAnyLength,     0,   kNoBios,  0},
  {"PXR(-TP)",    "PXR(-TP)",                                  {"     PXR", 0},   {{Code(0x90), Code(0x91)}},               115200, "pxr",   213, Fixed(235820), kAlways1,            0,   kFxFlash,    kCode,    kLogic,   kAnyLength,     108, kPxrBios, 0},
  {"PXR-FX",      "PXR-FX",                                    {"  PXR-FX", 0},   {{Code(0x94)}},                           115200, "pxx",   213, Fixed(773864), kAlways1,            0,   kFxFlash,    kCode,    kLogic,   kAnyLength,     108, kFxBios,  0},
  {"PXR-Series",  "Unknown device",                            {nullptr, 0},      {},                                       115200, nullptr, 213, Fixed(0),      kNoRevision,         0,   kFxFlash,    kCode,    kLogic,   kAnyLength,     0,   kNoBios,  0},
  {"MT10R-FX",    "MT10R-FX",                                  {"MT10R-FX", 0},   {{Code(0x20), Variant(0x94, 5)}},         115200, "10r",   213, Fixed(773864), kAlways1,            0,   kFxFlash,    kCode,    kLogic,   kAnyLength,     0,   kNoBios,  0},
  {"MT20R-FX",    "MT20R-FX",                                  {"MT20R-FX", 0},   {{Code(0x24), Variant(0x94, 6)}},         115200, "20r",   213, Fixed(773864), kAlways1,            0,   kFxFlash,    kCode,    kLogic,   kAnyLength,     0,   kNoBios,  0},
  {"MT30R-FX",    "MT30R-FX",                                  {"MT30R-FX", 0},   {{Code(0x22), Variant(0x94, 7)}},         115200, "30r",   213, Fixed(773864), kAlways1,            0,   kFxFlash,    kCode,    kLogic,   kAnyLength,     0,   kNoBios,  0},
  {"VR2-TP",      "VR2-TP",                                    {"  VR2-TP", 0},   {{Code(0x47), Number(0x91, 47)}},         115200, "v2r",   213, Fixed(235820), kAlways1,            0,   kFxFlash,    kCode,    kLogic,   kAnyLength,     0,   kNoBios,  0},
  {"VR8R-FX",     "VR8R-FX",                                   {" VR8R-FX", 0},   {{Code(0x28), Variant(0x94, 10)}},        115200, "v8r",   211, Fixed(773864), kAlways1,            0,   kFxFlash,    kCode,    kLogic,   kAnyLength,     0,   kFxBios,  0},
  {"PL1-TP",      "Pellor Veltrano Interface PL1-TP",          {"  PL1-TP", 0},   {{Code(0x10)}},                           115200, "pl1",   0,   Fixed(235820), kAlways1,            0,   kFxFlash,    kCode,    kLogic,   kAnyLength,     0,   kNoBios,  0},
}};
// clang-format on

static_assert(kRows.size() == static_cast<size_t>(kDeviceTypeCount), "one row per device type");

// TypeFromIdentifier compares exactly 8 bytes with memcmp, so every non-null identifier literal
// must be exactly 8 characters long.
constexpr bool IdentifiersAreEightBytes() {
  for (const DeviceTypeRow& row : kRows) {
    if (row.identifier.bytes != nullptr &&
        std::char_traits<char>::length(row.identifier.bytes) != 8) {
      return false;
    }
  }
  return true;
}
static_assert(IdentifiersAreEightBytes(), "identifiers are compared as 8 raw bytes");

// Rows without an identifier never clash. The same bytes with different hardware words are
// distinct rules: KL1A (0) and KL1A-96k (220) share "   KL1 A".
constexpr bool SameIdentifier(const IdentifierRule& a, const IdentifierRule& b) {
  return a.bytes != nullptr && b.bytes != nullptr && a.hardware == b.hardware &&
         std::char_traits<char>::compare(a.bytes, b.bytes, 8) == 0;
}

// Two rules that name the same bytes of an answer would leave the decision to the order of the
// rows; in this table no answer can match two of them, so the order never matters.
constexpr bool Overlap(const DeviceCodeRule& a, const DeviceCodeRule& b) {
  // Rules clash only if their code ranges meet and they name the same variant and number.
  // Code(0x91) of the PXR and Number(0x91, 47) of the VR2-TP do not clash, because the number byte
  // decides between them by rank.
  return a.first <= b.last && b.first <= a.last && a.variant == b.variant && a.number == b.number;
}

// Checks every pair of rows once (j starts after i), both on identifiers and on every pair of
// their code rules.
constexpr bool EveryAnswerNamesOneRow() {
  for (size_t i = 0; i < kRows.size(); ++i) {
    for (size_t j = i + 1; j < kRows.size(); ++j) {
      if (SameIdentifier(kRows[i].identifier, kRows[j].identifier)) {
        return false;
      }
      for (const DeviceCodeRule& a : kRows[i].codes) {
        for (const DeviceCodeRule& b : kRows[j].codes) {
          if (Overlap(a, b)) {
            return false;
          }
        }
      }
    }
  }
  return true;
}
static_assert(EveryAnswerNamesOneRow(), "an identifier or a device code names one row at most");

// A row marked kNoLogic, such as MT50P with Fixed(0), must give 0 for every hardware word.
constexpr bool TypesWithoutLogicExpectNoLogicImage() {
  for (const DeviceTypeRow& row : kRows) {
    if (!row.logicImage && (row.logicSize.below != 0 || row.logicSize.from != 0)) {
      return false;
    }
  }
  return true;
}
static_assert(TypesWithoutLogicExpectNoLogicImage(), "a type without logic has no logic size");

// What a type outside the table (and the type -1 of an unmatched identifier) behaves as.
// It keeps the logic step of a firmware upgrade, which is where an unknown device is refused.
constexpr DeviceTypeRow kDefaultRow{"Unknown",
                                    "Unknown device",
                                    {nullptr, 0},
                                    {},
                                    19200,
                                    nullptr,
                                    0,
                                    Fixed(0),
                                    kNoRevision,
                                    0,
                                    kSmallFlash,
                                    kNoCode,
                                    kLogic,
                                    kAnyLength,
                                    0,
                                    kNoBios,
                                    0};

// A type that IsKnownDeviceType rejects gets kDefaultRow's values from every getter, for example
// 19200 baud and no file code.
const DeviceTypeRow& Row(DeviceType type, DeviceTypeTable table) {
  return IsKnownDeviceType(type, table) ? table[static_cast<size_t>(type)] : kDefaultRow;
}

// The row that matches with the most bytes named: `rank` gives -1 for a row that does not match,
// else how many bytes beyond the first it names. Among equals the first row wins.
template <typename Rank>
DeviceType MostSpecific(DeviceTypeTable table, Rank rank) {
  // If no row ranks 0 or higher, the result stays kNoDeviceType.
  DeviceType best = kNoDeviceType;
  int bestRank = -1;
  for (size_t i = 0; i < table.size(); ++i) {
    const int r = rank(table[i]);
    // The comparison is strict, so among rows of equal rank the earliest one is kept.
    if (r > bestRank) {
      best = static_cast<DeviceType>(i);
      bestRank = r;
    }
  }
  return best;
}

// Only USB and Ethernet need the upgrade code first, each with its own tag.
constexpr std::array<TransportRow, 2> kTransports{{
    {kPortUsb, true, "usu1101"},
    {kPortEthernet, true, "etu1101"},
}};
// Every other port: the serial line, whose devices need no upgrade code.
constexpr TransportRow kSerialTransport{kPortCom1, false, nullptr};

// Any port not listed here, the COM ports and unknown ids alike, gets the serial row.
const TransportRow& Transport(PortId port) {
  for (const TransportRow& row : kTransports) {
    if (row.port == port) {
      return row;
    }
  }
  return kSerialTransport;
}

// A null entry becomes nullopt rather than an empty string, so callers can tell "none" from "".
std::optional<std::string> Text(const char* text) {
  if (text == nullptr) {
    return std::nullopt;
  }
  return std::string(text);
}

// Serial number area: every stored byte x codes the value (232 - x) mod 256, and its low four bits
// say how many bytes further down the next coded byte lies (0 meaning 16).
constexpr size_t kSerialStart = 58;
// Worked value: a stored byte 227 decodes to 232 - 227 = 5, and its low bits (3) put the next
// coded byte three positions down. A stored byte 240 decodes to 248 once wrapped, with a step of
// 16.
constexpr uint8_t kSerialOffset = 232;

// The subtraction is done in 8 bits, so it wraps modulo 256 as the area's coding requires.
uint8_t SerialValue(uint8_t coded) {
  return static_cast<uint8_t>(kSerialOffset - coded);
}
size_t SerialStep(uint8_t coded) {
  return (coded & 15) == 0 ? 16 : (coded & 15);
}

}  // namespace

// Every lookup below takes a table argument; this gives the built-in rows for it.
DeviceTypeTable BuiltInDeviceTypes() {
  return kRows;
}

const char* GetShortName(DeviceType type, DeviceTypeTable table) {
  return Row(type, table).shortName;
}

const char* GetLongName(DeviceType type, DeviceTypeTable table) {
  return Row(type, table).longName;
}

// nullopt for rows with a null file code, such as PXR-Series and the default row.
std::optional<std::string> GetFileCode(DeviceType type, DeviceTypeTable table) {
  return Text(Row(type, table).fileCode);
}

int32_t BaudRateForType(DeviceType type, DeviceTypeTable table) {
  return Row(type, table).baud;
}

// PL1-TP's row gives 0 here.
int32_t DefaultPackageVersion(DeviceType type, DeviceTypeTable table) {
  return Row(type, table).packageVersion;
}

std::optional<std::string> GetRevisionDigit(DeviceType type, HardwareVersion hw,
                                            DeviceTypeTable table) {
  const RevisionRule& rule = Row(type, table).revision;
  // anyHardware is checked before the entries, so a fixed digit ignores the hardware word.
  if (rule.anyHardware != nullptr) {
    return std::string(rule.anyHardware);
  }
  for (const RevisionEntry& entry : rule.entries) {
    // An entry with hardware 0 is skipped, so a zero word can never pick a digit.
    if (entry.hardware != 0 && entry.hardware == hw.Word()) {
      return std::string(entry.digit);
    }
  }
  return std::nullopt;
}

uint32_t GetLogicImageSize(DeviceType type, HardwareVersion hw, DeviceTypeTable table) {
  const LogicSizeRule& rule = Row(type, table).logicSize;
  // KL1A at word 199 gives 31146, and at 200 or more 97652. Fixed rows give the same size for
  // every word.
  return hw.Word() < rule.threshold ? rule.below : rule.from;
}

bool IsHardwareSupported(DeviceType type, HardwareVersion hw, DeviceTypeTable table) {
  // A minimum of 0 accepts every hardware version. MT10E needs a word of at least 120.
  return hw.Word() >= Row(type, table).minimumHardware;
}

uint32_t GetProcessorPageCount(DeviceType type, DeviceTypeTable table) {
  return Row(type, table).processorPages;
}

uint32_t GetUpgradeCodePageSize(DeviceType type, DeviceTypeTable table) {
  return Row(type, table).upgradeCode.pageSize;
}

bool IsUpgradeCodeRefused(DeviceType type, DeviceTypeTable table) {
  return Row(type, table).upgradeCode.refused;
}

bool HasLogicImage(DeviceType type, DeviceTypeTable table) {
  return Row(type, table).logicImage;
}

bool HasPackageProcessorLength(DeviceType type, DeviceTypeTable table) {
  return Row(type, table).processorLength;
}

uint16_t GetMinimumBiosVersion(DeviceType type, DeviceTypeTable table) {
  return Row(type, table).minimumBios;
}

uint32_t GetBiosImageLength(DeviceType type, DeviceTypeTable table) {
  return Row(type, table).bios.length;
}

uint32_t GetBiosImageSum(DeviceType type, DeviceTypeTable table) {
  return Row(type, table).bios.byteSum;
}

uint32_t GetSettingsAreaSize(DeviceType type, HardwareVersion hw, DeviceTypeTable table) {
  const uint16_t large = Row(type, table).largeSettingsHardware;
  // KL1A at word 201 gives 896 and at word 210 gives 384. Rows with 0 always give 384, because the
  // `large != 0` test stops word 0 from matching.
  return large != 0 && hw.Word() == large ? kLargeSettingsBytes : kSettingsBytes;
}

DeviceType TypeFromIdentifier(const uint8_t identifier[8], HardwareVersion hw,
                              DeviceTypeTable table) {
  // Rank 0 is a row whose 8 bytes match and that names no hardware. Rank 1 is a row that also
  // names the exact hardware word. A row that names a different word is rejected. So "   KL1 A" at
  // word 220 picks KL1A-96k over KL1A, and at 201 only KL1A matches.
  return MostSpecific(table, [&](const DeviceTypeRow& row) {
    const IdentifierRule& rule = row.identifier;
    if (rule.bytes == nullptr || std::memcmp(identifier, rule.bytes, 8) != 0) {
      return -1;
    }
    if (rule.hardware == 0) {
      return 0;
    }
    return rule.hardware == hw.Word() ? 1 : -1;
  });
}

DeviceType DecodeDeviceType(uint8_t code, uint8_t variant, uint8_t number, DeviceTypeTable table) {
  return MostSpecific(table, [&](const DeviceTypeRow& row) {
    int best = -1;
    for (const DeviceCodeRule& rule : row.codes) {
      if (code < rule.first || code > rule.last ||
          (rule.variant != kAnyByte && rule.variant != variant) ||
          (rule.number != kAnyByte && rule.number != number)) {
        continue;
      }
      // A row's rank is the best of its matching rules, counting how many of variant and number
      // each rule names. Code 0x91 with number 47 ranks the VR2-TP at 1 and the PXR at 0.
      best = std::max(best, (rule.variant != kAnyByte ? 1 : 0) + (rule.number != kAnyByte ? 1 : 0));
    }
    return best;
  });
}

DeviceType TypeFromShortName(const std::string& shortName, DeviceTypeTable table) {
  // Names are compared exactly, case included; an unknown name gives kNoDeviceType.
  return MostSpecific(
      table, [&](const DeviceTypeRow& row) { return shortName == row.shortName ? 0 : -1; });
}

bool NeedsUpgradeCodeFirst(PortId port) {
  // False for the serial line and for any port not in kTransports.
  return Transport(port).upgradeCodeFirst;
}

std::optional<std::string> UpgradeCodeTag(PortId port) {
  return Text(Transport(port).upgradeCodeTag);
}

// Four coded bytes are read in turn, each lower in the area: value0 at 58, then value1, the letter
// and the high part. A letter outside 'A' to 'Z' means no serial number. For example, letter 'C',
// value1 7, high 1 and value0 34 give number 234, printed as "C-07-0234".
std::optional<std::string> DecodeSerialNumber(const uint8_t serialArea[64]) {
  // The smallest position reachable is 58 - 16 - 16 - 16 = 10, so the walk stays in the area.
  size_t position = kSerialStart;
  const uint8_t value0 = SerialValue(serialArea[position]);
  position -= SerialStep(serialArea[position]);
  const uint8_t value1 = SerialValue(serialArea[position]);
  position -= SerialStep(serialArea[position]);
  const uint8_t letter = SerialValue(serialArea[position]);
  if (letter < 'A' || letter > 'Z') {
    return std::nullopt;
  }
  position -= SerialStep(serialArea[position]);
  // The int8_t cast makes decoded values from 128 to 255 negative. A decoded 255 becomes -1, so
  // the number is value0 - 200.
  const int high = static_cast<int8_t>(SerialValue(serialArea[position]));
  const int number = high * 200 + value0;

  // 32 bytes hold the widest output, even with negative parts and a three-digit value1.
  char text[32];
  std::snprintf(text, sizeof text, "%c-%02d-%02d%02d", static_cast<char>(letter), value1,
                number / 100, number % 100);
  return std::string(text);
}

}  // namespace veltr
