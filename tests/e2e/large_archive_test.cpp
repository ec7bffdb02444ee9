// Archives far larger than a 32-bit process can map at once.
#include "tests/e2e/e2e.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(LargeArchive, EntriesNearTheFourGibibyteEndExpandPieceByPiece) {
  ScratchDir scratch;
  const auto archive = scratch.path / "big.vbq";
  // "big" starts off any page boundary and spans many of the pieces in
  // which expand mode writes (it is marked on both sides of every 16 MiB);
  // "last" ends at the last byte a 32-bit offset reaches, which is the last
  // byte of the file.
  constexpr std::uint32_t kBigOffset = 0xF000'1234u;
  constexpr std::uint32_t kBigSize = (40u << 20) + 5;
  constexpr std::uint32_t kLastOffset = 0xFFFF'FFF0u;
  const std::string last = "0123456789abcde";
  writeFile(archive,
            buildArchive({{.name = "d\\big", .dataOffset = kBigOffset, .dataSize = kBigSize},
                          {.name = "last", .dataOffset = kLastOffset, .dataSize = 15}},
                         {.fullDirectoryArea = false}));

  // A sparse file: only the marked bytes take room on the disk.
  std::string big(kBigSize, '\0');
  const std::uint32_t piece = 16u << 20;
  for (std::uint32_t at : {0u, 1u, piece - 1, piece, 2 * piece - 1, 2 * piece, kBigSize - 1})
    big[at] = static_cast<char>('A' + at % 23);
  const int descriptor = open(archive.c_str(), O_WRONLY);
  ASSERT_GE(descriptor, 0);
  ASSERT_EQ(ftruncate(descriptor, off_t{kLastOffset} + 15), 0);
  for (std::uint32_t at : {0u, 1u, piece - 1, piece, 2 * piece - 1, 2 * piece, kBigSize - 1})
    ASSERT_EQ(pwrite(descriptor, &big[at], 1, off_t{kBigOffset} + at), 1);
  ASSERT_EQ(pwrite(descriptor, last.data(), last.size(), off_t{kLastOffset}),
            static_cast<ssize_t>(last.size()));
  close(descriptor);

  const auto out = scratch.path / "o";
  const auto result = runTool({"/E", archive.string(), out.string()});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output, shownPath(out / "d" / "big") + "\n" + shownPath(out / "last") + "\n");
  EXPECT_TRUE(readFile(out / "d" / "big") == big) << "the bytes of big differ";
  EXPECT_EQ(readFile(out / "last"), last);
}

// A directory that would reach past 4 GiB can hold no entry whose bytes lie
// behind it, since data offsets are 32-bit. Such a count is refused before
// anything is read or made (the 32-bit build used to narrow the directory's
// length to its size_t and crash).
TEST(LargeArchive, ADirectoryReachingPastFourGibibytesIsRefused) {
  ScratchDir scratch;
  const auto archive = scratch.path / "big.vbq";
  constexpr std::uint32_t kCount = (1u << 25) + 2; // ends 320 bytes past 4 GiB
  writeFile(archive, buildArchive({{.name = "a", .data = "a"}},
                                  {.fullDirectoryArea = false, .entryCount = kCount}));
  // Sparse, and long enough for every entry it declares.
  const int descriptor = open(archive.c_str(), O_WRONLY);
  ASSERT_GE(descriptor, 0);
  ASSERT_EQ(ftruncate(descriptor, (off_t{1} << 32) + 4096), 0);
  close(descriptor);

  const auto out = scratch.path / "o";
  const auto result = runTool({"/E", archive.string(), out.string()});
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exitStatus, 255);
  EXPECT_EQ(result.output, "Dir file " + shownPath(archive) + " has too many entries\n");
  EXPECT_FALSE(std::filesystem::exists(out));
}

} // namespace
