// Update mode: only the files whose bytes changed are appended, and an edit
// that can't be taken in never ends with status 0.
#include "tests/e2e/archive_check.h"
#include "tests/e2e/e2e.h"

#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using archive_check::EntryStates;
using archive_check::field;
using archive_check::nativePath;
using archive_check::pattern;
using archive_check::withoutReasons;
using testing_support::readLe32;

// Builds the line that ends an update's output, so a test can compare the output whole. summary(2,
// 0, 0) gives "2 appended, 0 unchanged, 0 missing" and a line break. Entries that were refused or
// failed have no place in it, so the three counts can add up to less than the number of entries.
std::string summary(std::size_t appended, std::size_t unchanged, std::size_t missing) {
  return std::to_string(appended) + " appended, " + std::to_string(unchanged) + " unchanged, " +
         std::to_string(missing) + " missing\n";
}

// One entry, the file that faces it in the folder, and what update should make of the pair. The
// test derives the archive, the tree, the expected lines and the expected size from these rows, so
// a new row needs no other change.
struct UpdateCase {
  std::string name;
  std::string old;
  // No value means no file is written, which is not the same as an empty string: that one makes an
  // empty file, and an empty file can be an edit.
  std::optional<std::string> file; // what the folder holds under the name
  // False for a missing file as well as for an equal one; the counting loop looks at file first to
  // tell them apart.
  bool appended;
  std::optional<std::uint32_t> dataOffset; // where set, the entry points there
};

TEST(Update, AppendsOnlyTheFilesWhoseBytesChanged) {
  std::string late = pattern(600'000, 2);
  std::string lateEdited = late;
  // Flipping the lowest bit keeps the length and changes exactly one byte, so neither the size nor
  // any other byte gives the edit away.
  lateEdited.back() = static_cast<char>(lateEdited.back() ^ 1);
  std::string firstEdited = late;
  firstEdited.front() = static_cast<char>(firstEdited.front() ^ 1);
  const std::vector<UpdateCase> cases = {
      {"unchanged", "same bytes", "same bytes", false},
      {"changed", "abcdef", "abcxef", true}, // same length, other bytes
      {"grown", "abc", "abcd", true},
      {"shrunk", "abcd", "abc", true},
      {"emptied", "abc", "", true},
      {"missing", "abc", std::nullopt, false},
      {"empty", "", "", false},
      // Longer than a piece of the comparison: equal throughout, and
      // different only in the first or only in the last byte.
      {"sub\\long", pattern(600'000, 1), pattern(600'000, 1), false},
      {"sub\\last", late, lateEdited, true},
      {"sub\\first", late, firstEdited, true},
      // Its bytes would be the file's, but they lie past the end.
      {"past.end", "abc", "abc", true, 0xFFFF'0000u},
  };
  ScratchDir scratch;
  const fs::path archive = scratch.path / "a.vbq";
  const fs::path tree = scratch.path / "tree";
  std::vector<TestEntry> entries;
  // Runs in step with entries and cases: index i means the same entry in all three, and in
  // field(i, 104) below.
  std::vector<EntryStates> states;
  for (const UpdateCase &c : cases) {
    entries.push_back({.name = c.name, .data = c.old, .dataOffset = c.dataOffset});
    states.push_back({c.old, c.file});
    if (c.file)
      writeFile(nativePath(tree, c.name), *c.file);
  }
  const auto before = buildArchive(entries);
  writeFile(archive, before);

  const auto result = runTool({"/U", archive.string(), tree.string()});
  std::string expected;
  // Counts whole files, not differing bytes: a file with one changed byte adds all its 600,000.
  // The rows here add 6 + 4 + 3 + 0 + 600,000 + 600,000 + 3 = 1,200,016 bytes.
  std::uint64_t growth = 0;
  std::size_t appended = 0;
  std::size_t unchanged = 0;
  std::size_t missing = 0;
  for (const UpdateCase &c : cases) {
    if (!c.file) {
      ++missing;
      continue;
    }
    // The emptied file belongs here too: it adds a line and a count but no bytes. In all, the rows
    // give 7 appended, 3 unchanged and 1 missing.
    if (c.appended) {
      expected += shownPath(nativePath(tree, c.name)) + "\n";
      growth += c.file->size();
      ++appended;
    } else {
      ++unchanged;
    }
  }
  expected += summary(appended, unchanged, missing);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output, expected);

  const auto after = readBytes(archive);
  // The size must match exactly: the new bytes go behind the old ones with no padding, and the
  // bytes they replace stay in the archive. It is an assertion that stops the test, as the checks
  // below read entries out of this image.
  ASSERT_EQ(after.size(), before.size() + growth);
  EXPECT_EQ(archive_check::checkWhole(before, after, states), "");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The field at 104 says where the entry's data starts. An appended entry must point at or
    // behind the old end, even with no bytes to hold; any other must keep its offset.
    const std::uint32_t offset = readLe32(after, field(i, 104));
    if (cases[i].appended)
      EXPECT_GE(offset, before.size());
    else
      EXPECT_EQ(offset, readLe32(before, field(i, 104))) << "moved though unchanged";
  }

  // Now every present file is what its entry holds.
  const auto again = runTool({"/U", archive.string(), tree.string()});
  EXPECT_EQ(again.exitStatus, 0);
  // The 7 files appended by the first run now count as unchanged, so the summary is 0, 10 and 1,
  // with no path lines before it. The archive must also stay the same byte for byte.
  EXPECT_EQ(again.output, summary(0, appended + unchanged, missing));
  EXPECT_EQ(readBytes(archive), after);

  // And the archive expands to the folder's files.
  const fs::path out = scratch.path / "out";
  // A file missing from the folder is no deletion: its entry still expands to the old bytes, which
  // is why the loop below falls back to c.old.
  ASSERT_EQ(runTool({"/E", archive.string(), out.string()}).exitStatus, 0);
  for (const UpdateCase &c : cases)
    EXPECT_EQ(readFile(nativePath(out, c.name)), c.file ? *c.file : c.old) << c.name;
}

