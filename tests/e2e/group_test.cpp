// Group mode end to end.
#include "tests/e2e/archive_check.h"
#include "tests/e2e/e2e.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using testing_support::readLe32;

// The fixed front part of an archive: a 64-byte header and room for 7213 entry records of 128
// bytes, 64 + 7213 * 128 = 923,328. The tests below use it as the smallest size an archive may
// have and as the border behind which no old byte may change.
constexpr std::size_t kArea = 923'328;

// Position in the file of a byte within an entry's record, counted from the record's start:
// field(1, 104) is 64 + 128 + 104 = 296. The tests use offset 104 for where the data starts, 108
// for its size and 120 for the second copy of the size. The entry number isn't checked against the
// capacity.
std::size_t field(std::size_t entry, std::size_t offset) { return 64 + 128 * entry + offset; }

// What each entry of an archive expands to.
std::vector<std::string> contents(const std::vector<std::uint8_t> &image) {
  // Follows the table as a reader would: the count at byte 32, then offset and size of each
  // record. Nothing is checked against the image's end, so it may be called only on archives whose
  // entries all lie inside the file. An entry of size 0 gives an empty string even when its offset
  // equals the file's size.
  std::vector<std::string> result;
  const std::uint32_t count = readLe32(image, 32);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t offset = readLe32(image, field(i, 104));
    const std::uint32_t size = readLe32(image, field(i, 108));
    result.emplace_back(image.begin() + offset, image.begin() + offset + size);
  }
  return result;
}

// Checks that every byte outside the three fields of the changed entries is
// as it was, and that the old bytes are still in the file.
void expectOnlyFieldsChanged(const std::vector<std::uint8_t> &before,
                             const std::vector<std::uint8_t> &after,
                             const std::vector<std::size_t> &changed) {
  // The loop below indexes both images up to the old size, so a shorter new file has to stop the
  // helper here. An ASSERT in a helper leaves just the helper; the calling test runs on, marked as
  // failed.
  ASSERT_GE(after.size(), before.size());
  // One flag per byte of the front part. Entry numbers in `changed` must stay below 7213, or the
  // flags would be set past the vector's end.
  std::vector<bool> mayChange(kArea, false);
  // Frees twelve bytes per changed entry, four for each of the three fields. A change there is
  // allowed, not demanded, so the callers check the new values themselves.
  for (std::size_t entry : changed)
    for (std::size_t offset : {104u, 108u, 120u})
      for (std::size_t b = 0; b < 4; ++b)
        mayChange[field(entry, offset) + b] = true;
  for (std::size_t i = 0; i < before.size(); ++i) {
    // The size test comes first because mayChange ends at kArea; behind it lies entry data, which
    // has to be the same without exception.
    if (i >= kArea || !mayChange[i]) {
      ASSERT_EQ(before[i], after[i]) << "byte " << i;
    }
  }
}

TEST(Group, AppendsPresentFilesAndRepointsTheirEntries) {
  ScratchDir scratch;
  const auto archive = scratch.path / "a.vbq";
  const auto before = buildArchive({{.name = "one.txt", .data = "old one"},
                                    {.name = "sub\\two.bin", .data = "old two"},
                                    {.name = "missing.txt", .data = "stays"},
                                    {.name = "sub\\empty", .data = "was full"}});
  writeFile(archive, before);
  const auto folder = scratch.path / "tree";
  writeFile(folder / "one.txt", "new one, longer");
  // The length is given because the data starts with a NUL: built from the bare literal, the
  // string would be empty.
  writeFile(folder / "sub" / "two.bin", std::string("\x00\x01\x02", 3));
  writeFile(folder / "sub" / "empty", "");
  // No entry has this name. The exact output and the exact file size below would both show it if
  // it were appended.
  writeFile(folder / "unlisted.txt", "ignored");

  const auto result = runTool({"/P", archive.string(), folder.string()});
  EXPECT_EQ(result.exitStatus, 0);
  // One line per appended file in table order; missing.txt, which has an entry but no file, gets
  // no line and no message.
  EXPECT_EQ(result.output, shownPath(folder / "one.txt") + "\n" +
                               shownPath(folder / "sub" / "two.bin") + "\n" +
                               shownPath(folder / "sub" / "empty") + "\n");
  const auto after = readBytes(archive);
  // Appended in table order, directly behind the old end, nothing else added.
  ASSERT_EQ(after.size(), before.size() + 15 + 3);
  // The first append starts at the old end and the second 15 bytes later, behind "new one,
  // longer". The third adds nothing, which leaves the end at the old size + 18.
  EXPECT_EQ(readLe32(after, field(0, 104)), before.size());
  EXPECT_EQ(readLe32(after, field(1, 104)), before.size() + 15);
  EXPECT_EQ(readLe32(after, field(3, 104)), after.size()); // empty file: offset is the end
  // Both size fields have to be rewritten together, since expand and get warn about an entry whose
  // two sizes differ.
  for (std::size_t entry : {0u, 1u, 3u})
    EXPECT_EQ(readLe32(after, field(entry, 108)), readLe32(after, field(entry, 120)));
  EXPECT_EQ(contents(after), (std::vector<std::string>{
                                 "new one, longer", std::string("\x00\x01\x02", 3), "stays", ""}));
  expectOnlyFieldsChanged(before, after, {0, 1, 3});
}

