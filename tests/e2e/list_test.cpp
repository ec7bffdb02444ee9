// List mode: a line per entry with its sizes, its marks and, given a folder,
// what an update would do with its file; the totals; the exit status as a
// test of the archive. Nothing is written.
#include "tests/e2e/archive_check.h"
#include "tests/e2e/e2e.h"

#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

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

// A line as list mode writes it: every field but the name right aligned.
std::string line(const std::string &size, const std::string &offset, const std::string &marks,
                 const std::optional<std::string> &status, const std::string &name) {
  char text[600];
  if (status)
    std::snprintf(text, sizeof text, "%10s %10s %8s %10s %s\n", size.c_str(), offset.c_str(),
                  marks.c_str(), status->c_str(), name.c_str());
  else
    std::snprintf(text, sizeof text, "%10s %10s %8s %s\n", size.c_str(), offset.c_str(),
                  marks.c_str(), name.c_str());
  return text;
}
std::string line(std::uint32_t size, std::uint32_t offset, const std::string &marks,
                 const std::optional<std::string> &status, const std::string &name) {
  return line(std::to_string(size), std::to_string(offset), marks, status, name);
}

// The fields of a line by the rule the documents give a script: blanks may
// start it, fields of no blanks follow separated by blanks (three without a
// folder, four with one), and the one space behind the last of them leads to
// the name, which runs to the line's end.
struct ListedLine {
  std::vector<std::string> fields;
  std::string name;
};
std::optional<ListedLine> splitLine(const std::string &text, std::size_t fieldCount) {
  const std::regex rule("^ *((?:[^ ]+ +){" + std::to_string(fieldCount - 1) + "}[^ ]+) (.*)$");
  std::smatch match;
  if (!std::regex_match(text, match, rule))
    return std::nullopt;
  ListedLine split{.name = match[2]};
  std::istringstream fields(match[1]);
  for (std::string field; fields >> field;)
    split.fields.push_back(field);
  return split;
}

// The lines of output, without their line ends.
std::vector<std::string> linesOf(const std::string &output) {
  std::vector<std::string> lines;
  std::istringstream stream(output);
  for (std::string text; std::getline(stream, text);)
    lines.push_back(text);
  return lines;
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
      {{.name = "ctl\x01name", .data = "c"}, "unsafe,escaped", std::nullopt, "-"},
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
  withFolder += line("7", "-", "-", "unlisted", native("extra\\new.txt"));
  const std::string totals = "9 entries, " + std::to_string(image.size()) + " bytes, " +
                             std::to_string(unreferenced) + " unreferenced";

  auto result = runTool({"/L", archive.string()});
  EXPECT_EQ(result.exitStatus, 255) << "damaged entries make the test fail";
  EXPECT_EQ(result.output, bare + totals + "\n");

  result = runTool({"/l", archive.string(), tree.string()});
  EXPECT_EQ(result.exitStatus, 255);
  EXPECT_EQ(result.output,
            withFolder + totals + ", 2 same, 2 changed, 0 unreadable, 1 missing, 1 unlisted\n");
  EXPECT_EQ(readBytes(archive), image) << "list mode wrote to the archive";
}

