#include "page_image.h"

#include <algorithm>
#include <fstream>

namespace su {
namespace {

constexpr std::size_t kPageBufferSize = 800001;

}  // namespace

PageImage::PageImage() : bytes_(kPageBufferSize, 0xFF) {}

std::optional<std::size_t> PageImage::Read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::fill(bytes_.begin(), bytes_.end(), std::uint8_t{0xFF});
  // One byte more than the buffer holds tells a file that does not fit.
  in.read(reinterpret_cast<char*>(bytes_.data()), static_cast<std::streamsize>(bytes_.size()));
  const auto length = static_cast<std::size_t>(in.gcount());
  // The last block of an image that fills the buffer would run past it.
  if (length + kBlockSize > bytes_.size() || in.peek() != std::char_traits<char>::eof()) {
    return std::nullopt;
  }
  return length;
}

std::span<const std::uint8_t, kBlockSize> PageImage::Block(int index) const {
  return std::span<const std::uint8_t, kBlockSize>(
      bytes_.data() + static_cast<std::size_t>(index) * kBlockSize, kBlockSize);
}

std::uint16_t BlockSum(std::span<const std::uint8_t, kBlockSize> block) {
  unsigned sum = 0;
  for (const std::uint8_t byte : block) {
    sum += byte;
  }
  return static_cast<std::uint16_t>(sum);
}

}  // namespace su
