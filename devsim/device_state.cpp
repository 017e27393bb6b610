/*
 * Builds, edits, loads and saves the device's state: its identity, the logic and processor flash,
 * the EEPROM with texts, version words and coded serial number, and a bounded write log. Flash
 * vectors grow page by page and read as FF past their end. NewDevice fills a fresh state from the
 * device table, and ApplyChanges checks and applies edits to an existing one. LoadState and
 * SaveState map the state to a folder: JSON for the identity and the write log, raw bytes for the
 * memories. Each file is written through a temporary file and a rename.
 */
#include "devsim/device_state.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "devsim/device_table.h"
#include "devsim/serial_number.h"

namespace devsim {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Overriding identifiers must have exactly this length (both IdentityFromJson and ApplyChanges
// check it), and Identifier() fills blanks to it.
constexpr std::size_t kIdentifierSize = 8;
constexpr const char* kIdentityFile = kIdentityFileName;
constexpr const char* kEepromFile = kEepromFileName;
constexpr const char* kLogicFile = kLogicFileName;
constexpr const char* kProcessorFile = kProcessorFileName;
constexpr const char* kWriteLogFile = kWriteLogFileName;
// NewDevice ignores the result of SetSerialNumber, so this text must be one that
// EncodeSerialNumber can code.
constexpr const char* kDefaultSerial = "A-01-0100";

// KindFromName searches only this list, so a kind left out here could not be read back from
// writelog.json.
constexpr WriteKind kKinds[] = {WriteKind::kLogicPage, WriteKind::kProcessorPage,
                                WriteKind::kUpgradeCodePage, WriteKind::kEepromWrite,
                                WriteKind::kEepromErase};

// error may be null when the caller wants only the bool or optional result.
void Fail(std::string* error, const std::string& message) {
  if (error != nullptr) {
    *error = message;
  }
}

// A page past the end reads as all FF. A partial last page is padded: with a flash of kPageSize +
// 10 bytes, index 1 copies 10 bytes and leaves the rest FF.
std::vector<std::uint8_t> PageOf(const std::vector<std::uint8_t>& flash, std::uint32_t index) {
  std::vector<std::uint8_t> page(kPageSize, 0xFF);
  const std::size_t start = static_cast<std::size_t>(index) * kPageSize;
  if (start < flash.size()) {
    std::copy_n(flash.begin() + start, std::min(kPageSize, flash.size() - start), page.begin());
  }
  return page;
}

// The first length bytes, padded with FF when the flash is shorter.
std::vector<std::uint8_t> BytesOf(const std::vector<std::uint8_t>& flash, std::size_t length) {
  std::vector<std::uint8_t> bytes(length, 0xFF);
  std::copy_n(flash.begin(), std::min(length, flash.size()), bytes.begin());
  return bytes;
}

// Storing past the end grows the flash with FF up to the end of the page, so storing index 3 into
// an empty flash yields four pages, the first three all FF.
void StorePage(std::vector<std::uint8_t>& flash, std::uint32_t index, const std::uint8_t* data) {
  const std::size_t start = static_cast<std::size_t>(index) * kPageSize;
  if (flash.size() < start + kPageSize) {
    flash.resize(start + kPageSize, 0xFF);
  }
  std::copy_n(data, kPageSize, flash.begin() + start);
}

// The high byte comes first: 0x0102 is stored as 01 then 02.
void PutWord(std::array<std::uint8_t, kEepromSize>& eeprom, std::size_t offset,
             std::uint16_t word) {
  eeprom[offset] = static_cast<std::uint8_t>(word >> 8);
  eeprom[offset + 1] = static_cast<std::uint8_t>(word & 0xFF);
}

// Reads the whole file. The message takes its reason from errno.
std::optional<std::vector<std::uint8_t>> ReadFile(const fs::path& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Fail(error, "cannot read " + path.string() + ": " + std::strerror(errno));
    return std::nullopt;
  }
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>());
}

