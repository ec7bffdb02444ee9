// Compact mode: the archive written again with only the bytes its entries
// point at, each entry expanding to exactly what it did before.
#include "tests/e2e/archive_check.h"
#include "tests/e2e/e2e.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using archive_check::field;
using archive_check::kArea;
using archive_check::pattern;
using archive_check::withoutReasons;
using testing_support::readLe32;

void putLe32(std::vector<std::uint8_t> &image, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i)
    image[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::string bytesOf(const std::vector<std::uint8_t> &image, std::size_t entry) {
  const std::uint32_t offset = readLe32(image, field(entry, 104));
  const std::uint32_t size = readLe32(image, field(entry, 108));
  return std::string(image.begin() + offset, image.begin() + offset + size);
}

struct Range {
  std::string name;
  std::uint32_t start; // from the end of the directory area
  std::uint32_t size;
  std::uint32_t newStart; // where compact mode puts it, from the same place
  std::optional<char> unterminatedName;
};

// A data region of 1,000 bytes behind the directory area, and entries that
// share, overlap, touch and skip parts of it.
const std::vector<Range> &ranges() {
  static const std::vector<Range> all = {
      {"a", 100, 100, 0},            // run [100, 300) goes first
      {"b", 150, 150, 50},           // overlaps a
      {"c", 100, 100, 0},            // the same bytes as a
      {"d", 500, 20, 200},           // behind a gap
      {"e", 700, 0, 220},            // empty, in a gap: points at the end so far
      {"f", 300, 50, 220},           // only touches b's run: a run of its own
      {"g", 0, 10, 270},             // the region's first bytes, placed in table order
      {"..\\unsafe", 800, 100, 280}, // names play no part
      {"", 900, 50, 380, 'n'},       // nor does a name without its NUL
      {"h", 200, 0, 100},            // empty, inside a's run
  };
  return all;
}

std::vector<std::uint8_t> rangesArchive() {
  std::vector<TestEntry> entries;
  for (const Range &r : ranges())
    entries.push_back({.name = r.name, .data = "", .unterminatedName = r.unterminatedName});
  auto image = buildArchive(entries);
  const std::string region = pattern(1000, 77);
  image.insert(image.end(), region.begin(), region.end());
  for (std::size_t i = 0; i < ranges().size(); ++i) {
    putLe32(image, field(i, 104), static_cast<std::uint32_t>(kArea) + ranges()[i].start);
    putLe32(image, field(i, 108), ranges()[i].size);
    putLe32(image, field(i, 120), ranges()[i].size);
  }
  return image;
}

TEST(Compact, KeepsEveryEntrysBytesAcrossSharedAndOverlappingRunsAndGaps) {
  ScratchDir scratch;
  const auto before = rangesArchive();
  const fs::path archive = scratch.path / "a.vbq";
  writeFile(archive, before);
  const auto result = runTool({"/C", archive.string(), archive.string()});
  EXPECT_EQ(result.exitStatus, 0);
  const std::uint64_t newLength = kArea + 430; // 200 + 20 + 50 + 10 + 100 + 50
  EXPECT_EQ(result.output, shownPath(archive) + ": " + std::to_string(newLength) + " bytes, was " +
                               std::to_string(before.size()) + "\n");
  const auto after = readBytes(archive);
  ASSERT_EQ(after.size(), newLength);
  for (std::size_t i = 0; i < ranges().size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    EXPECT_EQ(bytesOf(after, i), bytesOf(before, i));
    EXPECT_EQ(readLe32(after, field(i, 104)), kArea + ranges()[i].newStart);
  }
  // The directory area is carried over whole but for the offsets.
  auto expectedArea = std::vector<std::uint8_t>(before.begin(), before.begin() + kArea);
  for (std::size_t i = 0; i < ranges().size(); ++i)
    putLe32(expectedArea, field(i, 104), readLe32(after, field(i, 104)));
  EXPECT_TRUE(std::equal(expectedArea.begin(), expectedArea.end(), after.begin()));
  EXPECT_EQ(listTree(scratch.path), std::vector<std::string>{"a.vbq"}) << "left something behind";

  // Compacting again changes nothing, and the list finds nothing to drop.
  EXPECT_EQ(runTool({"/C", archive.string(), archive.string()}).exitStatus, 0);
  EXPECT_EQ(readBytes(archive), after);
  const auto listed = runTool({"/L", archive.string()});
  EXPECT_TRUE(listed.output.ends_with(" bytes, 0 unreferenced\n")) << listed.output;
}

TEST(Compact, WritesANewOutputAndNeverReplacesAnotherFile) {
  ScratchDir scratch;
  const auto before = rangesArchive();
  const fs::path archive = scratch.path / "a.vbq";
  writeFile(archive, before);
  const fs::path output = scratch.path / "b.vbq";
  writeFile(output, "someone else's");
  auto result = runTool({"/C", archive.string(), output.string()});
  EXPECT_EQ(result.exitStatus, 255);
  EXPECT_EQ(result.output, "Output file " + shownPath(output) + " exists\n");
  EXPECT_EQ(readFile(output), "someone else's");
  EXPECT_EQ(readBytes(archive), before);

  fs::remove(output);
  result = runTool({"/c", archive.string(), output.string()});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(readBytes(archive), before) << "the archive itself stays as it was";
  const auto compacted = readBytes(output);
  EXPECT_EQ(compacted.size(), kArea + 430);
  EXPECT_EQ(listTree(scratch.path), (std::vector<std::string>{"a.vbq", "b.vbq"}));

  // In place, the result is the same.
  ASSERT_EQ(runTool({"/C", archive.string(), archive.string()}).exitStatus, 0);
  EXPECT_EQ(readBytes(archive), compacted);

  result = runTool({"/C", archive.string(), (scratch.path / "none" / "c.vbq").string()});
  EXPECT_EQ(result.exitStatus, 255);
  EXPECT_EQ(withoutReasons(result.output),
            "Can't write file " + shownPath(scratch.path / "none" / "c.vbq") + ": \n");
}

TEST(Compact, ExpandsToTheSameFilesAfterGroupRuns) {
  ScratchDir scratch;
  const fs::path archive = scratch.path / "a.vbq";
  const fs::path tree = scratch.path / "tree";
  std::vector<TestEntry> entries;
  for (int i = 0; i < 40; ++i)
    entries.push_back(
        {.name = "d" + std::to_string(i % 4) + "\\f" + std::to_string(i),
         .data = pattern(static_cast<std::size_t>(i) * 997, static_cast<unsigned>(i))});
  writeFile(archive, buildArchive(entries));
  for (int i = 0; i < 40; i += 3)
    writeFile(archive_check::nativePath(tree, entries[static_cast<std::size_t>(i)].name),
              pattern(static_cast<std::size_t>(i) * 13 + 1, 500u + static_cast<unsigned>(i)));
  ASSERT_EQ(runTool({"/P", archive.string(), tree.string()}).exitStatus, 0);
  ASSERT_EQ(runTool({"/P", archive.string(), tree.string()}).exitStatus, 0);
  const auto grown = readBytes(archive);
  const fs::path before = scratch.path / "before";
  ASSERT_EQ(runTool({"/E", archive.string(), before.string()}).exitStatus, 0);

  ASSERT_EQ(runTool({"/C", archive.string(), archive.string()}).exitStatus, 0);
  const fs::path after = scratch.path / "after";
  ASSERT_EQ(runTool({"/E", archive.string(), after.string()}).exitStatus, 0);
  const auto files = listTree(before);
  ASSERT_EQ(listTree(after), files);
  for (const std::string &file : files) {
    if (!file.ends_with('/')) {
      EXPECT_EQ(readFile(after / file), readFile(before / file)) << file;
    }
  }
  std::uint64_t referenced = 0;
  for (std::size_t i = 0; i < entries.size(); ++i)
    referenced += readLe32(grown, field(i, 108));
  EXPECT_EQ(fs::file_size(archive), kArea + referenced);
}

TEST(Compact, RefusesDamagedArchivesAndWritesNothing) {
  ScratchDir scratch;
  const fs::path archive = scratch.path / "a.vbq";
  const auto past = buildArchive(
      {{.name = "a", .data = "aa"}, {.name = "b\x01", .data = "b", .dataOffset = 0xFFFF'FF00u}});
  writeFile(archive, past);
  auto result = runTool({"/C", archive.string(), archive.string()});
  EXPECT_EQ(result.exitStatus, 255);
  EXPECT_EQ(result.output,
            "Data of entry 1 b\\x01 lies past the end of dir file " + shownPath(archive) + "\n");
  EXPECT_EQ(readBytes(archive), past);

  const auto sound = buildArchive({{.name = "a", .data = "a"}});
  const std::vector<std::uint8_t> cut(sound.begin(), sound.begin() + 64);
  writeFile(archive, cut);
  result = runTool({"/C", archive.string(), (scratch.path / "out.vbq").string()});
  EXPECT_EQ(result.exitStatus, 255);
  EXPECT_EQ(result.output, "Dir file " + shownPath(archive) + " is too short\n");
  EXPECT_EQ(listTree(scratch.path), std::vector<std::string>{"a.vbq"});
}

TEST(Compact, InPlaceKeepsThePermissions) {
  if (testing_support::toolCommand().windowsPaths)
    GTEST_SKIP() << "POSIX permission bits";
  ScratchDir scratch;
  const fs::path archive = scratch.path / "a.vbq";
  writeFile(archive, rangesArchive());
  ASSERT_EQ(chmod(archive.c_str(), 0640), 0);
  ASSERT_EQ(runTool({"/C", archive.string(), archive.string()}).exitStatus, 0);
  struct stat st;
  ASSERT_EQ(stat(archive.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

} // namespace
