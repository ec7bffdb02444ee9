// Layout of a vbq archive and accessors over a byte image of it.
//
// An archive is a directory at the start of the file followed by the raw bytes
// of the files it lists. All integers are little-endian.
//
// Header, kHeaderSize bytes at offset 0:
//   offset  size  field
//        0    32  (not interpreted, carried along unchanged)
//       32     4  entryCount   number of entries behind the header
//       36    28  (not interpreted)
//
// Entry i (from 0), kEntrySize bytes at kHeaderSize + kEntrySize * i:
//   offset  size  field
//        0   104  name         path below the extract folder, levels separated
//                              by backslashes, NUL-terminated inside the field
//      104     4  dataOffset   position of the entry's first byte in the file
//      108     4  dataSize     number of the entry's bytes
//      112     8  (not interpreted)
//      120     4  secondSize   a second length; equals dataSize in a sound entry
//      124     4  (not interpreted)
//
// The directory area is the first kDirectoryAreaSize bytes: the header and room
// for kDirectoryCapacity entries. Group mode rewrites exactly that area.
//
// Every accessor takes the image with its extent, so no caller indexes raw
// bytes and nothing reads past the end of the image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace archive {

inline constexpr std::size_t kHeaderSize = 64;
inline constexpr std::size_t kEntryCountOffset = 32;

inline constexpr std::size_t kEntrySize = 128;
inline constexpr std::size_t kNameSize = 104;
inline constexpr std::size_t kDataOffsetOffset = 104;
inline constexpr std::size_t kDataSizeOffset = 108;
inline constexpr std::size_t kSecondSizeOffset = 120;

inline constexpr std::size_t kDirectoryAreaSize = 923'328;
inline constexpr std::size_t kDirectoryCapacity = 7'213;
static_assert(kHeaderSize + kEntrySize * kDirectoryCapacity == kDirectoryAreaSize);

// Largest value of dataOffset + dataSize: both are unsigned 32-bit.
inline constexpr std::uint64_t kMaxDataEnd = 0xFFFF'FFFFu;

using ConstBytes = std::span<const std::uint8_t>;
using Bytes = std::span<std::uint8_t>;
using ConstEntry = std::span<const std::uint8_t, kEntrySize>;
using Entry = std::span<std::uint8_t, kEntrySize>;

// Little-endian 32-bit value at offset; nullopt if the 4 bytes are not all
// inside the image.
std::optional<std::uint32_t> readLe32(ConstBytes image, std::size_t offset);

// Stores value little-endian at offset; false (image unchanged) if the 4 bytes
// are not all inside the image.
bool writeLe32(Bytes image, std::size_t offset, std::uint32_t value);

// entryCount of the header; nullopt if the image is shorter than the header.
std::optional<std::uint32_t> entryCount(ConstBytes image);

// Byte length that a directory of `count` entries needs from the file's start.
constexpr std::uint64_t directoryLength(std::uint64_t count) {
  return kHeaderSize + kEntrySize * count;
}

// The kEntrySize bytes of entry `index`; nullopt if they are not all inside
// the image.
std::optional<ConstEntry> entryAt(ConstBytes image, std::size_t index);
std::optional<Entry> entryAt(Bytes image, std::size_t index);

// The name, up to (not including) its NUL; nullopt if the 104-byte field holds
// no NUL.
std::optional<std::string_view> entryName(ConstEntry entry);

std::uint32_t dataOffset(ConstEntry entry);
std::uint32_t dataSize(ConstEntry entry);
std::uint32_t secondSize(ConstEntry entry);

void setDataOffset(Entry entry, std::uint32_t value);
void setDataSize(Entry entry, std::uint32_t value);
void setSecondSize(Entry entry, std::uint32_t value);

// True if the entry's dataSize bytes at dataOffset lie inside a file of
// fileLength bytes (computed without overflow).
bool dataFits(ConstEntry entry, std::uint64_t fileLength);

} // namespace archive