// Appends of many MiB, which the run hands to the disk while it goes on,
// arrive whole and in table order, small files between them included.
TEST(Group, AppendsOfManyMebibytesArriveWhole) {
  ScratchDir scratch;
  const auto archive = scratch.path / "a.vbq";
  // Sizes a few bytes off a whole MiB, a tiny and an empty file between the large ones, and 4,097
  // bytes at the end, so that appends start at uneven offsets and a piece lost or swapped at a
  // border shows up.
  const std::vector<std::pair<std::string, std::size_t>> files = {
      {"a.bin", (7u << 20) + 3}, {"b.txt", 10},   {"c.bin", (9u << 20) + 1}, {"d.txt", 0},
      {"e.bin", 5u << 20},       {"f.txt", 4'097}};
  std::vector<TestEntry> entries;
  for (const auto &[name, size] : files)
    entries.push_back({.name = name, .data = "old"});
  const auto before = buildArchive(entries);
  writeFile(archive, before);
  const auto folder = scratch.path / "tree";
  std::vector<std::string> expected;
  std::string output;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string data(files[i].second, '\0');
    // Each file gets its own seed, and the generator's top byte is taken for each character. The
    // contents therefore differ between files and along a file, and a block written to the wrong
    // place can't pass for the right one.
    std::uint32_t state = static_cast<std::uint32_t>(i) + 1;
    for (char &c : data) {
      state = state * 1'103'515'245u + 12'345u;
      c = static_cast<char>(state >> 24);
    }
    writeFile(folder / files[i].first, data);
    expected.push_back(data);
    output += shownPath(folder / files[i].first) + "\n";
  }

  const auto result = runTool({"/P", archive.string(), folder.string()});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output, output);
  const auto after = readBytes(archive);
  std::size_t total = 0;
  for (const auto &[name, size] : files)
    total += size;
  ASSERT_EQ(after.size(), before.size() + total);
  // EXPECT_TRUE on a comparison instead of EXPECT_EQ, which would print many MiB of binary data on
  // a failure.
  EXPECT_TRUE(contents(after) == expected);
  expectOnlyFieldsChanged(before, after, {0, 1, 2, 3, 4, 5});
}

TEST(Group, NothingPresentLeavesTheArchiveByteForByte) {
  ScratchDir scratch;
  const auto archive = scratch.path / "a.vbq";
  // Two reasons to append nothing: "x" has no file in the folder and is passed over in silence,
  // while the name with ".." is refused with a message before its file, which does exist, is
  // taken.
  const auto before =
      buildArchive({{.name = "x", .data = "x"}, {.name = "..\\outside", .data = "o"}});
  writeFile(archive, before);
  writeFile(scratch.path / "outside", "a file next to the folder"); // reachable only by ".."
  fs::create_directories(scratch.path / "empty");
  const auto result = runTool({"/P", archive.string(), (scratch.path / "empty").string()});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output, "Unsafe path " + shownPath(scratch.path / "empty") +
                               testing_support::toolSeparator() + ".." +
                               testing_support::toolSeparator() + "outside skipped\n");
  EXPECT_EQ(readBytes(archive), before);
}

