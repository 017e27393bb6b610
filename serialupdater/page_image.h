// The image being uploaded: allocated once for the largest image and reused. Bytes past the end of
// the file read FF, so no byte of an earlier image is ever sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace su {

constexpr std::size_t kBlockSize = 256;

class PageImage {
 public:
  PageImage();

  // Reads a whole file; its length, or nothing when the file is missing or does not fit.
  std::optional<std::size_t> Read(const std::filesystem::path& file);

  std::uint8_t At(std::size_t index) const { return bytes_[index]; }
  std::span<const std::uint8_t, kBlockSize> Block(int index) const;

 private:
  std::vector<std::uint8_t> bytes_;
};

// The sum of a block's bytes as the devices check it.
std::uint16_t BlockSum(std::span<const std::uint8_t, kBlockSize> block);

}  // namespace su