TEST(Update, AFileThatCantBeAppendedEndsMinusOne) {
  ScratchDir scratch;
  const auto archive = scratch.path / "a.vbq";
  // The entries are empty, so each file below differs from its entry and has to be appended.
  writeFile(archive, buildArchive({{.name = "fits", .data = ""},
                                   {.name = "too.big", .data = ""},
                                   {.name = "fits.too", .data = ""}}));
  // A sparse archive whose end lies 10 bytes below 4 GiB.
  const std::uint64_t end = 0x1'0000'0000ull - 10;
  // Lengthening the file this way writes no data, so the test needs no 4 GiB of disk.
  ASSERT_EQ(truncate(archive.c_str(), static_cast<off_t>(end)), 0);
  const auto folder = scratch.path / "t";
  // The files are taken in entry order, and each uses up room. "fits" takes 5 of the 10 bytes, the
  // 6 of "too.big" no longer fit in the 5 left, and the 4 of "fits.too" do. The last one shows
  // that a failure doesn't stop the run.
  writeFile(folder / "fits", "12345");
  writeFile(folder / "too.big", "123456");
  writeFile(folder / "fits.too", "1234");
  const auto result = runTool({"/u", archive.string(), folder.string()});
  // The exit status keeps only the low 8 bits, so -1 arrives as 255.
  EXPECT_EQ(result.exitStatus, 255);
  EXPECT_EQ(result.output, shownPath(folder / "fits") + "\n" + "File " +
                               shownPath(folder / "too.big") +
                               " would pass the 4 GiB limit, /C makes room\n" +
                               shownPath(folder / "fits.too") + "\n" + summary(2, 0, 0));
  // 5 + 4 bytes were added, and nothing of the refused file. The archive now ends at 0xFFFFFFFF,
  // the largest value 32 bits hold.
  EXPECT_EQ(fs::file_size(archive), end + 9);
}