// A folder that isn't there is most likely a typo: said, and the archive is
// left alone, directory included.
TEST(Group, AFolderThatDoesNotExistEndsMinusOneAndLeavesTheArchive) {
  ScratchDir scratch;
  const auto archive = scratch.path / "a.vbq";
  const auto before = buildArchive({{.name = "x", .data = "x"}});
  writeFile(archive, before);
  // Taken before the runs, because writing the same bytes back would pass the comparison of
  // contents but move this time.
  const auto times = fs::last_write_time(archive);
  writeFile(scratch.path / "x", "a file where the folder should be");
  // Both ways to have no folder: nothing under the name, and a regular file in its place. The file
  // is named like the entry.
  for (const auto &folder : {scratch.path / "typo", scratch.path / "x"}) {
    const auto result = runTool({"/P", archive.string(), folder.string()});
    EXPECT_EQ(result.exitStatus, 255);
    // The expected line stops behind the colon, so that the system's wording of the reason, which
    // differs between the two cases, doesn't matter.
    EXPECT_EQ(archive_check::withoutReasons(result.output),
              "Can't open folder " + shownPath(folder) + testing_support::toolSeparator() + ": \n");
    EXPECT_EQ(readBytes(archive), before);
    EXPECT_EQ(fs::last_write_time(archive), times) << "the directory was written back";
  }
}

TEST(Group, TwiceInARowGrowsTwiceAndPointsAtTheNewest) {
  ScratchDir scratch;
  const auto archive = scratch.path / "a.vbq";
  writeFile(archive, buildArchive({{.name = "f", .data = "0"}, {.name = "g", .data = "0"}}));
  const auto folder = scratch.path / "t";
  writeFile(folder / "f", "first");
  // The mode letter is given in lower case here and in upper case elsewhere; both have to work.
  ASSERT_EQ(runTool({"/p", archive.string(), folder.string()}).exitStatus, 0);
  const auto once = readBytes(archive);
  writeFile(folder / "f", "second!");
  writeFile(folder / "g", "g");
  ASSERT_EQ(runTool({"/p", archive.string(), folder.string()}).exitStatus, 0);
  const auto twice = readBytes(archive);
  // The second run adds 7 bytes for "second!" and 1 for "g", behind what the first run left.
  EXPECT_EQ(twice.size(), once.size() + 8);
  EXPECT_EQ(contents(twice), (std::vector<std::string>{"second!", "g"}));
  // The replaced bytes stay in the file.
  EXPECT_EQ(std::string(twice.begin() + static_cast<long>(once.size()) - 5,
                        twice.begin() + static_cast<long>(once.size())),
            "first");
}

TEST(Group, ExpandAfterGroupGivesBackWhatWasGrouped) {
  ScratchDir scratch;
  const auto archive = scratch.path / "a.vbq";
  // One entry with differing sizes, which group mode makes sound.
  writeFile(archive, buildArchive({{.name = "d\\a.txt", .data = "aaaa", .secondSize = 9},
                                   {.name = "b.txt", .data = "b"}}));
  const auto tree = scratch.path / "tree";
  writeFile(tree / "d" / "a.txt", "edited a");
  // The tree holds just one of the two files. b.txt keeps its original data, and the expand below
  // has to give back a mix of new and old entries.
  ASSERT_EQ(runTool({"/P", archive.string(), tree.string()}).exitStatus, 0);
  const auto out = scratch.path / "out";
  const auto result = runTool({"/E", archive.string(), out.string()});
  EXPECT_EQ(result.exitStatus, 0);
  // The exact output also proves that the sizes 4 and 9 are gone: a warning about different sizes
  // would add lines to it.
  EXPECT_EQ(result.output, shownPath(out / "d" / "a.txt") + "\n" + shownPath(out / "b.txt") + "\n");
  EXPECT_EQ(readFile(out / "d" / "a.txt"), "edited a");
  EXPECT_EQ(readFile(out / "b.txt"), "b");
}

