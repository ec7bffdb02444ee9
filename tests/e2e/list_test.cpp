// List mode: a line per entry with its sizes, its marks and, given a folder,
// what an update would do with its file; the totals; the exit status as a
// test of the archive. Nothing is written.
#include "tests/e2e/archive_check.h"
#include "tests/e2e/e2e.h"

#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using archive_check::field;
using archive_check::nativePath;
using archive_check::withoutReasons;
using testing_support::readLe32;
using testing_support::toolSeparator;

struct ListCase {
  TestEntry entry;
  std::string marks;
  std::optional<std::string> file; // the file below the folder, if any
  std::string status;              // with the folder
  std::string marksWithFolder;     // where the folder adds a mark
};

std::string native(std::string name) {
  std::replace(name.begin(), name.end(), '\\', toolSeparator());
  return name;
}

std::string line(std::uint32_t size, std::uint32_t offset, const std::string &marks,
                 const std::optional<std::string> &status, const std::string &name) {
  char text[600];
  if (status)
    std::snprintf(text, sizeof text, "%10u %10u %-8s %-8s %s\n", size, offset, marks.c_str(),
                  status->c_str(), name.c_str());
  else
    std::snprintf(text, sizeof text, "%10u %10u %-8s %s\n", size, offset, marks.c_str(),
                  name.c_str());
  return text;
}

