// The accessors over archive byte images.
#include "archive/layout.h"

#include <array>
#include <gtest/gtest.h>
#include <vector>

namespace {

using namespace archive;

TEST(Le32, ReadsLittleEndianAndRefusesBytesOutsideTheImage) {
  const std::array<std::uint8_t, 6> image{0x78, 0x56, 0x34, 0x12, 0xff, 0xee};
  EXPECT_EQ(readLe32(image, 0), 0x12345678u);
  EXPECT_EQ(readLe32(image, 2), 0xeeff1234u);
  EXPECT_FALSE(readLe32(image, 3));
  EXPECT_FALSE(readLe32(image, 6));
  EXPECT_FALSE(readLe32(image, SIZE_MAX - 1)); // no wrap-around of offset + 4
  EXPECT_FALSE(readLe32(std::span<const std::uint8_t>(), 0));
}

TEST(Le32, WritesOnlyItsFourBytes) {
  std::array<std::uint8_t, 8> image{};
  image.fill(0xaa);
  ASSERT_TRUE(writeLe32(image, 2, 0x01020304u));
  EXPECT_EQ(image, (std::array<std::uint8_t, 8>{0xaa, 0xaa, 4, 3, 2, 1, 0xaa, 0xaa}));
  EXPECT_FALSE(writeLe32(image, 5, 0));
  EXPECT_EQ(image[5], 1);
  EXPECT_EQ(image[7], 0xaa);
}

TEST(Header, EntryCountNeedsTheWholeHeader) {
  std::vector<std::uint8_t> image(kHeaderSize, 0);
  image[32] = 0x2d; // entryCount = 7213 at offset 32
  image[33] = 0x1c;
  EXPECT_EQ(entryCount(image), 7213u);
  EXPECT_FALSE(entryCount(std::span(image).first(kHeaderSize - 1)));
}

TEST(Entries, LieAtTheirOffsetAndMustFitWhole) {
  // Header plus two entries and one byte short of a third.
  std::vector<std::uint8_t> image(kHeaderSize + 3 * kEntrySize - 1, 0);
  image[kHeaderSize + kEntrySize] = 'b'; // first byte of entry 1
  const auto second = entryAt(std::span<const std::uint8_t>(image), 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->data(), image.data() + kHeaderSize + kEntrySize);
  EXPECT_FALSE(entryAt(std::span<const std::uint8_t>(image), 2));
  EXPECT_FALSE(entryAt(std::span<const std::uint8_t>(image), SIZE_MAX / 64));
  EXPECT_FALSE(entryAt(std::span<const std::uint8_t>(image).first(10), 0));
}

TEST(Entries, FieldsReadAndWriteAtTheirOffsets) {
  std::array<std::uint8_t, kEntrySize> bytes{};
  bytes.fill(0x5a);
  const Entry entry(bytes);
  setDataOffset(entry, 0x11223344u);
  setDataSize(entry, 0x55667788u);
  setSecondSize(entry, 0x99aabbccu);
  EXPECT_EQ(bytes[104], 0x44);  // dataOffset, low byte first
  EXPECT_EQ(bytes[108], 0x88);  // dataSize
  EXPECT_EQ(bytes[120], 0xcc);  // secondSize
  EXPECT_EQ(dataOffset(entry), 0x11223344u);
  EXPECT_EQ(dataSize(entry), 0x55667788u);
  EXPECT_EQ(secondSize(entry), 0x99aabbccu);
  // The bytes the format does not interpret are untouched.
  for (std::size_t i : {103u, 112u, 119u, 124u, 127u})
    EXPECT_EQ(bytes[i], 0x5a) << "byte " << i;
}

TEST(Entries, NameEndsAtItsNulInsideTheField) {
  struct Case {
    std::size_t nulAt; // kNameSize: no NUL in the field
    std::optional<std::size_t> length;
  };
  for (const Case &c : {Case{0, 0}, Case{5, 5}, Case{103, 103}, Case{kNameSize, std::nullopt}}) {
    std::array<std::uint8_t, kEntrySize> bytes{};
    bytes.fill('x');
    if (c.nulAt < kNameSize)
      bytes[c.nulAt] = 0;
    bytes[kNameSize] = 0; // a NUL just behind the field must not count
    const auto name = entryName(ConstEntry(bytes));
    ASSERT_EQ(name.has_value(), c.length.has_value()) << "NUL at " << c.nulAt;
    if (name) {
      EXPECT_EQ(name->size(), *c.length);
    }
  }
}

TEST(Entries, DataFitsWithoutOverflow) {
  struct Case {
    std::uint32_t offset, size;
    std::uint64_t fileLength;
    bool fits;
  };
  const Case cases[] = {
      {100, 0, 100, true},                    // empty run at the very end
      {90, 10, 100, true},                    // ends exactly at the end
      {90, 11, 100, false},                   // one byte past it
      {101, 0, 100, false},                   // starts past the end
      {0xffffffffu, 2, 0x100000000u, false},  // 32-bit sum would wrap to 1
      {0xfffffff0u, 0x10, 0x100000000u, true} // up to 4 GiB
  };
  for (const Case &c : cases) {
    std::array<std::uint8_t, kEntrySize> bytes{};
    setDataOffset(Entry(bytes), c.offset);
    setDataSize(Entry(bytes), c.size);
    EXPECT_EQ(dataFits(ConstEntry(bytes), c.fileLength), c.fits)
        << c.offset << "+" << c.size << " in " << c.fileLength;
  }
}

} // namespace
