// Archives from other systems: names read in the code page the user names
// after the option's letter (/E:932), whatever the system's own, into files
// that carry the system's name for that text (UTF-8 on Linux; wide names on
// Windows, which Wine keeps as UTF-8 on the Linux side).
#include "tests/e2e/e2e.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// An archive name: its bytes in the archive's code page, and the text they
// are (UTF-8), with the archive's backslashes as this system's separators.
struct Name {
  std::string bytes;
  std::string text;
};

std::string native(std::string text) {
  if (!testing_support::toolCommand().windowsPaths)
    std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

fs::path below(const fs::path &root, const std::string &text) {
  std::string relative = text;
  std::replace(relative.begin(), relative.end(), '\\', '/');
  return root / relative;
}

struct CodePageCase {
  const char *codePage;
  std::vector<Name> names;
};

// Names whose second bytes are backslashes where the code page has them:
// one as a last level, one as a folder.
const CodePageCase kCases[] = {
    {"932",
     {{"\x95\x5C\x8E\xA6.txt", "表示.txt"},
      {"\x83\x66\x81\x5B\x83\x5E\\\x83\x5C\x83\x74\x83\x67.bin", "データ\\ソフト.bin"},
      {"\x83\x5C\\x.dat", "ソ\\x.dat"},
      {"\xB1\xB2.txt", "ｱｲ.txt"}}},
    {"950", {{"\xB3\x5C.txt", "許.txt"}, {"\xA4\xA4\xA4\xE5\\\xB3\x5C\\a", "中文\\許\\a"}}},
    {"936", {{"\xD6\xD0\xCE\xC4.txt", "中文.txt"}, {"\xCE\xC4\\\xBC\xFE", "文\\件"}}},
    {"949", {{"\xC7\xD1\xB1\xDB.txt", "한글.txt"}, {"\xC7\xD1\\\xB1\xDB", "한\\글"}}},
    {"1251", {{"\xCF\xF0\xE8\xE2\xE5\xF2.txt", "Привет.txt"}, {"\xC4\xE0\\\xED\xFB", "Да\\ны"}}},
    {"65001", {{"caf\xC3\xA9.txt", "café.txt"}, {"\xE6\x97\xA5\\\xE6\x9C\xAC", "日\\本"}}},
};

std::vector<TestEntry> entriesOf(const std::vector<Name> &names) {
  std::vector<TestEntry> entries;
  for (std::size_t i = 0; i < names.size(); ++i)
    entries.push_back({.name = names[i].bytes, .data = "bytes of " + std::to_string(i)});
  return entries;
}

std::string printedPaths(const fs::path &root, const std::vector<Name> &names) {
  std::string lines;
  for (const Name &name : names)
    lines += shownPath(root) + std::string(1, testing_support::toolSeparator()) +
             native(name.text) + "\n";
  return lines;
}

} // namespace

// Expand, list, update, group, restore and get over one archive per code
// page: the files carry the names as read, every mode finds them again by
// those names, and the archive's name bytes never change.
TEST(CodePages, EveryModeReadsTheNamesInTheCodePageGiven) {
  for (const CodePageCase &c : kCases) {
    SCOPED_TRACE(c.codePage);
    ScratchDir scratch;
    const fs::path archive = scratch.path / "a.vbq";
    const auto image = buildArchive(entriesOf(c.names));
    writeFile(archive, image);
    // The folder's own name is no text of the system's ANSI code page on a
    // Western Windows: with the option the arguments are read as wide text.
    const fs::path work = scratch.path / "作業";
    const std::string cp = c.codePage;

    auto result = runTool({"/E:" + cp, archive.string(), work.string()});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.output, printedPaths(work, c.names));
    for (std::size_t i = 0; i < c.names.size(); ++i)
      EXPECT_EQ(readFile(below(work, c.names[i].text)), "bytes of " + std::to_string(i))
          << c.names[i].text;

    // The daily loop: list sees an edit, update takes it in, list is quiet.
    result = runTool({"/L:" + cp, archive.string(), work.string()});
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    writeFile(below(work, c.names[0].text), "edited");
    result = runTool({"/L:" + cp, archive.string(), work.string()});
    EXPECT_EQ(result.exitStatus, 1) << result.output;
    result = runTool({"/U:" + cp, archive.string(), work.string()});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.output, printedPaths(work, {c.names[0]}) + "1 appended, " +
                                 std::to_string(c.names.size() - 1) + " unchanged, 0 missing\n");
    result = runTool({"/L:" + cp, archive.string(), work.string()});
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    // The name bytes are the archive's as before: only the entry moved.
    const std::string after = readFile(archive);
    for (std::size_t i = 0; i < c.names.size(); ++i)
      EXPECT_EQ(after.substr(64 + i * 128, c.names[i].bytes.size() + 1),
                c.names[i].bytes + std::string(1, '\0'));

    // Group finds every file expand wrote.
    result = runTool({"/P:" + cp, archive.string(), work.string()});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.output, printedPaths(work, c.names));

    // Get and restore take the names a person reads.
    result = runTool({"/G:" + cp, archive.string(), c.names[0].text});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.output, "edited");
    fs::remove(below(work, c.names.back().text));
    result = runTool({"/R:" + cp, archive.string(), work.string(), c.names.back().text});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.output, printedPaths(work, {c.names.back()}) + "1 restored, 0 present\n");

    // Compact takes the option and keeps every entry.
    result = runTool({"/C:" + cp, archive.string(), archive.string()});
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    result = runTool({"/L:" + cp, archive.string(), work.string()});
    EXPECT_EQ(result.exitStatus, 0) << result.output;
  }
}