TEST(Group, ArchivesItCantUpdateStayUntouched) {
  ScratchDir scratch;
  const auto folder = scratch.path / "t";
  // Matches the entry "x", so each run would have something to append if it didn't refuse the
  // archive first.
  writeFile(folder / "x", "x");
  struct Case {
    std::string what;
    std::vector<std::uint8_t> image;
    std::string message;
  };
  auto full = buildArchive({{.name = "x", .data = "old"}});
  auto tooMany = full;
  // The count is little-endian: 0x1c2e is 7214, whose table would end 128 bytes behind kArea.
  tooMany[32] = 0x2e; // entryCount 7214, one past the area's capacity
  tooMany[33] = 0x1c;
  tooMany[34] = tooMany[35] = 0;
  auto allOnes = full;
  // The largest count the field can hold, where 32-bit arithmetic on it would wrap: adding 1 gives
  // 0.
  allOnes[32] = allOnes[33] = allOnes[34] = allOnes[35] = 0xff;
  const std::vector<Case> cases = {
      {"empty", {}, "is too short"},
      {"short", std::vector<std::uint8_t>(full.begin(), full.begin() + kArea - 1), "is too short"},
      {"too many entries", tooMany, "has too many entries"},
      {"2^32-1 entries", allOnes, "has too many entries"},
  };
  for (const Case &c : cases) {
    const auto archive = scratch.path / "a.vbq";
    writeFile(archive, c.image);
    const auto result = runTool({"/P", archive.string(), folder.string()});
    EXPECT_EQ(result.exitStatus, 255) << c.what;
    EXPECT_EQ(result.output, "Dir file " + shownPath(archive) + " " + c.message + "\n") << c.what;
    EXPECT_EQ(readBytes(archive), c.image) << c.what;
  }
}

TEST(Group, EntryCountAtCapacityIsAccepted) {
  ScratchDir scratch;
  const auto archive = scratch.path / "a.vbq";
  // Exactly the capacity: the last record, number 7212, starts at 64 + 128 * 7212 = 923,200 and
  // ends at kArea. Its entry is the one updated, so the table's last bytes are both read and
  // written.
  std::vector<TestEntry> entries(7213);
  for (std::size_t i = 0; i < entries.size(); ++i)
    entries[i].name = "f" + std::to_string(i);
  writeFile(archive, buildArchive(entries));
  writeFile(scratch.path / "t" / "f7212", "last");
  const auto result = runTool({"/P", archive.string(), (scratch.path / "t").string()});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output, shownPath(scratch.path / "t" / "f7212") + "\n");
  EXPECT_EQ(contents(readBytes(archive)).back(), "last");
}

