/*
 * Holds the device types the updater is delivered with and answers every question the jobs and
 * detection ask about a type. FindType finds a row by its code, and each query then reads one
 * column of that row. A column picks its first case whose hardware range applies, and for the
 * logic length also the hardware variant. TypeFromIdentifier runs every identifier test of every
 * row, and the last match wins. HwVariantOf builds the variant letter by ordered overrides, and
 * that letter goes into the file names and the logic length choice. Type code 0 stands for no
 * device, and every lookup that sees it finds no row.
 */
#include "device_tables.h"

#include <algorithm>
#include <iterator>

namespace su {
namespace {

// Exact logic image lengths that several rows share. RequiredLogicLength hands one out, and a
// logic file of any other length is refused.
constexpr std::size_t kSmallLogic = 31146;
constexpr std::size_t kMidLogic = 97652;
constexpr std::size_t kLargeLogic = 163172;
constexpr std::size_t kLargerLogic = 212392;
constexpr std::size_t kHugeLogic = 773864;

// The KL1A and KL1B share their logic lengths and loaders, as the MT..E types their lengths.
constexpr Cases<std::size_t> kKl1Logic = {{Below(200), kSmallLogic}, {Above(200), kMidLogic}};
// At hardware version 200 neither case applies, so ProcLoaderOf gives kNone and the processor step
// fails. The two logic lengths above leave version 200 out in the same way.
constexpr Cases<ProcLoader> kKl1Loader = {{Below(200), ProcLoader::kWords},
                                          {Above(200), ProcLoader::kBlocks}};
// Hardware version 115 falls in neither case, so RequiredLogicLength gives nothing and every logic
// file is refused for it.
constexpr Cases<std::size_t> kMtELogic = {{Below(115), kLargeLogic}, {Above(115), kLargerLogic}};

// The order of the rows is the order the identifier tests run in, every one of them, the last
// match winning: "  PXR-FX" passes the PXR row by its last three characters and is then taken by
// the FX row, tested later, by its middle ones.
constexpr DeviceType kBuiltInTypes[] = {
    {.code = 1,
     .identifiers = {{13, "C16"}},
     .connected = "RC16",
     .files = {"RC16", "PR16", nullptr},
     .logicVersion = "102",
     .procVersion = "102",
     .logicWithoutDsp = true,
     .logicLength = 22395,
     .loader = ProcLoader::kConsole,
     .reboots = kEveryDevice,
     .rebootSeconds = 3.5},
    {.code = 10,
     .identifiers = {{13, "1 A"}, {13, " AP"}},
     .connected = {{Below(220), "KL1A (Stage Box device)"},
                   {Only(220), "KL1A-96k (Stage Box device)"},
                   {From(230), "KL1AP (Stage Box device)"}},
     .caption = {{Below(220), "KL1A"}, {Only(220), "KL1A-96k"}, {Only(230), "KL1AP"}},
     .files = {"KL1A", "PL1A", "UL1A"},
     .logicVersion = "214",
     .procVersion = "214",
     .logicLength = kKl1Logic,
     .loader = kKl1Loader,
     .reboots = Below(200),
     .settingsBytes = {{Only(201), 896}}},
    {.code = 11,
     .identifiers = {{13, "1 B"}},
     .connected = {{Below(220), "KL1B (Front of House device)"},
                   {Only(220), "KL1B-96k (Front of House device)"}},
     .caption = "KL1B",
     .files = {"KL1B", "PL1B", "UL1B"},
     .logicVersion = "214",
     .procVersion = "214",
     .logicLength = kKl1Logic,
     .loader = kKl1Loader,
     .reboots = Below(200),
     .settingsBytes = {{Only(201), 896}}},
    {.code = 20,
     .identifiers = {{13, "T10"}},
     .connected = "MT10",
     .files = {"MT10", "PT10", "UT10"},
     .logicVersion = "212",
     .procVersion = "212",
     .logicLength = kMidLogic},
    {.code = 21,
     .identifiers = {{13, "10E"}},
     .connected = "MT10E",
     .files = {"MT10E", "PT1E", "UT1E"},
     .logicVersion = "214",
     .procVersion = "214",
     .logicLength = kMtELogic},
    {.code = 24,
     .identifiers = {{13, "20E"}},
     .connected = "MT20E",
     .files = {"MT20E", "PT2E", "UT2E"},
     .logicVersion = "214",
     .procVersion = "214",
     .logicLength = kMtELogic},
    {.code = 25,
     .identifiers = {{13, "30E"}},
     .connected = "MT30E",
     .files = {"MT30E", "PT3E", "UT3E"},
     .logicVersion = "214",
     .procVersion = "214",
     .logicLength = kMtELogic},
    {.code = 26,
     .identifiers = {{13, "40E"}},
     .connected = "MT40E",
     .files = {"MT40E", "PT4E", "UT4E"},
     .logicVersion = "214",
     .procVersion = "214",
     .logicLength = kMtELogic},
    {.code = 28,
     .identifiers = {{13, "50P"}},
     .connected = "MT50P",
     .files = {"MT50P", nullptr, "UT5P"},
     .logicVersion = "214",
     .procVersion = "214"},
    {.code = 30,
     .identifiers = {{13, "6IN"}},
     .connected = "PX-16In",
     .files = {"PX-16IN", "PPXA", "UPXA"},
     .logicVersion = "214",
     .procVersion = "214",
     .logicLength = kMidLogic},
    {.code = 31,
     .identifiers = {{13, "OUT"}},
     .connected = "PX-16Out",
     .files = {"PX-16OUT", "PPXB", "UPXB"},
     .logicVersion = "214",
     .procVersion = "214",
     .logicLength = kMidLogic},
    {.code = 32,
     .identifiers = {{13, "8/8"}},
     .connected = "PX-8/8",
     .files = {"PX-8/8", "PPXC", "UPXC"},
     .logicVersion = "214",
     .procVersion = "214",
     .logicLength = kMidLogic},
    {.code = 35,
     .identifiers = {{13, "IN1"}},
     .connected = "PX-16In-1dB",
     .caption = "PXP-16In (1dB)",
     .files = {"PX-16IN-1dB", "PPXF", "UPXF"},
     .logicVersion = "214",
     .procVersion = "214",
     .logicLength = kMidLogic},
    {.code = 36,
     .identifiers = {{13, "/81"}},
     .connected = "PX-8/8-1dB",
     .caption = "PXP-8/8 (1dB)",
     .files = {"PX-8/8-1dB", "PPXG", "UPXG"},
     .logicVersion = "214",
     .procVersion = "214",
     .logicLength = kMidLogic},
    {.code = 50,
     .identifiers = {{13, "xIE"}},
     .connected = "Morvex Veltrano Interface (Engine)",
     .files = {"Morvex IF", "PMIF", "UMIF"},
     .logicVersion = "134",
     .procVersion = "134",
     .logicLength = kMidLogic},
    {.code = 51,
     .identifiers = {{13, "xIR"}},
     .connected = "Morvex Veltrano Interface (Rack)",
     .files = {"Morvex IF", "PMIF", "UMIF"},
     .logicVersion = "134",
     .procVersion = "134",
     .logicLength = kMidLogic},
    {.code = 52,
     .identifiers = {{13, "SX7"}},
     .connected = "Morvex SX7 Veltrano Interface",
     .files = {"Morvex SX7", "PMX7", "UMX7"},
     .logicVersion = "221",
     .procVersion = "221",
     .logicLength = kHugeLogic},
    {.code = 54,
     .identifiers = {{13, "HM1"}},
     .connected = "Halvik Veltrano Interface HM1 (Main Module)",
     .files = {"Halvik HM1", "PHM1", "UHM1"},
     .logicVersion = "214",
     .procVersion = "214",
     .logicLength = {{Below(105), kLargeLogic}, {Above(105), kLargerLogic}}},
    {.code = 55,
     .identifiers = {{13, "HS1"}},
     .connected = "Halvik Veltrano Interface HS1 (Sub Module)",
     .files = {"Halvik HS1", "PHS1", "UHS1"},
     .logicVersion = "214",
     .procVersion = "214",
     .logicLength = 54908},
    {.code = kLnk40eType,
     .identifiers = {{13, "K4E"}},
     .connected = "LNK40E",
     .files = {"LNK40E", "PL4E", "UL4E"},
     .logicVersion = "212",
     .procVersion = "212",
     .logicLength = kLargeLogic,
     .procLength = kLnk40eProcLength},
    {.code = 90,
     .identifiers = {{13, "PXR"}},
     .connected = "PXR-Series",
     .files = {"PXR", "PPXR", "UPXR"},
     .logicVersion = "214",
     .procVersion = "214",
     .logicLength = 235820},
    {.code = 94,
     .identifiers = {{10, "PXR"}},
     .connected = "PXR-FX-Series",
     .files = {"PXR-FX", "PPXX", "UPXX"},
     .logicVersion = "214",
     .procVersion = "214",
     .logicLength = kHugeLogic},
    {.code = 40,
     .identifiers = {{10, "10R"}},
     .connected = "MT10R-FX",
     .files = {"MT10R-FX", "P10R", "U10R"},
     .logicVersion = "214",
     .procVersion = "214",
     .logicLength = kHugeLogic},
    {.code = 42,
     .identifiers = {{10, "30R"}},
     .connected = "MT30R-FX",
     .files = {"MT30R-FX", "P30R", "U30R"},
     .logicVersion = "214",
     .procVersion = "214",
     .logicLength = kHugeLogic},
    {.code = 44,
     .identifiers = {{10, "20R"}},
     .connected = "MT20R-FX",
     .files = {"MT20R-FX", "P20R", "U20R"},
     .logicVersion = "214",
     .procVersion = "214",
     .logicLength = kHugeLogic},
    {.code = 100,
     .identifiers = {{13, "400"}},
     .connected = "MXU4400",
     .files = {"MXU4400", "PMXU", "UMXU"},
     .logicVersion = "111",
     .procVersion = "111",
     .logicWithoutDsp = true,
     .logicLength = {{OnlyVariant('1'), 22395}, {OnlyVariant('2'), 22268}},
     .loader = ProcLoader::kWords,
     .reboots = kEveryDevice},
    {.code = 110,
     .identifiers = {{13, "210"}},
     .connected = "HBA-210-USB",
     .files = {"HBA-310-USB", "PH31", "UH31"},
     .logicVersion = "110",
     .procVersion = "110",
     .logicLength = 69900},
    {.code = 111,
     .identifiers = {{13, "310"}},
     .connected = "HBA-310-USB",
     .files = {"HBA-310-USB", "PH31", "UH31"},
     .logicVersion = "110",
     .procVersion = "110",
     .logicLength = 69900},
};

// Answer byte 8 is identifier character 0.
constexpr int kIdentifierStart = 8;

// A digit character '0' + value; a place value above 9 runs on past '9' in the character table.
char Digit(int value) {
  // For example, 7 gives '7', and 12 gives the character three places past '9'.
  return static_cast<char>('0' + value);
}

}  // namespace

// The vector is built once on the first call, copying the rows. Every later call returns the same
// object, so references and row pointers into it stay valid for the rest of the program.
const DeviceTable& BuiltInTypes() {
  static const DeviceTable table(std::begin(kBuiltInTypes), std::end(kBuiltInTypes));
  return table;
}

const DeviceType* FindType(int type, const DeviceTable& types) {
  // 0 means no device was found. It never matches a row, not even one whose code was left at its
  // default of 0.
  if (type == 0) {
    return nullptr;
  }
  const auto row = std::find_if(types.begin(), types.end(),
                                [type](const DeviceType& t) { return t.code == type; });
  return row != types.end() ? &*row : nullptr;
}

int TypeFromIdentifier(const std::string& identifier, const DeviceTable& types) {
  int type = 0;
  // Any other length matches nothing, because the tests compare fixed offsets into exactly eight
  // characters.
  if (identifier.size() != 8) {
    return type;
  }
  for (const DeviceType& row : types) {
    for (const IdentifierTest& test : row.identifiers) {
      // Position 13 gives start 5, which is characters 5 to 7. Position 10 gives start 2, which is
      // characters 2 to 4. An unused identifier slot has position 0 and no text, and the null
      // check below rejects it before compare can see its out-of-range start.
      const auto start = static_cast<std::size_t>(test.position - kIdentifierStart);
      // There is no break, so a later row that also matches overwrites the type. For example, an
      // identifier with "10R" at characters 2 to 4 ends as type 40, unless a later row also
      // matches it.
      if (test.text != nullptr && identifier.compare(start, 3, test.text) == 0) {
        type = row.code;
      }
    }
  }
  return type;
}

std::optional<std::string> ConnectedText(int type, int hw, const DeviceTable& types) {
  if (type == 0) {
    // Type 0 still gets a text, the "not found" line, while an unknown nonzero type gets nothing.
    return std::string(" No supported device found!");
  }
  const DeviceType* row = FindType(type, types);
  if (row == nullptr) {
    return std::nullopt;
  }
  // The variant is passed as 0, so a case limited to one hardware variant never applies here.
  // Example: KL1A at hardware 220 gives the "-96k" text, and at 225 no case applies and the line
  // keeps what it showed.
  const auto text = row->connected.For(hw, 0);
  if (!text) {
    return std::nullopt;
  }
  return std::string(" You are connected to ") + *text + ".";
}

std::optional<std::string> CaptionOf(int type, int hw, const DeviceTable& types) {
  const DeviceType* row = FindType(type, types);
  if (row == nullptr) {
    return std::nullopt;
  }
  // The choice depends only on whether the caption column has any case, not on whether one
  // applies. Example: KL1A at hardware 240 has captions but none that applies, so the result is
  // nothing and the connected text is not used instead.
  const auto text = (row->caption.Empty() ? row->connected : row->caption).For(hw, 0);
  if (!text) {
    return std::nullopt;
  }
  return std::string("Update: ") + *text;
}

char HwVariantOf(int hw, int t) {
  // Applied in order; a later rule overrides an earlier one.
  char variant = '0';
  // Example traces: hardware 110 with type 21 gives '1' and then 'v'. Hardware 230 with type 10
  // gives '3' and then '4'. Hardware 202 with type 20 gives '3' and then '1', because the hw ==
  // 202 rule comes later.
  if (hw == 101)
    variant = '1';
  if (hw == 102 && t <= 11)
    variant = '2';
  if (hw == 102 && t >= 30)
    variant = '1';
  if (hw == 103)
    variant = '1';
  if (hw == 104)
    variant = '1';
  if (hw == 110)
    variant = '1';
  if (hw == 110 && t == 54)
    variant = '2';
  if (hw == 110 && t == 21)
    variant = 'v';
  if (hw == 120 && (t == 21 || t == 24 || t == 25 || t == 26))
    variant = '2';
  if (hw == 111)
    variant = '1';
  if (hw >= 201 && t >= 10)
    variant = '3';
  if (hw >= 230 && t == 10)
    variant = '4';
  if (hw == 201 && t == 1)
    variant = '1';
  if (hw == 202)
    variant = '1';
  if (hw == 203)
    variant = '2';
  return variant;
}

std::string VersionText(int version) {
  // Example: 102 gives "V1" and ".", then '0' and '2', which makes "V1.02".
  std::string text = "V" + std::to_string(version / 100) + ".";
  text += Digit((version % 100) / 10);
  text += Digit(version % 10);
  return text;
}

std::string DecodeSerialNumber(const InfoBlock& b) {
  // Four scattered bytes, each stored as 232 - value (modulo 256); the low four bits of each stored
  // byte say how far the next one lies (16 when they are 0).
  int values[4] = {};
  // The last read is at most 69 + 3 * 16 = 117, so every read stays inside the 128-byte block.
  std::size_t p = 69;
  for (int& value : values) {
    const std::uint8_t stored = b[p];
    // Example: a stored byte of 227 gives 232 - 227 = 5. Its low four bits are 3, so the next byte
    // is read three places on.
    value = (232 - stored) & 0xFF;
    p += (stored & 0x0F) != 0 ? (stored & 0x0F) : 16;
  }
  const int letter = values[2];
  if (letter < 'A' || letter > 'Z') {
    return {};
  }
  const int group = values[1];
  // Example: values[0] of 34 and values[3] of 2 give 34 + 400 = 434, which prints as "0434" after
  // the letter and the two-digit group.
  const int number = values[0] + 200 * values[3];
  std::string text;
  text += static_cast<char>(letter);
  text += '-';
  text += Digit(group / 10);
  text += Digit(group % 10);
  text += '-';
  text += Digit(number / 1000);
  text += Digit(number / 100 % 10);
  text += Digit(number / 10 % 10);
  text += Digit(number % 10);
  return text;
}

std::string LogicVersionText(int type, const DeviceTable& types) {
  const DeviceType* row = FindType(type, types);
  // An unknown type gives "", which VersionNumber turns into 0.
  return row != nullptr ? row->logicVersion : "";
}

std::string ProcVersionText(int type, const DeviceTable& types) {
  const DeviceType* row = FindType(type, types);
  return row != nullptr ? row->procVersion : "";
}

int VersionNumber(const std::string& text) {
  // Only the length is checked, not that the characters are digits. Example: "214" gives 200 + 10
  // + 4 = 214.
  if (text.size() != 3) {
    return 0;
  }
  return 100 * (text[0] - '0') + 10 * (text[1] - '0') + (text[2] - '0');
}

std::optional<FileRule> FileRuleOf(int type, const DeviceTable& types) {
  const DeviceType* row = FindType(type, types);
  if (row == nullptr) {
    return std::nullopt;
  }
  // The returned rule holds pointers to the row's string literals, which live as long as the
  // program.
  return row->files;
}

bool LogicWithoutDsp(int type, const DeviceTable& types) {
  const DeviceType* row = FindType(type, types);
  return row != nullptr && row->logicWithoutDsp;
}

std::optional<std::size_t> RequiredLogicLength(int type, int hw, char hwVariant,
                                               const DeviceTable& types) {
  const DeviceType* row = FindType(type, types);
  if (row == nullptr) {
    return std::nullopt;
  }
  // This is the only lookup that receives the real hardware variant. Example: MXU4400 with variant
  // '2' gives 22268, and with variant '0' nothing applies and the file is refused.
  return row->logicLength.For(hw, hwVariant);
}

std::optional<std::size_t> RequiredProcLength(int type, const DeviceTable& types) {
  const DeviceType* row = FindType(type, types);
  // Only a row that sets procLength demands one exact length, and in the built-in table that is
  // the LNK40E row with 6070.
  if (row == nullptr || row->procLength == 0) {
    return std::nullopt;
  }
  return row->procLength;
}

ProcLoader ProcLoaderOf(int type, int hw, const DeviceTable& types) {
  const DeviceType* row = FindType(type, types);
  if (row == nullptr) {
    return ProcLoader::kNone;
  }
  // A row that does not name a loader keeps the column's default of kBlocks. Only a missing row,
  // or a hardware version no case covers, gives kNone.
  return row->loader.For(hw, 0).value_or(ProcLoader::kNone);
}

bool RebootsBetweenImages(int type, int hw, const DeviceTable& types) {
  const DeviceType* row = FindType(type, types);
  // A type without a row counts as rebooting. The default reboots value covers no hardware
  // version, so a row that leaves it unset never reboots.
  return row == nullptr || row->reboots.Holds(hw, 0);
}

double RebootSeconds(int type, const DeviceTable& types) {
  const DeviceType* row = FindType(type, types);
  // The default of 1.0 is used both for a row that leaves the field unset and for a missing row.
  // RC16 is the one row that sets it, to 3.5.
  return row != nullptr ? row->rebootSeconds : 1.0;
}

int EraseCount(int type, int hw, const DeviceTable& types) {
  const DeviceType* row = FindType(type, types);
  if (row == nullptr) {
    return kSettingsBytes;
  }
  // Example: KL1A or KL1B at hardware 201 erases 896 bytes, and every other case erases 384.
  return row->settingsBytes.For(hw, 0).value_or(kSettingsBytes);
}

std::string LogicFileName(const FileRule& rule, char hwVariant, int type,
                          const DeviceTable& types) {
  // Example: KL1A with variant '3' gives "PL1A" + '3' + "214" + ".sop", which is "PL1A3214.sop".
  return std::string(rule.logicCode) + hwVariant + LogicVersionText(type, types) + ".sop";
}

std::string ProcFileName(const FileRule& rule, char hwVariant, int type, const DeviceTable& types) {
  // The processor file for the same device is "UL1A3214.bin". The version comes from the table,
  // not from the device.
  return std::string(rule.procCode) + hwVariant + ProcVersionText(type, types) + ".bin";
}

}  // namespace su