// Without the option the same archive is read as the system reads it: on
// Linux bytes, so that Shift-JIS names split at their 5C second bytes and
// the tree of the option shows its files missing.
TEST(CodePages, WithoutTheOptionTheTreeOfTheOptionIsMissing) {
  if (testing_support::toolCommand().windowsPaths)
    GTEST_SKIP() << "the Linux tool's own reading";
  ScratchDir scratch;
  const fs::path archive = scratch.path / "a.vbq";
  writeFile(archive, buildArchive(entriesOf(kCases[0].names)));
  const fs::path work = scratch.path / "work";
  ASSERT_EQ(runTool({"/E:932", archive.string(), work.string()}).exitStatus, 0);
  const auto result = runTool({"/L", archive.string(), work.string()});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_NE(result.output.find("4 missing"), std::string::npos) << result.output;
  // Plain expand splits 表 (95 5C) at its second byte.
  ASSERT_EQ(runTool({"/E", archive.string(), (scratch.path / "plain").string()}).exitStatus, 0);
  EXPECT_TRUE(fs::is_directory(scratch.path / "plain" / "\x95"));
}

// A code page the tool can't read names in is refused before anything is
// opened; a wrong letter or argument count is the usage text, as before.
TEST(CodePages, ACodePageTheToolCantReadIsRefusedFirst) {
  ScratchDir scratch;
  const std::string missing = (scratch.path / "missing.vbq").string();
  const std::string folder = (scratch.path / "out").string();
  const fs::path errors = scratch.path / "stderr";
  for (const std::string text :
       {"12345", "", "CP932", "0932", "932:1", "+932", " 932", "932 ", "99999999999", "0"}) {
    SCOPED_TRACE("'" + text + "'");
    for (const std::string letter : {"E", "p", "L", "G"}) {
      const bool toErrors = letter == "L" || letter == "G";
      const auto result =
          runTool({"/" + letter + ":" + text, missing, folder}, {.errorFile = errors});
      EXPECT_EQ(result.exitStatus, 255);
      const std::string said = "Can't read names in code page " + text + "\n";
      EXPECT_EQ(result.output, toErrors ? "" : said);
      EXPECT_EQ(testing_support::linesOf(readFile(errors)), toErrors ? said : "");
    }
  }
  EXPECT_FALSE(fs::exists(folder));
  for (const auto &args : std::vector<std::vector<std::string>>{{"/Q:932", missing, folder},
                                                                {"/E:932", missing},
                                                                {"/EE:932", missing, folder},
                                                                {"/E932", missing, folder},
                                                                {"/G:932", missing, "a", "b"}}) {
    SCOPED_TRACE(args[0] + " with " + std::to_string(args.size() - 1) + " arguments");
    const auto result = runTool(args);
    EXPECT_EQ(result.exitStatus, 255);
    EXPECT_EQ(result.output, kUsage);
  }
}

