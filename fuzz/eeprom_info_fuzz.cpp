// The EEPROM info area as a device delivers it: texts, versions and the coded serial number, then
// its texts in a line as every front end gets them: made printable, and as JSON.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#include "cli/cli_output.h"
#include "engine/device_info.h"
#include "engine/text_codec.h"
#include "fuzz/fuzz_input.h"
#include "protocol/commands.h"
#include "protocol/device_types.h"

namespace {

using veltr::fuzz::HasNoControl;
using veltr::fuzz::Require;

void CheckDeviceText(const std::string& narrow) {
  Require(narrow.size() <= veltr::kUserTextSize, "a user text holds at most 30 bytes");
  Require(narrow.find('\xFF') == std::string::npos, "FF ends a text field, it is never in one");
  const std::string utf8 = veltr::AnsiToUtf8(narrow);
  Require(veltr::Utf8ToAnsi(utf8) == narrow, "the code page round trip gives the device's bytes");
  Require(HasNoControl(veltr::VisibleText(utf8)), "no control left once made printable");
}

void CheckLine(const std::string& line) {
  Require(HasNoControl(veltr::VisibleText(line)), "no control left in a line made printable");
  const std::string json = veltr::cli::JsonLine(nlohmann::json({{"text", line}}));
  Require(HasNoControl(json), "no raw control in a JSON line");
  // Lines are UTF-8 made from the device's code page, so nothing is replaced on the way.
  Require(nlohmann::json::parse(json)["text"] == line, "the JSON text is the line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t area[veltr::kEepromInfoSize];
  std::memset(area, 0xFF, sizeof area);
  std::memcpy(area, data, std::min(size, sizeof area));
  veltr::EepromInfoRecord record;
  veltr::DecodeEepromInfo(area, record);
  CheckDeviceText(record.userText1);
  CheckDeviceText(record.userText2);
  const auto serial = veltr::DecodeSerialNumber(area);
  Require(!serial || (serial->size() >= 9 && (*serial)[0] >= 'A' && (*serial)[0] <= 'Z'),
          "a decoded serial number starts with its letter A to Z");
  veltr::DeviceInfo info;
  info.type = static_cast<veltr::DeviceType>(size % veltr::kDeviceTypeCount);
  info.TakeEeprom(record);
  static_cast<void>(veltr::FormatVersion(info.logicVersion.Word()));
  for (const std::string* text : {&info.userText[0], &info.userText[1], &info.serialNumber}) {
    CheckLine("   Current User Text 1: \"" + veltr::AnsiToUtf8(*text) + "\"");
  }
  return 0;
}