TEST(List, MarksDamagedAndSkippedEntriesAndSaysWhatUpdateWouldDo) {
  const std::string longName(100, 'L');
  const std::vector<ListCase> cases = {
      {{.name = "ok.txt", .data = "hello"}, "ok", "hello", "same"},
      {{.name = "sizes", .data = "abc", .secondSize = 4}, "sizes", "abc", "same"},
      {{.name = "past", .data = "xyz", .dataOffset = 0xFFFF'0000u}, "past-end", "xyz", "changed"},
      {{.name = "", .data = "b", .unterminatedName = 'x'}, "bad-name", std::nullopt, "-"},
      {{.name = "..\\evil", .data = "e"}, "unsafe", std::nullopt, "-"},
      {{.name = "name with spaces\\f", .data = "spaces"}, "ok", "changed!", "changed"},
      {{.name = "ctl\x01name", .data = "c"}, "unsafe", std::nullopt, "-"},
      {{.name = longName, .data = "l"}, "ok", std::nullopt, "-", "too-long"},
      {{.name = "both", .data = "bb", .dataOffset = 0xFFFF'FFF0u, .secondSize = 7},
       "sizes,past-end",
       std::nullopt,
       "missing"},
  };
  ScratchDir scratch;
  const fs::path archive = scratch.path / "a.vbq";
  // Deep enough that the long name no longer fits below it.
  const fs::path tree = scratch.path / std::string(170, 'r');
  std::vector<TestEntry> entries;
  for (const ListCase &c : cases) {
    entries.push_back(c.entry);
    if (c.file)
      writeFile(nativePath(tree, c.entry.name), *c.file);
  }
  writeFile(tree / "extra" / "new.txt", "unknown");
  const auto image = buildArchive(entries);
  writeFile(archive, image);
  // Entries 2 and 8 point past the end: their stored bytes are no entry's.
  const std::size_t unreferenced = 3 + 2;

  std::string bare;
  std::string withFolder;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const ListCase &c = cases[i];
    const std::uint32_t size = readLe32(image, field(i, 108));
    const std::uint32_t offset = readLe32(image, field(i, 104));
    const std::string name = c.entry.unterminatedName        ? std::string(104, 'x')
                             : c.entry.name == "ctl\x01name" ? std::string("ctl\\x01name")
                                                             : native(c.entry.name);
    bare += line(size, offset, c.marks, std::nullopt, name);
    withFolder +=
        line(size, offset, c.marksWithFolder.empty() ? c.marks : c.marksWithFolder, c.status, name);
  }
  withFolder += "         7          - -        unlisted " + native("extra\\new.txt") + "\n";
  const std::string totals = "9 entries, " + std::to_string(image.size()) + " bytes, " +
                             std::to_string(unreferenced) + " unreferenced";

  auto result = runTool({"/L", archive.string()});
  EXPECT_EQ(result.exitStatus, 255) << "damaged entries make the test fail";
  EXPECT_EQ(result.output, bare + totals + "\n");

  result = runTool({"/l", archive.string(), tree.string()});
  EXPECT_EQ(result.exitStatus, 255);
  EXPECT_EQ(result.output, withFolder + totals + ", 2 same, 2 changed, 1 missing, 1 unlisted\n");
  EXPECT_EQ(readBytes(archive), image) << "list mode wrote to the archive";
}

TEST(List, ASoundArchivePassesAndCountsWhatCompactWouldDrop) {
  ScratchDir scratch;
  const fs::path archive = scratch.path / "a.vbq";
  const fs::path tree = scratch.path / "tree";
  // Two entries share bytes, one points into another's; 4 bytes of the
  // data are nobody's.
  const auto image =
      buildArchive({{.name = "a", .data = "aaaa"},
                    {.name = "b", .data = "bbbb"},
                    {.name = "shared", .data = "", .dataOffset = 923'328u, .dataSize = 4},
                    {.name = "inside", .data = "", .dataOffset = 923'330u, .dataSize = 4},
                    {.name = "gap", .data = "----", .dataOffset = 923'328u, .dataSize = 0}});
  writeFile(archive, image);
  writeFile(tree / "a", "aaaa");
  writeFile(tree / "b", "BBBB");
  const auto result = runTool({"/L", archive.string(), tree.string()});
  EXPECT_EQ(result.exitStatus, 0) << result.output;
  const std::string expectedEnd = "5 entries, " + std::to_string(image.size()) +
                                  " bytes, 4 unreferenced, 1 same, 1 changed, 3 missing, "
                                  "0 unlisted\n";
  EXPECT_TRUE(result.output.ends_with(expectedEnd)) << result.output;

  // After an update, the replaced bytes of b are no entry's any more.
  ASSERT_EQ(runTool({"/U", archive.string(), tree.string()}).exitStatus, 0);
  const auto updated = runTool({"/L", archive.string()});
  EXPECT_EQ(updated.exitStatus, 0);
  EXPECT_TRUE(updated.output.ends_with("5 entries, " + std::to_string(image.size() + 4) +
                                       " bytes, 6 unreferenced\n"))
      << updated.output;
}

TEST(List, RefusesWhatGroupModeRefuses) {
  ScratchDir scratch;
  const fs::path archive = scratch.path / "a.vbq";
  const auto sound = buildArchive({{.name = "a", .data = "a"}});
  writeFile(archive, std::vector<std::uint8_t>(sound.begin(), sound.begin() + 1000));
  auto result = runTool({"/L", archive.string()});
  EXPECT_EQ(result.exitStatus, 255);
  EXPECT_EQ(result.output, "Dir file " + shownPath(archive) + " is too short\n");

  auto tooMany = sound;
  tooMany[32] = 0x2e; // 7,214 entries
  tooMany[33] = 0x1c;
  writeFile(archive, tooMany);
  result = runTool({"/L", archive.string()});
  EXPECT_EQ(result.exitStatus, 255);
  EXPECT_EQ(result.output, "Dir file " + shownPath(archive) + " has too many entries\n");

  const fs::path missing = scratch.path / "missing.vbq";
  result = runTool({"/L", missing.string()});
  EXPECT_EQ(result.exitStatus, 255);
  EXPECT_EQ(withoutReasons(result.output), "Can't open dir file " + shownPath(missing) + ": \n");

  writeFile(archive, sound);
  result = runTool({"/L", archive.string(), (scratch.path / "none").string()});
  EXPECT_EQ(result.exitStatus, 255);
  EXPECT_EQ(withoutReasons(result.output), "Can't open folder " + shownPath(scratch.path / "none") +
                                               std::string(1, toolSeparator()) + ": \n");
}

TEST(List, DoesNotFollowALinkToAFolder) {
  if (testing_support::toolCommand().windowsPaths)
    GTEST_SKIP() << "makes a symbolic link";
  ScratchDir scratch;
  const fs::path archive = scratch.path / "a.vbq";
  const fs::path tree = scratch.path / "tree";
  const auto image = buildArchive({{.name = "a", .data = "a"}});
  writeFile(archive, image);
  writeFile(tree / "a", "a");
  fs::create_directory_symlink(".", tree / "loop");
  const auto result = runTool({"/L", archive.string(), tree.string()});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output,
            line(1, 923'328, "ok", "same", "a") + "         -          - -        unlisted loop\n" +
                "1 entries, " + std::to_string(image.size()) +
                " bytes, 0 unreferenced, 1 same, 0 changed, 0 missing, 1 unlisted\n");
}

} // namespace