// A name that is no text in the code page (a lead byte without its second
// byte, a byte the code page has no character for) is never written under
// a lookalike: expand, group and update say so and fail the run, restore
// says so and fails only where a NAME picks it, list marks it as damage,
// and get finds no entry by it.
TEST(CodePages, ANameThatIsNoTextIsNeverWrittenUnderALookalike) {
  ScratchDir scratch;
  const fs::path archive = scratch.path / "a.vbq";
  const std::vector<TestEntry> entries = {
      {.name = "good\\\x95\x5C.txt", .data = "good"},
      {.name = "bad\\x\x81", .data = "lead byte at the end"},
      {.name = "bad\\\xA0.txt", .data = "no character"},
  };
  writeFile(archive, buildArchive(entries));
  const fs::path work = scratch.path / "work";
  const std::string sep(1, testing_support::toolSeparator());
  const std::string root = shownPath(work) + sep;
  const std::string said = "Not text in code page 932: " + root + "bad" + sep + "x\\x81\n" +
                           "Not text in code page 932: " + root + "bad" + sep + "\\xA0.txt\n";
  const fs::path errors = scratch.path / "stderr";

  auto result = runTool({"/E:932", archive.string(), work.string()});
  EXPECT_EQ(result.exitStatus, 255);
  EXPECT_EQ(result.output, root + native("good\\表.txt") + "\n" + said);
  EXPECT_EQ(testing_support::listTree(work), (std::vector<std::string>{"good/", "good/表.txt"}));

  result = runTool({"/P:932", archive.string(), work.string()});
  EXPECT_EQ(result.exitStatus, 255);
  EXPECT_EQ(result.output, root + native("good\\表.txt") + "\n" + said);
  result = runTool({"/U:932", archive.string(), work.string()});
  EXPECT_EQ(result.exitStatus, 255);
  EXPECT_EQ(result.output, said + "0 appended, 1 unchanged, 0 missing\n");

  fs::remove_all(work);
  result = runTool({"/R:932", archive.string(), work.string()});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output, root + native("good\\表.txt") + "\n" + said + "1 restored, 0 present\n");
  result = runTool({"/R:932", archive.string(), work.string(), "bad"});
  EXPECT_EQ(result.exitStatus, 255);
  EXPECT_EQ(result.output, said + "0 restored, 0 present, 2 failed\n");

  result = runTool({"/L:932", archive.string()}, {.errorFile = errors});
  EXPECT_EQ(result.exitStatus, 255);
  EXPECT_NE(result.output.find(" not-text bad" + sep + "x\\x81\n"), std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find(" not-text bad" + sep + "\\xA0.txt\n"), std::string::npos);
  EXPECT_EQ(readFile(errors), "");

  result = runTool({"/G:932", archive.string(), "bad/*"}, {.errorFile = errors});
  EXPECT_EQ(result.exitStatus, 255);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(testing_support::linesOf(readFile(errors)), "No entry matches bad/*\n");
}

// Two spellings that read as one text (932 reads ED 40 and FA 5C both as
// 纊) name one file, as aliased names do: the first entry's bytes win, on
// one processor and on many.
TEST(CodePages, TwoSpellingsOfOneTextAreOneFile) {
  unsigned processors = 0;
  const int one = testing_support::firstUsableProcessor(processors);
  ASSERT_GE(one, 0);
  ScratchDir scratch;
  const fs::path archive = scratch.path / "a.vbq";
  std::vector<TestEntry> entries;
  for (int i = 0; i < 40; ++i)
    entries.push_back({.name = "f" + std::to_string(i), .data = "filler"});
  entries.push_back({.name = "\xED\x40.txt", .data = "first"});
  entries.push_back({.name = "\xFA\x5C.txt", .data = "second"});
  writeFile(archive, buildArchive(entries));
  for (const bool onOne : {true, false}) {
    SCOPED_TRACE(onOne ? "one processor" : "every processor");
    const fs::path work = scratch.path / (onOne ? "one" : "many");
    testing_support::RunOptions options;
    if (onOne)
      options.processor = one;
    const auto result = runTool({"/E:932", archive.string(), work.string()}, options);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(readFile(work / "纊.txt"), "first");
    EXPECT_NE(result.output.find("File " + shownPath(work / "纊.txt") + " alredy exists\n"),
              std::string::npos)
        << result.output;
  }
}