// One rule in group, update and list mode: what is not a regular file once
// symbolic links are followed is no file, as if missing, and never an edit
// that failed; a link to a regular file is that file.
TEST(Update, WhatIsNoRegularFileCountsAsMissingInGroupUpdateAndList) {
  ScratchDir scratch;
  const auto archive = scratch.path / "a.vbq";
  const auto folder = scratch.path / "t";
  struct Case {
    std::string name;
    // Makes the thing at the path it is given. The link targets are relative, so they are looked
    // up in the folder that holds the link. An ASSERT inside one of these functions leaves only
    // that function, not the test.
    std::function<void(const fs::path &)> make;
    std::optional<std::string> file; // the bytes it gives, where it is a file
  };
  // A plain open of the fifo for reading would wait for a writer that never comes, so a tool that
  // opens before it looks at the type hangs here. "loop" points at itself, so following it ends in
  // an error, not in a file.
  const std::vector<Case> cases = {
      {"dangling", [](const fs::path &p) { fs::create_symlink("nowhere", p); }, std::nullopt},
      {"fifo", [](const fs::path &p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, std::nullopt},
      {"dir", [](const fs::path &p) { fs::create_directories(p); }, std::nullopt},
      {"loop", [](const fs::path &p) { fs::create_symlink("loop", p); }, std::nullopt},
      {"link.to.dir", [](const fs::path &p) { fs::create_directory_symlink("dir", p); },
       std::nullopt},
      {"link.to.file", [](const fs::path &p) { fs::create_symlink("real.txt", p); }, "real"},
      {"plain", [](const fs::path &p) { writeFile(p, "new"); }, "new"},
  };
  std::vector<TestEntry> entries;
  for (const Case &c : cases)
    entries.push_back({.name = c.name, .data = "old " + c.name});
  const auto before = buildArchive(entries);
  fs::create_directories(folder);
  // Has to be there for link.to.file to give bytes. No entry has this name, so list reports it as
  // unlisted.
  writeFile(folder / "real.txt", "real");
  for (const Case &c : cases)
    c.make(folder / c.name);

  std::string appendedLines;
  std::string listed;
  std::size_t files = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].file) {
      appendedLines += shownPath(folder / cases[i].name) + "\n";
      ++files;
    }
    // Size and offset are the entry's, not the file's: "dangling" shows 12, the length of "old
    // dangling". The offsets come from the image before any run.
    listed += std::to_string(entries[i].data.size()) + " " +
              std::to_string(readLe32(before, field(i, 104))) + " ok " +
              (cases[i].file ? "changed " : "missing ") + cases[i].name + "\n";
  }
  const std::size_t missing = cases.size() - files;

  writeFile(archive, before);
  auto result = runTool({"/P", archive.string(), folder.string()});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output, appendedLines);

  // Group mode has appended to the archive, so the first image is put back; the offsets in listed
  // hold only for that one.
  writeFile(archive, before);
  result = runTool({"/L", archive.string(), folder.string()});
  EXPECT_EQ(result.exitStatus, 1) << "update mode would append";
  // The columns are padded, and their widths are not what is tested. Blanks at the start of a line
  // go altogether, so "  12   ok" becomes "12 ok".
  std::string squeezed; // every run of blanks as one space
  for (const char c : result.output)
    if (c != ' ' || (!squeezed.empty() && squeezed.back() != ' ' && squeezed.back() != '\n'))
      squeezed += c;
  EXPECT_EQ(squeezed, listed + "4 - - unlisted real.txt\n" + std::to_string(cases.size()) +
                          " entries, " + std::to_string(before.size()) +
                          " bytes, 0 unreferenced, 0 same, " + std::to_string(files) +
                          " changed, 0 unreadable, " + std::to_string(missing) +
                          " missing, 1 unlisted\n");

  // Runs on the archive as list left it. The size check below counts from the first image, so it
  // also fails if list wrote anything.
  result = runTool({"/U", archive.string(), folder.string()});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output, appendedLines + summary(files, 0, missing));
  const auto after = readBytes(archive);
  // The 4 bytes of "real" and the 3 of "new"; the link is stored as the bytes of its target.
  ASSERT_EQ(after.size(), before.size() + 7);
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(readLe32(after, field(i, 104)) >= before.size(), cases[i].file.has_value())
        << cases[i].name;
}