// The data goes to path.tmp first and is then renamed over the target, so path never holds a
// half-written file. On a write error the function returns before the rename and leaves the target
// as it was.
bool WriteFileAtomically(const fs::path& path, const void* data, std::size_t size,
                         std::string* error) {
  const fs::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    // Flushing before the check makes write errors still held in the buffer show in the stream
    // state.
    out.flush();
    if (!out) {
      Fail(error, "cannot write " + temporary.string() + ": " + std::strerror(errno));
      return false;
    }
  }
  std::error_code ec;
  fs::rename(temporary, path, ec);
  if (ec) {
    Fail(error, "cannot rename " + temporary.string() + ": " + ec.message());
    return false;
  }
  return true;
}

bool WriteJson(const fs::path& path, const json& value, std::string* error) {
  // Indents by one space and ends the text with a newline.
  const std::string text = value.dump(1) + "\n";
  return WriteFileAtomically(path, text.data(), text.size(), error);
}

std::optional<json> ReadJson(const fs::path& path, std::string* error) {
  const auto bytes = ReadFile(path, error);
  if (!bytes) {
    return std::nullopt;
  }
  // Parsing with exceptions off gives a discarded value on bad syntax. Valid JSON that is not an
  // object is rejected too.
  json value = json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) {
    Fail(error, path.string() + " is not a JSON object");
    return std::nullopt;
  }
  return value;
}

std::optional<WriteKind> KindFromName(const std::string& name) {
  for (WriteKind kind : kKinds) {
    if (name == WriteKindName(kind)) {
      return kind;
    }
  }
  return std::nullopt;
}

// shortName is written only for a reader of the file, since IdentityFromJson ignores it. The
// identifier key appears only for an override, so a missing key means the table's identifier.
json IdentityToJson(const Identity& identity) {
  const TypeRow* row = FindType(identity.type);
  json value = {{"type", identity.type},
                {"shortName", row != nullptr ? row->shortName : ""},
                {"hardwareVersion", identity.hardwareVersion},
                {"uploaderVersion", identity.uploaderVersion},
                {"serialNumber", identity.serialNumber}};
  if (!identity.identifierOverride.empty()) {
    value["identifier"] = identity.identifierOverride;
  }
  return value;
}

bool IdentityFromJson(const json& value, Identity& identity, std::string* error) {
  try {
    // type, hardwareVersion and uploaderVersion are required, and at() throws for a missing one.
    // serialNumber and identifier default to empty. Any json::exception becomes the error message
    // below.
    identity.type = value.at("type").get<int>();
    identity.hardwareVersion = value.at("hardwareVersion").get<std::uint16_t>();
    identity.uploaderVersion = value.at("uploaderVersion").get<std::uint16_t>();
    identity.serialNumber = value.value("serialNumber", "");
    identity.identifierOverride = value.value("identifier", "");
  } catch (const json::exception& e) {
    Fail(error, std::string("identity.json: ") + e.what());
    return false;
  }
  // The type must be a row of the device table.
  if (FindType(identity.type) == nullptr) {
    Fail(error, "identity.json: no device type " + std::to_string(identity.type));
    return false;
  }
  if (!identity.identifierOverride.empty() &&
      identity.identifierOverride.size() != kIdentifierSize) {
    Fail(error, "identity.json: the identifier must be 8 bytes");
    return false;
  }
  return true;
}

// The fields of an entry depend on its kind. An erase keeps its count, an upgrade-code page keeps
// its page and stores count as part, an EEPROM write keeps neither, and a flash page keeps its
// page.
json WriteLogToJson(const DeviceState& state) {
  json entries = json::array();
  for (const WriteLogEntry& entry : state.writeLog) {
    json item = {{"sequence", entry.sequence}, {"kind", WriteKindName(entry.kind)}};
    if (entry.kind == WriteKind::kEepromErase) {
      item["count"] = entry.count;
    } else if (entry.kind == WriteKind::kUpgradeCodePage) {
      item["page"] = entry.page;
      item["part"] = entry.count;
    } else if (entry.kind != WriteKind::kEepromWrite) {
      item["page"] = entry.page;
    }
    entries.push_back(std::move(item));
  }
  return {{"nextSequence", state.nextSequence}, {"entries", std::move(entries)}};
}