// A name whose last level is empty or "." names no file: list marks it
// unsafe and gives it no status, never missing, whatever folder has its
// name; the same listing run after run.
TEST(List, ANameEndingInASeparatorIsUnsafeAndNeverMissing) {
  ScratchDir scratch;
  const auto archive = scratch.path / "a.vbq";
  const auto folder = scratch.path / "t";
  const std::vector<std::string> names = {"x\\", "y\\.", "z\\\\"};
  std::vector<TestEntry> entries;
  for (const auto &name : names)
    entries.push_back({.name = name, .data = "f"});
  entries.push_back({.name = "ok", .data = "ok"});
  const auto image = buildArchive(entries);
  writeFile(archive, image);
  writeFile(folder / "ok", "ok");
  std::string withFolder;
  std::string without;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const bool ok = i == names.size();
    const std::uint32_t offset = readLe32(image, field(i, 104));
    const auto size = static_cast<std::uint32_t>(entries[i].data.size());
    withFolder +=
        line(size, offset, ok ? "ok" : "unsafe", ok ? "same" : "-", native(entries[i].name));
    without += line(size, offset, ok ? "ok" : "unsafe", std::nullopt, native(entries[i].name));
  }
  const std::string head = "4 entries, " + std::to_string(image.size()) + " bytes, 0 unreferenced";
  for (const bool withFolders : {false, true}) {
    SCOPED_TRACE(withFolders ? "folders of those names" : "no folders");
    if (withFolders)
      for (const char *name : {"x", "y", "z"})
        fs::create_directories(folder / name);
    for (int run = 0; run < 2; ++run) {
      const auto result = runTool({"/L", archive.string(), folder.string()});
      EXPECT_EQ(result.output,
                withFolder + head + ", 1 same, 0 changed, 0 unreadable, 0 missing, 0 unlisted\n");
      EXPECT_EQ(result.exitStatus, 0);
    }
  }
  const auto alone = runTool({"/L", archive.string()});
  EXPECT_EQ(alone.output, without + head + "\n");
  EXPECT_EQ(alone.exitStatus, 0);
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
  EXPECT_EQ(result.exitStatus, 1) << "update mode would append b";
  const std::string expectedEnd = "5 entries, " + std::to_string(image.size()) +
                                  " bytes, 4 unreferenced, 1 same, 1 changed, 0 unreadable, "
                                  "3 missing, 0 unlisted\n";
  EXPECT_TRUE(result.output.ends_with(expectedEnd)) << result.output;

  // After an update, the replaced bytes of b are no entry's any more.
  ASSERT_EQ(runTool({"/U", archive.string(), tree.string()}).exitStatus, 0);
  const auto updated = runTool({"/L", archive.string()});
  EXPECT_EQ(updated.exitStatus, 0);
  EXPECT_TRUE(updated.output.ends_with("5 entries, " + std::to_string(image.size() + 4) +
                                       " bytes, 6 unreferenced\n"))
      << updated.output;
}

