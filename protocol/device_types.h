#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/device_type.h"
#include "base/port.h"

namespace veltr {

enum DeviceTypeValue : DeviceType {
  KL1A = 0,
  KL1A_96k = 1,
  KL1AP = 2,
  KL1B = 3,
  KL1B_96k = 4,
  MT10 = 5,
  MT10E = 6,
  MT20E = 7,
  MT40E = 8,
  MT50P = 9,
  RIFEngine = 10,
  RIFRack = 11,
  LNK40E = 12,
  PX16In = 13,
  PX16Out = 14,
  PX8_8 = 15,
  PXP16In = 16,
  PXP8_8 = 17,
  HM1 = 18,
  HS1 = 19,
  HBA210USB = 20,
  HBA310USB = 21,
  MT30E = 22,
  RIFSX7 = 23,
  PXR = 24,
  PXRFX = 25,
  PXRSeries = 26,
  MT10RFX = 27,
  MT20RFX = 28,
  MT30RFX = 29,
  VR2TP = 30,
  VR8RFX = 31,
  PL1TP = 32,
};

// The hardware version bytes as the device sends them, high byte first.
struct HardwareVersion {
  uint8_t high = 0;
  uint8_t low = 0;
  uint16_t Word() const { return static_cast<uint16_t>(high * 256 + low); }
};

// Expected logic image size: `below` for hardware words under `threshold`, else `from`. A size that
// does not depend on the hardware has threshold 0.
struct LogicSizeRule {
  uint16_t threshold;
  uint32_t below;
  uint32_t from;
};

struct RevisionEntry {
  uint16_t hardware;  // 0 ends the list; no device reports hardware 0.00 for a served revision
  const char* digit;
};

// The revision digit of the firmware file names: `anyHardware` when the digit does not depend on
// the hardware, else the digit of the listed hardware words; any other word has no firmware.
struct RevisionRule {
  const char* anyHardware;
  std::array<RevisionEntry, 4> entries;
};

// The upgrade code a USB or Ethernet device is given before program mode: pages of pageSize bytes
// (0: the type takes none). The RIF boxes list a page size but are never given one.
struct UpgradeCodeRule {
  uint32_t pageSize;
  bool refused;
};

// What a processor BIOS image must be; only the types with a writable BIOS have one, for all
// others only an empty image matches.
struct BiosImageRule {
  uint32_t length;
  uint32_t byteSum;
};

// A variant or number byte that a device code rule does not look at.
inline constexpr int16_t kAnyByte = -1;

// Device codes of the USB and Ethernet identify answers that name a type: codes first to last,
// and where types share a code, the variant or number byte that tells this one apart. Of the
// rules that match an answer, the one that names more of its bytes decides. A default rule
// matches no code.
struct DeviceCodeRule {
  uint8_t first = 0xFF;
  uint8_t last = 0;
  int16_t variant = kAnyByte;
  int16_t number = kAnyByte;
};

// What the identifier of the program-mode entry answer must be for this type: 8 raw bytes,
// leading blanks included (nullptr: no device reports the type), and a hardware word it must come
// with (0: any). A row bound to a hardware word wins over a row with the same identifier and none.
struct IdentifierRule {
  const char* bytes;
  uint16_t hardware;
};

enum LogicImage : bool { kNoLogic = false, kLogic = true };
// Where the processor image's length is laid down: nowhere, or by the package description.
enum ProcessorLength : bool { kAnyLength = false, kPackageLength = true };

// Everything that differs from one device type to the next; row i of a table is type i.
struct DeviceTypeRow {
  const char* shortName;
  const char* longName;
  IdentifierRule identifier;
  std::array<DeviceCodeRule, 2> codes;
  int32_t baud;
  const char* fileCode;  // nullptr: no firmware files
  int32_t packageVersion;
  LogicSizeRule logicSize;
  RevisionRule revision;
  uint16_t minimumHardware;  // 0: every revision can be upgraded
  uint32_t processorPages;   // 256-byte pages of the processor flash
  UpgradeCodeRule upgradeCode;
  LogicImage logicImage;  // whether a firmware upgrade writes a logic image at all
  ProcessorLength processorLength;
  uint16_t minimumBios;  // the BIOS a processor upgrade needs first; 0: none
  BiosImageRule bios;
  uint16_t largeSettingsHardware;  // the hardware word with the large settings area; 0: none
};

using DeviceTypeTable = std::span<const DeviceTypeRow>;

// The types the programs know, 0 to 32. Every lookup below takes a table so that another one (a
// copy with a row more) can stand in for it; a type outside the table behaves as its default row.
DeviceTypeTable BuiltInDeviceTypes();

inline bool IsKnownDeviceType(DeviceType type, DeviceTypeTable table = BuiltInDeviceTypes()) {
  return type >= 0 && static_cast<size_t>(type) < table.size();
}

// "KL1A", ... ; "Unknown" outside the table
const char* GetShortName(DeviceType type, DeviceTypeTable table = BuiltInDeviceTypes());
// "KL1A (Stage Box device)", ... ; "Unknown device"
const char* GetLongName(DeviceType type, DeviceTypeTable table = BuiltInDeviceTypes());
// "k1a", ... ; none for 26 and others
std::optional<std::string> GetFileCode(DeviceType type,
                                       DeviceTypeTable table = BuiltInDeviceTypes());
// 19200, 57600 or 115200
int32_t BaudRateForType(DeviceType type, DeviceTypeTable table = BuiltInDeviceTypes());
// 211, ... ; 0 outside the table
int32_t DefaultPackageVersion(DeviceType type, DeviceTypeTable table = BuiltInDeviceTypes());
std::optional<std::string> GetRevisionDigit(DeviceType type, HardwareVersion hw,
                                            DeviceTypeTable table = BuiltInDeviceTypes());
// 0: no logic image
uint32_t GetLogicImageSize(DeviceType type, HardwareVersion hw,
                           DeviceTypeTable table = BuiltInDeviceTypes());
bool IsHardwareSupported(DeviceType type, HardwareVersion hw,
                         DeviceTypeTable table = BuiltInDeviceTypes());
// 256-byte pages the processor flash takes: 56, 993 (RIFSX7) or 1009 (PXR and the FX generation).
uint32_t GetProcessorPageCount(DeviceType type, DeviceTypeTable table = BuiltInDeviceTypes());
// Page size of the upgrade code a USB or Ethernet device is given; 0 for a type without one.
uint32_t GetUpgradeCodePageSize(DeviceType type, DeviceTypeTable table = BuiltInDeviceTypes());
// The RIF Engine and RIF Rack are never given an upgrade code.
bool IsUpgradeCodeRefused(DeviceType type, DeviceTypeTable table = BuiltInDeviceTypes());
// False for a type whose firmware upgrade writes no logic image (MT50P).
bool HasLogicImage(DeviceType type, DeviceTypeTable table = BuiltInDeviceTypes());
// True where the package description lays down the processor image's length (LNK40E).
bool HasPackageProcessorLength(DeviceType type, DeviceTypeTable table = BuiltInDeviceTypes());
// The BIOS version a processor upgrade needs first; 0 where none is needed.
uint16_t GetMinimumBiosVersion(DeviceType type, DeviceTypeTable table = BuiltInDeviceTypes());
// Length and byte sum of the type's processor BIOS image; both 0 for a type without a writable
// BIOS.
uint32_t GetBiosImageLength(DeviceType type, DeviceTypeTable table = BuiltInDeviceTypes());
uint32_t GetBiosImageSum(DeviceType type, DeviceTypeTable table = BuiltInDeviceTypes());
// Bytes of the settings area that a settings erase overwrites: 896 or 384.
uint32_t GetSettingsAreaSize(DeviceType type, HardwareVersion hw,
                             DeviceTypeTable table = BuiltInDeviceTypes());
// Exact 8-byte comparison with the rows' identifiers; -1 when nothing matches.
DeviceType TypeFromIdentifier(const uint8_t identifier[8], HardwareVersion hw,
                              DeviceTypeTable table = BuiltInDeviceTypes());
// Device type from an identify answer's device code, variant byte and number byte (0xFF where the
// answer has none); -1 for a code no row names.
DeviceType DecodeDeviceType(uint8_t code, uint8_t variant, uint8_t number,
                            DeviceTypeTable table = BuiltInDeviceTypes());
// Type from its short name, compared exactly ("PXR(-TP)"); -1 when none has it.
DeviceType TypeFromShortName(const std::string& shortName,
                             DeviceTypeTable table = BuiltInDeviceTypes());

// What a transport asks of a device before program mode: USB and Ethernet devices are given the
// upgrade code first (unless it already runs), and its file name tells the transport
// ("usu1101", "etu1101"); the serial line needs none.
struct TransportRow {
  PortId port;
  bool upgradeCodeFirst;
  const char* upgradeCodeTag;  // nullptr: no upgrade code
};

bool NeedsUpgradeCodeFirst(PortId port);
// The transport's part of the upgrade code file name; none for a transport without one.
std::optional<std::string> UpgradeCodeTag(PortId port);

// The serial number from the first 64 bytes of the EEPROM info area ("B-07-1234"); none when the
// coded letter is not 'A' to 'Z'.
std::optional<std::string> DecodeSerialNumber(const uint8_t serialArea[64]);

}  // namespace veltr