// A name whose last level is empty or "." names no file: update refuses it
// as an unsafe name and counts it nowhere, whatever folder has its name.
TEST(Update, ANameEndingInASeparatorIsRefusedAsAnUnsafeName) {
  ScratchDir scratch;
  const auto archive = scratch.path / "a.vbq";
  const auto folder = scratch.path / "t";
  const auto before = buildArchive({{.name = "x\\", .data = "x"},
                                    {.name = "y\\.", .data = "y"},
                                    {.name = "z\\\\", .data = "z"},
                                    {.name = "ok", .data = "ok"}});
  writeFile(archive, before);
  const std::string sep(1, testing_support::toolSeparator());
  const std::string root = shownPath(folder) + sep;
  // The message shows the name as it stands in the archive, with the tool's separator for each
  // backslash, so both trailing ones of "z" must appear.
  const std::string unsafe = "Unsafe path " + root + "x" + sep + " skipped\n" + "Unsafe path " +
                             root + "y" + sep + ". skipped\n" + "Unsafe path " + root + "z" + sep +
                             sep + " skipped\n";
  writeFile(folder / "ok", "ok");
  // The order matters, since the folders stay once they are made. Both passes use one archive, so
  // the first must leave it untouched for the second to start from the same bytes.
  for (const bool withFolders : {false, true}) {
    SCOPED_TRACE(withFolders ? "folders of those names" : "no folders");
    if (withFolders)
      for (const char *name : {"x", "y", "z"})
        fs::create_directories(folder / name);
    const auto result = runTool({"/U", archive.string(), folder.string()});
    // Only "ok" is counted. The three refused names are neither missing nor failed, and they leave
    // the status at 0.
    EXPECT_EQ(result.output, unsafe + summary(0, 1, 0));
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(readBytes(archive), before);
  }
}

// A folder one level off holds none of the files: the summary says so, and
// the run, which lost no edit, ends 0. Entries skipped for their names keep
// their own messages and are not counted.
TEST(Update, CountsTheMissingFilesAndEndsZeroWhenAllAreMissing) {
  ScratchDir scratch;
  const auto archive = scratch.path / "a.vbq";
  const auto before = buildArchive({{.name = "assets\\a", .data = "a"},
                                    {.name = "..\\evil", .data = "e"},
                                    {.name = "assets\\b", .data = "b"}});
  writeFile(archive, before);
  writeFile(scratch.path / "work" / "assets" / "a", "a");
  // The folder given is already "assets", so the entry assets\a is looked for in
  // work/assets/assets and not found, though a file with the same bytes lies one level up.
  const auto folder = scratch.path / "work" / "assets";
  const auto result = runTool({"/U", archive.string(), folder.string()});
  EXPECT_EQ(result.exitStatus, 0);
  const char sep = testing_support::toolSeparator();
  EXPECT_EQ(result.output, "Unsafe path " + shownPath(folder) + sep + ".." + sep +
                               "evil skipped\n" + summary(0, 0, 2));
  EXPECT_EQ(readBytes(archive), before);
}

TEST(Update, ARefusedArchiveOrAMissingFolderEndsMinusOneAndWritesNothing) {
  ScratchDir scratch;
  const auto archive = scratch.path / "a.vbq";
  const auto sound = buildArchive({{.name = "a", .data = "old"}});
  const auto folder = scratch.path / "t";
  // Differs from the entry, so a run that went ahead in spite of the refusal would have something
  // to append, and the comparison of the bytes would show it.
  writeFile(folder / "a", "new");
  const std::string separator(1, testing_support::toolSeparator());

  writeFile(archive, sound);
  auto result = runTool({"/U", archive.string(), (scratch.path / "none").string()});
  EXPECT_EQ(result.exitStatus, 255);
  // The system's reason for the failure is cut out before the comparison, which leaves the colon
  // and the blank at the end of the line.
  EXPECT_EQ(withoutReasons(result.output),
            "Can't open folder " + shownPath(scratch.path / "none") + separator + ": \n");
  EXPECT_EQ(readBytes(archive), sound);

  const std::vector<std::uint8_t> cut(sound.begin(), sound.end() - 10);
  writeFile(archive, cut);
  result = runTool({"/U", archive.string(), folder.string()});
  EXPECT_EQ(result.exitStatus, 255);
  EXPECT_EQ(result.output, "Dir file " + shownPath(archive) + " is too short\n");
  // The short archive must come back as it was, neither filled up nor appended to.
  EXPECT_EQ(readBytes(archive), cut);

  result = runTool({"/U", (scratch.path / "missing.vbq").string(), folder.string()});
  EXPECT_EQ(result.exitStatus, 255);
  EXPECT_TRUE(result.output.starts_with("Can't update data file " +
                                        shownPath(scratch.path / "missing.vbq")))
      << result.output;
}

} // namespace
