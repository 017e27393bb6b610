// The package description: the profile reader under it, then the version table read from it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "package/package_description.h"
#include "package/profile_file.h"

using veltr::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static veltr::fuzz::ScratchFile file("profile");
  const std::string& path = file.Write(data, size);
  veltr::CVeltrProfileFile profile;
  if (profile.Load(path)) {
    const auto names = profile.SectionNames(512);
    size_t used = 0;
    for (const auto& section : names) {
      used += section.size() + 1;
      // An integer key is read as the head of its text, and a missing one gives the default.
      const auto text = profile.GetString(section, "Version");
      const int32_t version = profile.GetInt(section, "Version", 7);
      Require(version == (text ? veltr::ParseProfileInteger(*text).Value() : 7),
              "GetInt reads the head of GetString's text");
      // Names are found without regard to case.
      std::string upper = section;
      for (char& c : upper) {
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
      }
      Require(profile.GetString(upper, "VERSION") == text, "keys and sections ignore case");
      static_cast<void>(profile.GetString(section, "Length"));
      const auto settings = profile.GetStruct(section, "Settings", 16);
      Require(!settings || settings->size() == 16, "a structure has the size asked for");
    }
    Require(used <= 512, "the section list fits its buffer");
  }
  // Decimal digits read back as the number they write.
  veltr::fuzz::Input input(data, size);
  uint32_t number = 0;
  for (int i = 0; i < 4; ++i) {
    number = number << 8 | input.Byte();
  }
  const auto parsed = veltr::ParseProfileInteger(" " + std::to_string(number) + "x");
  Require(parsed.wrapped == number && parsed.magnitude == number && !parsed.negative,
          "digits round trip");
  static_cast<void>(
      veltr::ParseProfileInteger(std::string(data, data + std::min<size_t>(size, 64))));
  veltr::PackageVersionTable table;
  veltr::PackageDescriptionReport report;
  veltr::LoadPackageDescription(path, table, &report);
  for (int type = 0; type < veltr::kDeviceTypeCount; ++type) {
    static_cast<void>(table.VersionOf(static_cast<veltr::DeviceType>(type)));
    static_cast<void>(
        veltr::ProcessorFileName(static_cast<veltr::DeviceType>(type), {1, 4}, table));
  }
  return 0;
}