// Names read in a code page take more bytes of UTF-8 than the archive
// holds (half-width katakana: one byte, three in UTF-8). The limit counts
// what the system counts: on Linux bytes, so that a path that no longer
// fits is refused whole as too long, never cut; on Windows UTF-16 units, one
// to each of these characters, so that the same name fits.
TEST(CodePages, TheLimitCountsWhatTheSystemCounts) {
  ScratchDir scratch;
  const fs::path archive = scratch.path / "a.vbq";
  // Two levels of 50, so that each fits the 255 bytes a Linux file system
  // (and Wine's files on it) has for a level.
  const std::string level(50, '\xB1'); // ｱ
  const std::string bytes = level + "\\" + level;
  std::string half;
  for (int i = 0; i < 50; ++i)
    half += "ｱ";
  const std::string text = half + "/" + half;
  writeFile(archive, buildArchive({{.name = bytes, .data = "x"}, {.name = "short", .data = "y"}}));
  const fs::path work = scratch.path / "work";
  const auto result = runTool({"/E:932", archive.string(), work.string()});
  EXPECT_EQ(result.exitStatus, 0);
  if (testing_support::toolCommand().windowsPaths) {
    EXPECT_EQ(result.output, shownPath(work / text) + "\n" + shownPath(work / "short") + "\n");
    EXPECT_EQ(readFile(work / text), "x");
    return;
  }
  EXPECT_EQ(result.output,
            "Path too long " + (work / text).string() + "\n" + (work / "short").string() + "\n");
  EXPECT_EQ(testing_support::listTree(work), (std::vector<std::string>{"short"}));
}

// Plain list mode says on standard error which code page the names read
// in, where the system's own reading is not one of them; its standard
// output and exit status are as without the hint.
TEST(CodePages, PlainListHintsAtTheCodePageOfTheNames) {
  ScratchDir scratch;
  const fs::path archive = scratch.path / "a.vbq";
  const fs::path errors = scratch.path / "stderr";
  const bool windows = testing_support::toolCommand().windowsPaths;
  struct Hint {
    const char *what;
    std::vector<std::string> names;
    std::string starts; // empty: no hint
  };
  const Hint hints[] = {
      {"Shift-JIS",
       {"\x95\x5C\x8E\xA6.txt", "\x83\x66\x81\x5B\x83\x5E"},
       "Names are text in code page 932 (/L:932)"},
      {"plain ASCII", {"a.txt", "b\\c.txt"}, ""},
      // UTF-8 is the Linux tool's own reading; a Western Windows reads any byte.
      {"UTF-8",
       {"caf\xC3\xA9.txt", "\xE6\x97\xA5\xE6\x9C\xAC"},
       windows ? "Names are text in code page" : ""},
  };
  for (const Hint &h : hints) {
    SCOPED_TRACE(h.what);
    std::vector<TestEntry> entries;
    for (const std::string &name : h.names)
      entries.push_back({.name = name, .data = "x"});
    writeFile(archive, buildArchive(entries));
    const auto result = runTool({"/L", archive.string()}, {.errorFile = errors});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_NE(result.output.find(std::to_string(h.names.size()) + " entries, "), std::string::npos);
    const std::string said = testing_support::linesOf(readFile(errors));
    if (h.starts.empty()) {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_EQ(said.rfind(h.starts, 0), 0u) << said;
      EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    }
    // With the option there is no hint.
    runTool({"/L:932", archive.string()}, {.errorFile = errors});
    EXPECT_EQ(readFile(errors), "");
  }
}

// NAMEs compare with the names as read: exactly on Linux, without case on
// Windows by the file system's Unicode rules, Cyrillic and Japanese
// full-width letters included.
TEST(CodePages, NamesCompareWithoutCaseOnWindowsOnly) {
  const bool windows = testing_support::toolCommand().windowsPaths;
  ScratchDir scratch;
  const fs::path archive = scratch.path / "a.vbq";
  const fs::path errors = scratch.path / "stderr";
  writeFile(archive, buildArchive({{.name = "\xCF\xF0\xE8\xE2\xE5\xF2.txt", .data = "cyrillic"}}));
  for (const std::string name : {"Привет.txt", "привет.TXT", "ПРИВЕТ.txt"}) {
    SCOPED_TRACE(name);
    const bool same = name == "Привет.txt" || windows;
    const auto result = runTool({"/G:1251", archive.string(), name}, {.errorFile = errors});
    EXPECT_EQ(result.exitStatus, same ? 0 : 255);
    EXPECT_EQ(result.output, same ? "cyrillic" : "");
    EXPECT_EQ(testing_support::linesOf(readFile(errors)),
              same ? "" : "No entry matches " + name + "\n");
  }
  writeFile(archive, buildArchive({{.name = "\x82\x60.txt", .data = "full-width A"}}));
  const auto result = runTool({"/G:932", archive.string(), "ａ.txt"}, {.errorFile = errors});
  EXPECT_EQ(result.exitStatus, windows ? 0 : 255);
}
