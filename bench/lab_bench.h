#pragma once

// What the benchmarks that run veltr in the network lab share: where the programs are, and the
// package files they write.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "netns/netns_lab.h"
#include "support/image_bytes.h"

namespace veltr::bench {

// The folder of the running benchmark, where veltr and veltr-devsim are built too.
inline std::string BinFolder() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::filesystem::path(std::string(path, static_cast<size_t>(n)))
                     .parent_path()
                     .string()
               : ".";
}

inline void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
  WriteFile(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// The lab with one device namespace, one veth and the addresses 10.77.1.10 and on, one per
// simulator to come; false with why.
inline bool MakeLab(netns::NetnsLab& lab, size_t devices, std::string& why) {
  if (!lab.Make(&why)) {
    return false;
  }
  for (size_t n = 0; n < devices; ++n) {
    if (!lab.AddDeviceAddress("10.77.1." + std::to_string(10 + n) + "/24")) {
      why = "cannot give the simulators their addresses";
      return false;
    }
  }
  return true;
}

// A PL1-TP package at version 2.13 (922 logic and 80 processor pages) in a folder of its own
// under the temporary folder, named after name; an empty path when it cannot be made.
inline std::filesystem::path MakePackage(const std::string& name) {
  constexpr size_t kLogicLength = 235820;
  constexpr size_t kProcessorLength = 20000;
  std::string pattern = (std::filesystem::temp_directory_path() / (name + ".XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) {
    return {};
  }
  const std::filesystem::path package = pattern;
  WriteFile(package / "VeltrUpgrade.ini", std::string("[PL1-TP]\nVersion=213\n"));
  WriteFile(package / "ppl11213.sop", test::ImageBytes(kLogicLength, 1));
  WriteFile(package / "upl11213.bin", test::ImageBytes(kProcessorLength, 2));
  WriteFile(package / "Build.txt", std::string("Bench"));
  return package;
}

}  // namespace veltr::bench