// Its messages go to standard error: standard output holds entry lines and
// the totals line alone.
TEST(List, RefusesWhatGroupModeRefuses) {
  ScratchDir scratch;
  const fs::path archive = scratch.path / "a.vbq";
  const fs::path errors = scratch.path / "stderr";
  const auto sound = buildArchive({{.name = "a", .data = "a"}});
  const auto listed = [&](const std::vector<std::string> &args) {
    const auto result = runTool(args, {.errorFile = errors});
    EXPECT_EQ(result.exitStatus, 255);
    EXPECT_EQ(result.output, "");
    return withoutReasons(testing_support::linesOf(readFile(errors)));
  };
  writeFile(archive, std::vector<std::uint8_t>(sound.begin(), sound.begin() + 1000));
  EXPECT_EQ(listed({"/L", archive.string()}), "Dir file " + shownPath(archive) + " is too short\n");

  auto tooMany = sound;
  tooMany[32] = 0x2e; // 7,214 entries
  tooMany[33] = 0x1c;
  writeFile(archive, tooMany);
  EXPECT_EQ(listed({"/L", archive.string()}),
            "Dir file " + shownPath(archive) + " has too many entries\n");

  const fs::path missing = scratch.path / "missing.vbq";
  EXPECT_EQ(listed({"/L", missing.string()}), "Can't open dir file " + shownPath(missing) + ": \n");

  writeFile(archive, sound);
  EXPECT_EQ(listed({"/L", archive.string(), (scratch.path / "none").string()}),
            "Can't open folder " + shownPath(scratch.path / "none") +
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
            line(1, 923'328, "ok", "same", "a") + line("-", "-", "-", "unlisted", "loop") +
                "1 entries, " + std::to_string(image.size()) +
                " bytes, 0 unreferenced, 1 same, 0 changed, 0 unreadable, 0 missing, 1 unlisted\n");
}

// Whatever the marks and the status, a script recovers from each line the
// exact path below the folder that the entry names (or the unlisted file
// has), blanks at either end included; a name shown with escapes says so.
TEST(List, EveryLineGivesBackTheExactNameByTheDocumentedRule) {
  struct Case {
    TestEntry entry;
    std::string marks;
    std::string status;
    std::optional<std::string> file; // below the folder, under the name
  };
  const std::vector<Case> cases = {
      {{.name = " lead.txt", .data = "l"}, "ok", "same", "l"},
      {{.name = "two  spaces", .data = "t"}, "ok", "changed", "T"},
      {{.name = "trail.txt ", .data = "r"}, "ok", "missing", std::nullopt},
      {{.name = " ", .data = "b"}, "ok", "missing", std::nullopt},
      {{.name = " d \\ e ", .data = "x", .dataOffset = 0xFFFF'FF00u, .secondSize = 2},
       "sizes,past-end",
       "missing",
       std::nullopt},
      {{.name = "..\\ up ", .data = "u", .secondSize = 9}, "sizes,unsafe", "-", std::nullopt},
      {{.name = " ctl\x01 \x7f ", .data = "c"}, "unsafe,escaped", "-", std::nullopt},
  };
  ScratchDir scratch;
  const fs::path archive = scratch.path / "a.vbq";
  const fs::path tree = scratch.path / "tree";
  std::vector<TestEntry> entries;
  for (const Case &c : cases) {
    entries.push_back(c.entry);
    if (c.file)
      writeFile(nativePath(tree, c.entry.name), *c.file);
  }
  writeFile(archive, buildArchive(entries));
  const bool windows = testing_support::toolCommand().windowsPaths;
  // Files that no entry names: with blanks, and with a byte shown escaped.
  writeFile(tree / " extra ", "e");
  if (!windows)
    writeFile(tree / "new\nline", "n");

  for (const bool withFolder : {false, true}) {
    SCOPED_TRACE(withFolder ? "with the folder" : "without");
    const auto result = withFolder ? runTool({"/L", archive.string(), tree.string()})
                                   : runTool({"/L", archive.string()});
    EXPECT_EQ(result.exitStatus, 255);
    const auto lines = linesOf(result.output);
    const std::size_t unlisted = withFolder ? (windows ? 1 : 2) : 0;
    ASSERT_EQ(lines.size(), cases.size() + unlisted + 1) << result.output;
    for (std::size_t i = 0; i < lines.size() - 1; ++i) {
      const auto split = splitLine(lines[i], withFolder ? 4 : 3);
      ASSERT_TRUE(split) << lines[i];
      if (i < cases.size()) {
        const Case &c = cases[i];
        EXPECT_EQ(split->fields[2], c.marks);
        if (withFolder) {
          EXPECT_EQ(split->fields[3], c.status);
        }
        const std::string expected = c.marks.find("escaped") == std::string::npos
                                         ? native(c.entry.name)
                                         : std::string(" ctl\\x01 \\x7F ");
        EXPECT_EQ(split->name, expected) << lines[i];
      } else {
        EXPECT_EQ(split->fields[3], "unlisted");
        const bool escaped = split->fields[2] == "escaped";
        EXPECT_EQ(split->name, escaped ? "new\\x0Aline" : " extra ") << lines[i];
        EXPECT_TRUE(escaped || split->fields[2] == "-");
      }
    }
  }
}

// With a folder, the exit status answers "would an update append anything?"
// as diff and cmp answer theirs: 1 for yes, 0 for no, -1 when something is
// damaged, whatever else holds.
TEST(List, EndsOneWhereUpdateWouldAppendAndMinusOneOnDamage) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> files; // below the folder
    bool damaged;
    bool withFolder;
    int status;
  };
  const std::vector<Case> cases = {
      {"all the same", {{"a", "a"}, {"b", "b"}}, false, true, 0},
      {"one changed", {{"a", "a"}, {"b", "B"}}, false, true, 1},
      {"missing and unlisted only", {{"a", "a"}, {"new", "n"}}, false, true, 0},
      {"no folder", {}, false, false, 0},
      {"changed and a damaged entry", {{"a", "A"}}, true, true, 255},
      {"the same and a damaged entry", {{"a", "a"}}, true, true, 255},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir scratch;
    const fs::path archive = scratch.path / "a.vbq";
    const fs::path tree = scratch.path / "tree";
    std::vector<TestEntry> entries = {{.name = "a", .data = "a"}, {.name = "b", .data = "b"}};
    if (c.damaged)
      entries.push_back({.name = "damaged", .data = "d", .secondSize = 2});
    writeFile(archive, buildArchive(entries));
    fs::create_directories(tree);
    for (const auto &[name, bytes] : c.files)
      writeFile(tree / name, bytes);
    const auto result = c.withFolder ? runTool({"/L", archive.string(), tree.string()})
                                     : runTool({"/L", archive.string()});
    EXPECT_EQ(result.exitStatus, c.status) << result.output;
  }
}

