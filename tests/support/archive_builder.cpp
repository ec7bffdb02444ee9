/*
 * Builds an archive image in memory: a 64-byte header, 128-byte entries, then the data. The whole
 * directory is sized and patterned first, fields are written over the pattern, and data is
 * appended entry by entry. Overridden offsets, sizes and counts change only what is stored, not
 * where the data lies.
 */
#include "tests/support/archive_builder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace testing_support {

namespace {

constexpr std::size_t kHeaderSize = 64;
constexpr std::size_t kEntrySize = 128;
// 64 + 128 * 7213: the header and room for 7213 entries; more entries make the directory longer.
constexpr std::size_t kAreaSize = 923'328;

void putLe32(std::vector<std::uint8_t> &image, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    image[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

} // namespace

std::uint32_t readLe32(const std::vector<std::uint8_t> &image, std::size_t offset) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i)
    value |= std::uint32_t{image.at(offset + static_cast<std::size_t>(i))} << (8 * i);
  return value;
}

std::vector<std::uint8_t> buildArchive(const std::vector<TestEntry> &entries,
                                       const BuildOptions &options) {
  std::size_t directory = kHeaderSize + kEntrySize * entries.size();
  if (options.fullDirectoryArea)
    directory = std::max(directory, kAreaSize);
  std::vector<std::uint8_t> image(directory);
  for (std::size_t i = 0; i < image.size(); ++i)
    image[i] = static_cast<std::uint8_t>((i * 131 + 7) & 0xFF);

  putLe32(image, 32, options.entryCount.value_or(static_cast<std::uint32_t>(entries.size())));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const TestEntry &entry = entries[i];
    const std::size_t at = kHeaderSize + kEntrySize * i;
    if (entry.unterminatedName) {
      std::memset(&image[at], *entry.unterminatedName, 104);
    } else {
      if (entry.name.size() > 103)
        throw std::invalid_argument("name longer than 103 bytes");
      std::memcpy(&image[at], entry.name.data(), entry.name.size());
      image[at + entry.name.size()] = 0;
    }
    // Taken before the insert, while the image's end is still where this entry's data will start;
    // an empty entry gets that offset with size 0.
    const auto offset = static_cast<std::uint32_t>(image.size());
    const auto size = static_cast<std::uint32_t>(entry.data.size());
    image.insert(image.end(), entry.data.begin(), entry.data.end());
    putLe32(image, at + 104, entry.dataOffset.value_or(offset));
    putLe32(image, at + 108, entry.dataSize.value_or(size));
    // Follows an overridden dataSize unless secondSize is set itself: 5 bytes of data with
    // dataSize 9 store 9 in both fields.
    putLe32(image, at + 120, entry.secondSize.value_or(entry.dataSize.value_or(size)));
  }
  return image;
}

// The explicit length 6 keeps table.bin's leading NUL, which would otherwise end the string at
// once.
std::vector<TestEntry> sampleEntries() {
  return {
      {.name = "readme.txt", .data = "A sample archive made by the zarnik tests.\n"},
      {.name = "docs\\notes.txt", .data = "Folders are made from the top level down.\n"},
      {.name = "docs\\deep\\empty.dat", .data = ""},
      {.name = "data\\table.bin", .data = std::string("\x00\x01\x02\x03\xfe\xff", 6)},
  };
}

} // namespace testing_support
