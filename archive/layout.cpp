/*
 * Decodes and patches little-endian fields and directory entries in a byte image held in memory.
 * Both entryAt overloads take their bounds from entryStart and hand out a view of exactly
 * kEntrySize bytes, on which the field getters and setters work at constant offsets. The views
 * alias the image, so a setter changes the caller's buffer, and a view is valid only as long as
 * that buffer.
 */
#include "archive/layout.h"

#include <cstring>

namespace archive {

std::optional<std::uint32_t> readLe32(ConstBytes image, std::size_t offset) {
  // Comparing what remains, not offset + 4, keeps a huge offset from wrapping around. The first
  // test has to come first, or the subtraction itself would wrap. In 10 bytes, offset 6 passes and
  // 7 fails.
  if (offset > image.size() || image.size() - offset < 4)
    return std::nullopt;
  const std::uint8_t *p = image.data() + offset;
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

bool writeLe32(Bytes image, std::size_t offset, std::uint32_t value) {
  if (offset > image.size() || image.size() - offset < 4)
    return false;
  std::uint8_t *p = image.data() + offset;
  p[0] = static_cast<std::uint8_t>(value);
  p[1] = static_cast<std::uint8_t>(value >> 8);
  p[2] = static_cast<std::uint8_t>(value >> 16);
  p[3] = static_cast<std::uint8_t>(value >> 24);
  return true;
}

std::optional<std::uint32_t> entryCount(ConstBytes image) {
  if (image.size() < kHeaderSize)
    return std::nullopt;
  return readLe32(image, kEntryCountOffset);
}

namespace {

// Offset of entry `index` if all its bytes lie inside an image of `size`.
std::optional<std::size_t> entryStart(std::size_t size, std::size_t index) {
  // Bounding the index by division first keeps the multiplication below from overflowing. An index
  // equal to the quotient still passes here and is left to the second check: size 192 gives
  // quotient 1, and index 1 starts at 192 with 0 bytes remaining.
  if (size < kHeaderSize || index > (size - kHeaderSize) / kEntrySize)
    return std::nullopt;
  const std::size_t start = kHeaderSize + kEntrySize * index;
  if (size - start < kEntrySize)
    return std::nullopt;
  return start;
}

} // namespace

std::optional<ConstEntry> entryAt(ConstBytes image, std::size_t index) {
  const auto start = entryStart(image.size(), index);
  if (!start)
    return std::nullopt;
  return image.subspan(*start).first<kEntrySize>();
}

std::optional<Entry> entryAt(Bytes image, std::size_t index) {
  const auto start = entryStart(image.size(), index);
  if (!start)
    return std::nullopt;
  return image.subspan(*start).first<kEntrySize>();
}

std::optional<std::string_view> entryName(ConstEntry entry) {
  // The search stops at kNameSize, so a zero byte in a later field is never taken for the name's
  // end.
  const void *nul = std::memchr(entry.data(), 0, kNameSize);
  if (nul == nullptr)
    return std::nullopt;
  const auto length =
      static_cast<std::size_t>(static_cast<const std::uint8_t *>(nul) - entry.data());
  return std::string_view(reinterpret_cast<const char *>(entry.data()), length);
}

// Field offsets are constants inside a fixed-extent entry, so these reads
// cannot fail.
std::uint32_t dataOffset(ConstEntry entry) { return *readLe32(entry, kDataOffsetOffset); }
std::uint32_t dataSize(ConstEntry entry) { return *readLe32(entry, kDataSizeOffset); }
std::uint32_t secondSize(ConstEntry entry) { return *readLe32(entry, kSecondSizeOffset); }

void setDataOffset(Entry entry, std::uint32_t value) { writeLe32(entry, kDataOffsetOffset, value); }
void setDataSize(Entry entry, std::uint32_t value) { writeLe32(entry, kDataSizeOffset, value); }
void setSecondSize(Entry entry, std::uint32_t value) { writeLe32(entry, kSecondSizeOffset, value); }

bool dataFits(ConstEntry entry, std::uint64_t fileLength) {
  // Widening one operand makes the sum 64-bit: 0xFFFFFFFF + 2 stays 0x100000001 and does not wrap
  // to 1.
  const std::uint64_t end = std::uint64_t{dataOffset(entry)} + dataSize(entry);
  return end <= fileLength;
}

} // namespace archive