bool WriteLogFromJson(const json& value, DeviceState& state, std::string* error) {
  try {
    state.nextSequence = value.at("nextSequence").get<std::uint64_t>();
    for (const json& item : value.at("entries")) {
      WriteLogEntry entry;
      entry.sequence = item.at("sequence").get<std::uint64_t>();
      const auto kind = KindFromName(item.at("kind").get<std::string>());
      if (!kind) {
        Fail(error, "writelog.json: unknown kind " + item.at("kind").dump());
        return false;
      }
      entry.kind = *kind;
      entry.page = item.value("page", 0u);
      // This reverses WriteLogToJson, reading part back into count for upgrade-code pages. A
      // missing page or count reads as 0.
      entry.count = item.value(entry.kind == WriteKind::kUpgradeCodePage ? "part" : "count", 0u);
      state.writeLog.push_back(entry);
    }
    // A file holding more entries than writeLogLimit is cut the same way as a growing log.
    state.TrimWriteLog();
  } catch (const json::exception& e) {
    Fail(error, std::string("writelog.json: ") + e.what());
    return false;
  }
  return true;
}

}  // namespace

std::string Identity::Identifier() const {
  if (!identifierOverride.empty()) {
    return identifierOverride;
  }
  const TypeRow* row = FindType(type);
  // A type that no device reports (PXR-Series) answers with blanks.
  return row != nullptr && row->identifier != nullptr ? row->identifier
                                                      : std::string(kIdentifierSize, ' ');
}

int Identity::EffectiveType() const {
  if (identifierOverride.empty()) {
    return type;
  }
  // An override is mapped back to a type through TypeOfIdentifier, which also gets the hardware
  // version.
  return TypeOfIdentifier(identifierOverride, hardwareVersion);
}

const char* WriteKindName(WriteKind kind) {
  switch (kind) {
    case WriteKind::kLogicPage:
      return "logic";
    case WriteKind::kProcessorPage:
      return "processor";
    case WriteKind::kUpgradeCodePage:
      return "upgrade-code";
    case WriteKind::kEepromWrite:
      return "eeprom-write";
    case WriteKind::kEepromErase:
      return "eeprom-erase";
  }
  // Reached only for a value outside the listed kinds.
  return "?";
}

std::vector<std::uint8_t> DeviceState::LogicPage(std::uint32_t index) const {
  return PageOf(logic, index);
}
std::vector<std::uint8_t> DeviceState::ProcessorPage(std::uint32_t index) const {
  return PageOf(processor, index);
}
std::vector<std::uint8_t> DeviceState::LogicBytes(std::size_t length) const {
  return BytesOf(logic, length);
}
std::vector<std::uint8_t> DeviceState::ProcessorBytes(std::size_t length) const {
  return BytesOf(processor, length);
}

void DeviceState::StoreLogicPage(std::uint32_t index, const std::uint8_t* data) {
  StorePage(logic, index, data);
}
void DeviceState::StoreProcessorPage(std::uint32_t index, const std::uint8_t* data) {
  StorePage(processor, index, data);
}

void DeviceState::Log(WriteKind kind, std::uint32_t page, std::uint32_t count) {
  // Sequence numbers keep rising across trims, so entries stay ordered after old ones are dropped.
  writeLog.push_back({nextSequence++, kind, page, count});
  TrimWriteLog();
}

