// What this updater knows of the device family: one row per device type with the identifier that
// names it, the texts shown for it, the firmware package it carries, the files that hold it and
// how they go to the device. The numbering of the type codes is this program's own.
//
// Every lookup takes the table, the built-in one unless told otherwise, so a new device type is
// one row here and nothing else.
#pragma once

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace su {

constexpr std::size_t kInfoBlockSize = 128;
using InfoBlock = std::array<std::uint8_t, kInfoBlockSize>;

enum class ProcLoader { kNone, kBlocks, kWords, kConsole };

struct FileRule {
  const char* name = nullptr;       // "Name in texts"
  const char* logicCode = nullptr;  // nullptr: no logic step
  const char* procCode = nullptr;   // nullptr: the first "*.bin" of the folder
};

// The devices of a type a value applies to: hardware versions from `low` to `high`, both
// included, and only hardware variant `variant` when it is set. The default applies to no device,
// so the unused places of a column stay out of the way.
struct Applies {
  int low = 1;
  int high = 0;
  char variant = 0;
  constexpr bool Holds(int hw, char hwVariant) const {
    return hw >= low && hw <= high && (variant == 0 || variant == hwVariant);
  }
};

constexpr Applies kEveryDevice{INT_MIN, INT_MAX};
constexpr Applies Below(int hw) {
  return {INT_MIN, hw - 1};
}
constexpr Applies Above(int hw) {
  return {hw + 1, INT_MAX};
}
constexpr Applies From(int hw) {
  return {hw, INT_MAX};
}
constexpr Applies Only(int hw) {
  return {hw, hw};
}
constexpr Applies OnlyVariant(char hwVariant) {
  return {INT_MIN, INT_MAX, hwVariant};
}

template <typename T>
struct Case {
  Applies when;
  T value{};
};

// One column of a row: a value for every device of the type, or a few values each for the devices
// it applies to, the first that applies winning; none may apply.
template <typename T>
class Cases {
 public:
  static constexpr std::size_t kMost = 3;

  constexpr Cases() = default;
  // Not explicit, so that a row says `.connected = "MT10"` for a text every device of it shows.
  constexpr Cases(T always) : cases_{Case<T>{kEveryDevice, always}} {}
  constexpr Cases(std::initializer_list<Case<T>> cases) {
    if (cases.size() > kMost) {
      throw std::length_error("a column holds at most three cases");
    }
    std::size_t i = 0;
    for (const Case<T>& c : cases) {
      cases_[i++] = c;
    }
  }

  constexpr bool Empty() const { return cases_[0].when.low > cases_[0].when.high; }

  constexpr std::optional<T> For(int hw, char hwVariant) const {
    for (const Case<T>& c : cases_) {
      if (c.when.Holds(hw, hwVariant)) {
        return c.value;
      }
    }
    return std::nullopt;
  }

 private:
  std::array<Case<T>, kMost> cases_{};
};

// Three characters of the identifier from answer byte `position` (13: its last three characters;
// 10: characters 3 to 5).
struct IdentifierTest {
  int position = 0;
  const char* text = nullptr;
};

// Settings bytes an erase writes unless the type's row says otherwise.
constexpr int kSettingsBytes = 384;

struct DeviceType {
  int code = 0;
  // Tested in table order, every test of every row; the last that matches gives the type.
  IdentifierTest identifiers[2] = {};
  // Status line 5 after " You are connected to " (with a full stop), and the caption after
  // "Update: "; where none applies the line or caption keeps what it showed. A row without
  // captions takes the connected texts.
  Cases<const char*> connected{};
  Cases<const char*> caption{};
  FileRule files{};
  // The versions this package carries, as three-digit texts.
  const char* logicVersion = "";
  const char* procVersion = "";
  // The logic image holds no DSP code: its lines say "Logic Files".
  bool logicWithoutDsp = false;
  // The exact length a logic file must have; where none applies the file is refused.
  Cases<std::size_t> logicLength{};
  // The exact length of the processor file, checked before anything goes to the device; 0: any
  // length above 0, checked when it is loaded.
  std::size_t procLength = 0;
  Cases<ProcLoader> loader = ProcLoader::kBlocks;
  // The device leaves program mode between the logic and the processor image, and is given this
  // long to start again.
  Applies reboots{};
  double rebootSeconds = 1.0;
  // Settings bytes an erase writes; kSettingsBytes where none applies.
  Cases<int> settingsBytes{};
};

using DeviceTable = std::vector<DeviceType>;

// The types this program is delivered with.
const DeviceTable& BuiltInTypes();

// The row of a type code; nothing for 0 and for codes without one.
const DeviceType* FindType(int type, const DeviceTable& types = BuiltInTypes());

// The type code of an 8-character identifier; 0 when no test matches.
int TypeFromIdentifier(const std::string& identifier, const DeviceTable& types = BuiltInTypes());

// The "connected" text of status line 5; nothing when no text applies to the hardware version
// (the line then keeps what it showed).
std::optional<std::string> ConnectedText(int type, int hardwareVersion,
                                         const DeviceTable& types = BuiltInTypes());
// The window caption after detection; nothing keeps the search caption.
std::optional<std::string> CaptionOf(int type, int hardwareVersion,
                                     const DeviceTable& types = BuiltInTypes());

char HwVariantOf(int hardwareVersion, int type);

// "V2.14" for 214.
std::string VersionText(int version);

// The serial number text decoded from the information block; empty when its letter is not A to Z.
std::string DecodeSerialNumber(const InfoBlock& block);

// The firmware versions this package carries, as three-digit texts; empty for an unknown type.
std::string LogicVersionText(int type, const DeviceTable& types = BuiltInTypes());
std::string ProcVersionText(int type, const DeviceTable& types = BuiltInTypes());
// 100 d1 + 10 d2 + d3 of a three-digit version text.
int VersionNumber(const std::string& text);

// The file rule of a type; nothing for a type without firmware files.
std::optional<FileRule> FileRuleOf(int type, const DeviceTable& types = BuiltInTypes());
bool LogicWithoutDsp(int type, const DeviceTable& types = BuiltInTypes());
// The exact length a logic file must have; nothing when no length applies (the file is refused).
std::optional<std::size_t> RequiredLogicLength(int type, int hardwareVersion, char hwVariant,
                                               const DeviceTable& types = BuiltInTypes());
// The one length the processor file may have; nothing when any length above 0 will do.
std::optional<std::size_t> RequiredProcLength(int type, const DeviceTable& types = BuiltInTypes());
ProcLoader ProcLoaderOf(int type, int hardwareVersion, const DeviceTable& types = BuiltInTypes());
// Whether the device leaves program mode between the logic and the processor image. A type
// without a row is not known to stay in it.
bool RebootsBetweenImages(int type, int hardwareVersion, const DeviceTable& types = BuiltInTypes());
// Seconds the device is given to start again after leaving program mode between the images.
double RebootSeconds(int type, const DeviceTable& types = BuiltInTypes());
// Settings bytes an erase writes.
int EraseCount(int type, int hardwareVersion, const DeviceTable& types = BuiltInTypes());

// "<code><variant><version>.sop" and ".bin".
std::string LogicFileName(const FileRule& rule, char hwVariant, int type,
                          const DeviceTable& types = BuiltInTypes());
std::string ProcFileName(const FileRule& rule, char hwVariant, int type,
                         const DeviceTable& types = BuiltInTypes());

// The LNK40E processor file has one permitted length.
constexpr int kLnk40eType = 61;
constexpr std::size_t kLnk40eProcLength = 6070;

}  // namespace su
