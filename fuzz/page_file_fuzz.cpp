// The image loader and the build text reader: whatever a package folder holds under those names.
// The first input byte picks the page size: 256 (the firmware pages), 512 (the upgrade code's), or
// any other the byte names.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "package/page_file.h"
#include "package/text_file.h"

using veltr::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static veltr::fuzz::ScratchFile file("page");
  if (size == 0) {
    return 0;
  }
  const uint32_t pageSize =
      data[0] == 0 ? 0 : (data[0] % 4 == 0 ? 256u : (data[0] % 4 == 2 ? 512u : data[0]));
  const uint8_t* bytes = data + 1;
  const size_t length = size - 1;
  const std::string& path = file.Write(bytes, length);
  veltr::CVeltrPageFile pages(pageSize);
  if (pages.Load(path, 64 * 1024)) {
    Require(pageSize != 0, "page size 0 loads nothing");
    Require(pages.GetFileLength() == length, "the file length is the file's");
    const uint64_t capacity = uint64_t{pages.GetSize()} * pageSize;
    Require(capacity >= length && capacity < length + pageSize + (length == 0 ? 1 : 0),
            "as many pages as the file needs, no more");
    uint64_t sum = 0;
    for (size_t i = 0; i < length; ++i) {
      sum += bytes[i];
    }
    Require(pages.ByteSum() == sum, "the byte sum is the file's");
    // The pages hold the file as it is, the last one filled up with FF.
    for (uint64_t at = 0; at < capacity; ++at) {
      const uint8_t byte = pages.At(static_cast<uint32_t>(at / pageSize))[at % pageSize];
      Require(byte == (at < length ? bytes[at] : 0xFF), "page bytes are the file's, then FF");
    }
  }
  veltr::CVeltrTextFile text;
  if (text.Open(path)) {
    static_cast<void>(text.ReadHead());
  }
  return 0;
}