// Once the log reaches the limit, the oldest entries go and three quarters remain. With a limit of
// 1000, reaching 1000 entries keeps the last 750, and the log then grows back to 1000 before the
// next trim.
void DeviceState::TrimWriteLog() {
  if (writeLog.size() < writeLogLimit) {
    return;
  }
  const std::size_t keep = writeLogLimit - writeLogLimit / 4;
  writeLog.erase(writeLog.begin(), writeLog.end() - static_cast<std::ptrdiff_t>(keep));
}

// The info area is the first kInfoAreaSize bytes of the EEPROM.
std::array<std::uint8_t, kInfoAreaSize> DeviceState::InfoArea() const {
  std::array<std::uint8_t, kInfoAreaSize> info;
  std::copy_n(eeprom.begin(), kInfoAreaSize, info.begin());
  return info;
}

void DeviceState::SetText(int which, const std::string& text) {
  // 1 selects text 1 and any other value selects text 2. The field is cleared to FF before
  // copying, so a shorter text leaves FF after it and a longer one is cut at kTextSize.
  const std::size_t offset = which == 1 ? kText1Offset : kText2Offset;
  std::fill_n(eeprom.begin() + offset, kTextSize, 0xFF);
  std::copy_n(text.begin(), std::min(text.size(), kTextSize), eeprom.begin() + offset);
}

void DeviceState::SetLogicVersion(std::uint16_t word) {
  PutWord(eeprom, kLogicVersionOffset, word);
}
void DeviceState::SetProcessorVersion(std::uint16_t word) {
  PutWord(eeprom, kProcessorVersionOffset, word);
}

// The serial number is kept both coded in the EEPROM and as text in the identity. When coding
// fails, neither changes.
bool DeviceState::SetSerialNumber(const std::string& text) {
  const auto area = EncodeSerialNumber(text);
  if (!area) {
    return false;
  }
  std::copy(area->begin(), area->end(), eeprom.begin() + kSerialOffset);
  identity.serialNumber = text;
  return true;
}

std::optional<DeviceState> NewDevice(int type, std::string* error) {
  const TypeRow* row = FindType(type);
  if (row == nullptr) {
    Fail(error, "no device type " + std::to_string(type));
    return std::nullopt;
  }
  DeviceState state;
  state.identity.type = type;
  state.identity.hardwareVersion = row->defaultHardware;
  state.identity.uploaderVersion = 110;
  std::fill(state.eeprom.begin(), state.eeprom.end(), 0xFF);
  state.SetSerialNumber(kDefaultSerial);
  state.SetLogicVersion(0);
  state.SetProcessorVersion(0);
  // Settings a user has made: any pattern without FF, so that an erased byte stands out.
  for (std::size_t i = 0; i < kSettingsAreaSize; ++i) {
    // i % 251 runs 0 to 250 and never reaches FF; byte 251 starts again at 0.
    state.eeprom[kInfoAreaSize + i] = static_cast<std::uint8_t>(i % 251);
  }
  return state;
}

bool ApplyChanges(DeviceState& state, const IdentityChanges& changes, std::string* error) {
  if (changes.type) {
    if (FindType(*changes.type) == nullptr) {
      Fail(error, "no device type " + std::to_string(*changes.type));
      return false;
    }
    state.identity.type = *changes.type;
  }
  if (changes.identifier) {
    // An empty identifier clears the override, so the device goes back to its table identifier.
    if (!changes.identifier->empty() && changes.identifier->size() != kIdentifierSize) {
      Fail(error, "the identifier must be exactly 8 bytes, blanks included");
      return false;
    }
    state.identity.identifierOverride = *changes.identifier;
  }
  // Text lengths are checked before the serial number, versions and texts are set, so a text that
  // is too long leaves those unchanged.
  for (const auto* text : {&changes.text1, &changes.text2}) {
    if (*text && (*text)->size() > kTextSize) {
      Fail(error, "a user text holds at most 30 bytes");
      return false;
    }
  }
  // SetSerialNumber changes the state only when the text can be coded.
  if (changes.serialNumber && !state.SetSerialNumber(*changes.serialNumber)) {
    Fail(error, "serial number \"" + *changes.serialNumber +
                    "\" cannot be coded (expected a letter, a number 0..255 and a number "
                    "0..25655, as in B-07-1234)");
    return false;
  }
  if (changes.hardwareVersion) {
    state.identity.hardwareVersion = *changes.hardwareVersion;
  }
  if (changes.uploaderVersion) {
    state.identity.uploaderVersion = *changes.uploaderVersion;
  }
  if (changes.text1) {
    state.SetText(1, *changes.text1);
  }
  if (changes.text2) {
    state.SetText(2, *changes.text2);
  }
  if (changes.logicVersion) {
    state.SetLogicVersion(*changes.logicVersion);
  }
  if (changes.processorVersion) {
    state.SetProcessorVersion(*changes.processorVersion);
  }
  return true;
}