// A file that is there but can't be read: update mode would fail on it, so
// list mode says so and ends -1, also where another file changed.
TEST(List, AFileThatCantBeReadIsUnreadableAndEndsMinusOne) {
  if (!testing_support::permissionsCanStopTheTool())
    GTEST_SKIP() << "as root under Wine the Wine server opens the files, with root's rights";
  ScratchDir scratch;
  const fs::path archive = scratch.path / "a.vbq";
  const fs::path tree = scratch.path / "tree";
  const auto image =
      buildArchive({{.name = "locked", .data = "l"}, {.name = "edited", .data = "e"}});
  writeFile(archive, image);
  writeFile(tree / "locked", "l");
  writeFile(tree / "edited", "E");
  fs::permissions(tree / "locked", fs::perms::none);
  const auto result =
      runTool({"/L", archive.string(), tree.string()}, {.withoutRootFileRights = true});
  EXPECT_EQ(result.exitStatus, 255);
  EXPECT_EQ(result.output, line(1, 923'328, "ok", "unreadable", "locked") +
                               line(1, 923'329, "ok", "changed", "edited") + "2 entries, " +
                               std::to_string(image.size()) +
                               " bytes, 0 unreferenced, 0 same, 1 changed, 1 unreadable, "
                               "0 missing, 0 unlisted\n");
  // And update mode fails on it indeed.
  EXPECT_EQ(
      runTool({"/U", archive.string(), tree.string()}, {.withoutRootFileRights = true}).exitStatus,
      255);
}

// The bytes behind the directory area that no entry's range covers, where
// ranges may run past the end of the file: what lies inside of such a range
// is that entry's, all the same.
TEST(List, CountsTheBytesNoRangeCoversAlsoOfRangesThatRunPastTheEnd) {
  constexpr std::uint32_t kD = 923'328;
  struct Range {
    std::int64_t offset; // from the end of the directory area
    std::uint32_t size;
  };
  struct Case {
    std::string what;
    std::vector<Range> ranges;
    std::uint64_t unreferenced; // of a 300-byte tail
  };
  const std::vector<Case> cases = {
      {"one range past the end", {{290, 50}}, 290},
      {"ending exactly at the end", {{290, 10}}, 290},
      {"starting at the end", {{300, 5}}, 300},
      {"inside and past the end, overlapping", {{0, 100}, {50, 400}}, 0},
      {"from inside the directory area past the end", {{-1'000, 1'400}}, 0},
      {"from inside the directory area into the tail", {{-1'000, 1'100}}, 200},
      {"two past the end, one inside the other", {{100, 300}, {150, 1}, {250, 100}}, 100},
      {"far past the end", {{0xFFFF'0000 - kD, 10}, {10, 20}}, 280},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir scratch;
    const fs::path archive = scratch.path / "a.vbq";
    // The tail belongs to an entry of size 0, which covers nothing.
    std::vector<TestEntry> entries = {
        {.name = "tail", .data = std::string(300, 't'), .dataSize = 0}};
    for (const Range &r : c.ranges)
      entries.push_back({.name = "r",
                         .data = "",
                         .dataOffset = static_cast<std::uint32_t>(kD + r.offset),
                         .dataSize = r.size});
    writeFile(archive, buildArchive(entries));
    const auto result = runTool({"/L", archive.string()});
    EXPECT_TRUE(result.output.ends_with(std::to_string(entries.size()) + " entries, " +
                                        std::to_string(kD + 300) + " bytes, " +
                                        std::to_string(c.unreferenced) + " unreferenced\n"))
        << result.output;
  }
}

// However an entry spells its path ("." levels, repeated separators, a
// leading ".\"), the file it reaches is that entry's and never unlisted.
TEST(List, AFileAnEntryReachesIsNeverUnlisted) {
  ScratchDir scratch;
  const fs::path archive = scratch.path / "a.vbq";
  const fs::path tree = scratch.path / "tree";
  const std::vector<std::string> names = {"d\\.\\b.txt", "e\\\\c.txt", ".\\lead.txt",
                                          "f\\.\\\\.\\g\\h.txt"};
  std::vector<TestEntry> entries;
  for (const std::string &name : names)
    entries.push_back({.name = name, .data = "x"});
  writeFile(archive, buildArchive(entries));
  for (const char *file : {"d/b.txt", "e/c.txt", "lead.txt", "f/g/h.txt"})
    writeFile(tree / file, "x");
  writeFile(tree / "d" / "other.txt", "o");
  const auto result = runTool({"/L", archive.string(), tree.string()});
  EXPECT_EQ(result.exitStatus, 0);
  const auto lines = linesOf(result.output);
  ASSERT_EQ(lines.size(), names.size() + 2) << result.output;
  EXPECT_EQ(splitLine(lines[names.size()], 4)->name, native("d\\other.txt"));
  EXPECT_TRUE(result.output.ends_with(" 4 same, 0 changed, 0 unreadable, 0 missing, 1 unlisted\n"))
      << result.output;
}

} // namespace