TEST(Group, FailedAppendLeavesItsEntryAndCutsTheArchiveBack) {
  ScratchDir scratch;
  const auto archive = scratch.path / "a.vbq";
  const auto before =
      buildArchive({{.name = "big", .data = "old big"}, {.name = "small", .data = "old small"}});
  writeFile(archive, before);
  const auto folder = scratch.path / "t";
  writeFile(folder / "big", std::string(300'000, 'b'));
  writeFile(folder / "small", "new small");
  // The archive may grow by about 100,000 bytes: "big" can't be appended,
  // "small" still can.
  const auto result = runTool({"/P", archive.string(), folder.string()},
                              {.fileSizeLimit = before.size() + 100'000});
  // A file that couldn't be appended is reported but doesn't fail the run.
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output, "Can't append file " + shownPath(folder / "big") + ": " +
                               fileTooLarge() + "\n" + shownPath(folder / "small") + "\n");
  const auto after = readBytes(archive);
  // Growth by just the 9 bytes of "new small" shows that nothing of "big" was left behind, and
  // that the next append started at the old end again.
  EXPECT_EQ(after.size(), before.size() + 9);
  EXPECT_EQ(contents(after), (std::vector<std::string>{"old big", "new small"}));
  expectOnlyFieldsChanged(before, after, {1});
}

TEST(Group, OffsetsStopAtFourGibibytes) {
  ScratchDir scratch;
  const auto archive = scratch.path / "a.vbq";
  auto image = buildArchive({{.name = "fits", .data = ""},
                             {.name = "too.big", .data = ""},
                             {.name = "fits.too", .data = ""}});
  writeFile(archive, image);
  // A sparse archive whose end lies 10 bytes below 4 GiB.
  const std::uint64_t end = 0x1'0000'0000ull - 10;
  ASSERT_EQ(truncate(archive.c_str(), static_cast<off_t>(end)), 0);
  const auto folder = scratch.path / "t";
  writeFile(folder / "fits", "12345");     // ends at 4 GiB - 5
  writeFile(folder / "too.big", "123456"); // would end at 4 GiB + 1
  writeFile(folder / "fits.too", "1234");  // ends at 4 GiB - 1, the last offset
  const auto result = runTool({"/P", archive.string(), folder.string()});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output, shownPath(folder / "fits") + "\n" + "File " +
                               shownPath(folder / "too.big") + " would pass the 4 GiB limit\n" +
                               shownPath(folder / "fits.too") + "\n");
  EXPECT_EQ(fs::file_size(archive), end + 9);
  // Reads just the front part and the nine new bytes, since loading the whole archive would take 4
  // GiB of memory.
  const int descriptor = open(archive.c_str(), O_RDONLY);
  ASSERT_GE(descriptor, 0);
  std::vector<std::uint8_t> head(kArea);
  ASSERT_EQ(pread(descriptor, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  char tail[9];
  ASSERT_EQ(pread(descriptor, tail, sizeof tail, static_cast<off_t>(end)), 9);
  close(descriptor);
  EXPECT_EQ(readLe32(head, field(0, 104)), end);
  EXPECT_EQ(readLe32(head, field(2, 104)), end + 5);
  EXPECT_EQ(readLe32(head, field(2, 108)), 4u);
  EXPECT_EQ(readLe32(head, field(1, 108)), 0u); // unchanged
  // "12345" and "1234" lie directly behind each other, with no gap or remains of the refused file
  // between them.
  EXPECT_EQ(std::string(tail, 9), "123451234");
}

// A file that is there but can't be opened is the user's edit: it is
// reported, unlike a missing one, and its entry keeps its bytes.
TEST(Group, AFileThatCantBeOpenedIsReportedAndKeepsItsEntry) {
  if (!testing_support::permissionsCanStopTheTool())
    GTEST_SKIP() << "as root under Wine the Wine server opens the files, with root's rights";
  ScratchDir scratch;
  const auto archive = scratch.path / "a.vbq";
  const auto before = buildArchive({{.name = "locked", .data = "old locked"},
                                    {.name = "missing", .data = "old missing"},
                                    {.name = "open", .data = "old open"}});
  writeFile(archive, before);
  const auto folder = scratch.path / "t";
  writeFile(folder / "locked", "new locked");
  writeFile(folder / "open", "new open");
  // Set after the content is written, as the test itself could no longer write the file without
  // root's rights.
  fs::permissions(folder / "locked", fs::perms::none);

  const auto result =
      runTool({"/P", archive.string(), folder.string()}, {.withoutRootFileRights = true});
  EXPECT_EQ(result.exitStatus, 0);
  const std::string refused = "Can't append file " + shownPath(folder / "locked") + ": ";
  ASSERT_TRUE(result.output.starts_with(refused)) << result.output;
  const std::size_t lineEnd = result.output.find('\n');
  // The line has to be longer than the fixed text, so some reason follows the colon; its wording
  // is left open.
  EXPECT_GT(lineEnd, refused.size()) << "no reason given";
  // The whole rest of the output is one line for "open": the entry "missing" isn't mentioned,
  // although its neighbour "locked" is.
  EXPECT_EQ(result.output.substr(lineEnd + 1), shownPath(folder / "open") + "\n");
  const auto after = readBytes(archive);
  EXPECT_EQ(after.size(), before.size() + 8);
  EXPECT_EQ(contents(after), (std::vector<std::string>{"old locked", "old missing", "new open"}));
  expectOnlyFieldsChanged(before, after, {2});
}

TEST(Group, FoldersInAFilesPlaceCountAsMissing) {
  ScratchDir scratch;
  const auto archive = scratch.path / "a.vbq";
  const auto before = buildArchive({{.name = "d", .data = "d"}});
  writeFile(archive, before);
  // A folder bears the entry's name. Unlike a file that can't be opened, it yields no message, and
  // the archive stays the same byte for byte.
  fs::create_directories(scratch.path / "t" / "d");
  const auto result = runTool({"/P", archive.string(), (scratch.path / "t").string()});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(readBytes(archive), before);
}

} // namespace