// A folder counts as holding state when identity.json exists; the other files are not checked
// here.
bool HasState(const std::string& dir) {
  std::error_code ec;
  return fs::exists(fs::path(dir) / kIdentityFile, ec);
}

std::optional<DeviceState> LoadState(const std::string& dir, std::string* error) {
  const fs::path base(dir);
  DeviceState state;
  const auto identity = ReadJson(base / kIdentityFile, error);
  if (!identity || !IdentityFromJson(*identity, state.identity, error)) {
    return std::nullopt;
  }
  const auto eeprom = ReadFile(base / kEepromFile, error);
  if (!eeprom) {
    return std::nullopt;
  }
  // The EEPROM file must hold exactly kEepromSize bytes, unlike the flash files, which are taken
  // at whatever size they have.
  if (eeprom->size() != kEepromSize) {
    Fail(error, (base / kEepromFile).string() + " must hold 1024 bytes");
    return std::nullopt;
  }
  std::copy(eeprom->begin(), eeprom->end(), state.eeprom.begin());
  // Flash files may be missing: a device that was never written reads FF everywhere.
  std::error_code ec;
  // A flash file that is missing leaves its vector empty, which PageOf and BytesOf then read as
  // FF.
  for (auto [name, flash] :
       {std::pair{kLogicFile, &state.logic}, std::pair{kProcessorFile, &state.processor}}) {
    if (fs::exists(base / name, ec)) {
      auto bytes = ReadFile(base / name, error);
      if (!bytes) {
        return std::nullopt;
      }
      *flash = std::move(*bytes);
    }
  }
  // Without writelog.json the log starts empty with the default nextSequence.
  if (fs::exists(base / kWriteLogFile, ec)) {
    const auto log = ReadJson(base / kWriteLogFile, error);
    if (!log || !WriteLogFromJson(*log, state, error)) {
      return std::nullopt;
    }
  }
  return state;
}

bool SaveState(const std::string& dir, const DeviceState& state, std::string* error) {
  const fs::path base(dir);
  std::error_code ec;
  // create_directories reports no error when the folder already exists.
  fs::create_directories(base, ec);
  if (ec) {
    Fail(error, "cannot create " + base.string() + ": " + ec.message());
    return false;
  }
  // The files are written in this order and && stops at the first failure. Files before it have
  // already been replaced, later ones keep their old contents, and the error names the failing
  // file.
  return WriteJson(base / kIdentityFile, IdentityToJson(state.identity), error) &&
         WriteFileAtomically(base / kEepromFile, state.eeprom.data(), state.eeprom.size(), error) &&
         WriteFileAtomically(base / kLogicFile, state.logic.data(), state.logic.size(), error) &&
         WriteFileAtomically(base / kProcessorFile, state.processor.data(), state.processor.size(),
                             error) &&
         WriteJson(base / kWriteLogFile, WriteLogToJson(state), error);
}

}  // namespace devsim
