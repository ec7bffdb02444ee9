// What is particular to the tool as a Windows program: drive paths, the drive
// root, names that Win32 turns into devices or into "..", the exit status as
// Windows sees it, and the key wait on the Windows console. Run against
// zarnik.exe (--windows-paths); those that hold for both programs run against
// the Linux tool too.
#include "tests/e2e/archive_check.h"
#include "tests/e2e/e2e.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using testing_support::readLe32;
using testing_support::toolCommand;
using testing_support::toolSeparator;

#define SKIP_UNLESS_WINDOWS_TOOL()                                                                 \
  if (!toolCommand().windowsPaths)                                                                 \
  GTEST_SKIP() << "only for the Windows program"

std::string lines(const std::vector<std::string> &items) {
  std::string text;
  for (const auto &item : items)
    text += item + "\n";
  return text;
}

std::string withSlashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::size_t field(std::size_t entry, std::size_t offset) { return 64 + 128 * entry + offset; }

TEST(Windows, DrivePathsWithEitherSlashAndDriveRelativePaths) {
  SKIP_UNLESS_WINDOWS_TOOL();
  ScratchDir scratch;
  const auto archive = scratch.path / "an archive.vbq";
  writeFile(archive,
            buildArchive({{.name = "f.txt", .data = "f"}, {.name = "d\\g.txt", .data = "g"}}));
  const auto out = scratch.path / "out dir";

  // A drive path with backslashes for the archive, forward slashes and a
  // trailing one for the folder.
  auto result = runTool({"/e", shownPath(archive), withSlashes(shownPath(out)) + "/"});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output, lines({shownPath(out / "f.txt"), shownPath(out / "d" / "g.txt")}));
  EXPECT_EQ(readFile(out / "d" / "g.txt"), "g");

  // "Z:name" is relative to the current directory of drive Z.
  writeFile(out / "d" / "g.txt", "edited");
  result = runTool({"/P", "Z:an archive.vbq", "Z:out dir"}, {.workingDirectory = scratch.path});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output, lines({shownPath(out / "f.txt"), shownPath(out / "d" / "g.txt")}));
  const auto image = readBytes(archive);
  EXPECT_EQ(std::string(image.end() - 6, image.end()), "edited");
}

// A Wine drive letter that stands for a scratch folder while it lives.
struct MappedDrive {
  fs::path link;
  bool made = false;

  MappedDrive(char letter, const fs::path &target) {
    const char *prefix = std::getenv("WINEPREFIX");
    if (prefix == nullptr || !fs::is_directory(fs::path(prefix) / "dosdevices"))
      return;
    link = fs::path(prefix) / "dosdevices" / (std::string(1, letter) + ":");
    std::error_code error;
    if (fs::is_symlink(link)) // left behind by a run that was stopped
      fs::remove(link, error);
    fs::create_directory_symlink(target, link, error);
    made = !error;
  }
  ~MappedDrive() {
    if (made)
      fs::remove(link);
  }
};

TEST(Windows, ADriveRootKeepsItsSingleBackslash) {
  SKIP_UNLESS_WINDOWS_TOOL();
  ScratchDir scratch;
  const auto drive = scratch.path / "drive";
  fs::create_directory(drive);
  const MappedDrive mapped('q', drive);
  if (!mapped.made)
    GTEST_SKIP() << "needs WINEPREFIX with a free drive letter Q:";
  const auto archive = scratch.path / "a.vbq";
  writeFile(archive,
            buildArchive({{.name = "f.txt", .data = "f"}, {.name = "d\\g.txt", .data = "g"}}));

  struct Case {
    std::string option;
    std::string folder;
    std::string expected;
  };
  const Case cases[] = {
      {"/E", "Q:\\", "Q:\\f.txt\nQ:\\d\\g.txt\n"},
      {"/E", "q:", "File q:\\f.txt alredy exists\nFile q:\\d\\g.txt alredy exists\n"},
      {"/P", "Q:/", "Q:\\f.txt\nQ:\\d\\g.txt\n"},
  };
  for (const Case &c : cases) {
    const auto result = runTool({c.option, archive.string(), c.folder});
    EXPECT_EQ(result.exitStatus, 0) << c.folder;
    EXPECT_EQ(result.output, c.expected) << c.folder;
  }
  EXPECT_EQ(listTree(drive), (std::vector<std::string>{"d/", "d/g.txt", "f.txt"}));
}

// Names are used as they stand: a forward slash separates folders as a
// backslash does, and is printed as it is in the name.
TEST(Windows, NamesWithForwardSlashes) {
  ScratchDir scratch;
  const auto archive = scratch.path / "a.vbq";
  const std::vector<std::string> names = {"a/b/c.txt", "a/b\\d.txt", "a\\e/f.txt"};
  writeFile(archive, buildArchive({{.name = names[0], .data = "c"},
                                   {.name = names[1], .data = "d"},
                                   {.name = names[2], .data = "f"}}));
  const auto out = scratch.path / "o";
  const std::string root = shownPath(out) + toolSeparator();
  std::vector<std::string> shown;
  for (const auto &name : names)
    shown.push_back(root + (toolCommand().windowsPaths ? name : withSlashes(name)));

  auto result = runTool({"/E", archive.string(), out.string()});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output, lines(shown));
  EXPECT_EQ(listTree(out), (std::vector<std::string>{"a/", "a/b/", "a/b/c.txt", "a/b/d.txt", "a/e/",
                                                     "a/e/f.txt"}));

  writeFile(out / "a" / "b" / "c.txt", "new c");
  result = runTool({"/P", archive.string(), out.string()});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output, lines(shown));
  const auto image = readBytes(archive);
  const std::uint32_t offset = readLe32(image, field(0, 104));
  EXPECT_EQ(std::string(image.begin() + offset, image.begin() + offset + 5), "new c");
}

TEST(Windows, ExitStatusIsMinusOneAsWindowsReportsIt) {
  SKIP_UNLESS_WINDOWS_TOOL();
  ScratchDir scratch;
  writeFile(scratch.path / "a.vbq", buildArchive({{.name = "f", .data = "f"}}));
  const std::string tool = shownPath(fs::absolute(toolCommand().tool));
  struct Case {
    std::string args;
    std::string status;
  };
  const Case cases[] = {
      {"/X a.vbq out", "-1"},       // usage
      {"/E missing.vbq out", "-1"}, // archive can't be opened
      {"/p missing.vbq out", "-1"}, // nor for group mode
      {"/e a.vbq out", "0"},
  };
  for (const Case &c : cases) {
    // cmd.exe reports the status as Windows gives it to a parent process;
    // seen from Linux, -1 arrives as 255.
    std::vector<std::string> words = toolCommand().launcher;
    words.insert(words.end(),
                 {"cmd", "/v:on", "/c", tool + " " + c.args + " >NUL & echo status !ERRORLEVEL!"});
    const auto viaCmd = testing_support::runCommand(words, {.workingDirectory = scratch.path});
    EXPECT_EQ(viaCmd.output, "status " + c.status + "\n") << c.args;
  }
  EXPECT_EQ(runTool({"/X", "a.vbq", "out"}, {.workingDirectory = scratch.path}).exitStatus, 255);
}

// Names that Win32 would turn into a device, a stream of another file or a
// level above the folder are skipped by both modes; lookalikes that are plain
// names are not. The superscript digits are those of code page 1252.
TEST(Windows, DeviceNamesAndDottedParentLevelsAreSkippedInBothModes) {
  SKIP_UNLESS_WINDOWS_TOOL();
  struct Name {
    std::string name;
    bool reserved;
  };
  const std::vector<Name> names = {
      {"CON", true},
      {"con.txt", true},
      {"Aux .dat", true},
      {"nul:", true},
      {"PRN.log.txt", true},
      {"COM1", true},
      {"com9.bin", true},
      {"LPT1", true},
      {"lpt9.", true},
      {"CONIN$", true},
      {"conout$.txt", true},
      {"sub\\NUL\\x.txt", true},
      {"sub/con", true},
      {"a\\...", true},
      {".. ", true},
      {"... ", true},
      {".. .", true},
      {"...\\escape", true},
      {"a\\....\\escape", true},
      {"..  \\escape", true},
      {"b/.../escape", true},
      {"COM\xB9", true},
      {"lpt\xB2.txt", true},
      {"Com\xB3 .log", true},
      {"LPT\xB9", true},
      {"a:b.txt", true},
      {"sub\\f.txt:stream", true},
      {"x:\\y", true},
      {"COM0", false},
      {"LPT10.txt", false},
      {"CONX.txt", false},
      {"xnul", false},
      {"con x.txt", false},
      {"COM1x", false},
      {"..x", false},
      {"...x", false},
      {"a..b\\c", false},
  };
  ScratchDir scratch;
  std::vector<TestEntry> entries;
  for (std::size_t i = 0; i < names.size(); ++i)
    entries.push_back({.name = names[i].name, .data = "MARK" + std::to_string(i)});
  const auto archive = scratch.path / "a.vbq";
  const auto before = buildArchive(entries);
  writeFile(archive, before);
  const testing_support::RunOptions codePage1252 = {.environment = {"LC_ALL=C.UTF-8"}};
  // Deep enough that anything leaving the folder would show up in scratch.
  const auto out = scratch.path / "o" / "in";
  const std::string root = shownPath(out) + toolSeparator();

  std::string expected;
  std::vector<std::string> tree = {"a..b/", "a..b/c"};
  for (const Name &n : names) {
    expected += n.reserved ? "Unsafe path " + root + n.name + " skipped\n" : root + n.name + "\n";
    if (!n.reserved && n.name != "a..b\\c")
      tree.push_back(n.name);
  }
  std::sort(tree.begin(), tree.end());

  auto result = runTool({"/E", archive.string(), out.string()}, codePage1252);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output, expected);
  EXPECT_EQ(listTree(out), tree);
  std::vector<std::string> everything = {"a.vbq", "o/", "o/in/"};
  for (const auto &item : tree)
    everything.push_back("o/in/" + item);
  EXPECT_EQ(listTree(scratch.path), everything);
  // Nothing of a skipped entry went to the console either.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].reserved) {
      EXPECT_EQ(result.rawOutput.find("MARK" + std::to_string(i)), std::string::npos)
          << names[i].name;
    }
  }

  // Group mode: plain files of these names exist on the Linux side, and files
  // outside the folder wait where a reduced ".." would lead. None is read.
  const auto tree2 = scratch.path / "t" / "in";
  for (const Name &n : names)
    writeFile(tree2 / withSlashes(n.name), "new " + n.name);
  writeFile(scratch.path / "t" / "escape", "outside");
  writeFile(tree2 / "escape", "one level up from a");
  const std::string root2 = shownPath(tree2) + toolSeparator();
  expected.clear();
  for (const Name &n : names)
    expected += n.reserved ? "Unsafe path " + root2 + n.name + " skipped\n" : root2 + n.name + "\n";
  writeFile(archive, before);
  result = runTool({"/P", archive.string(), tree2.string()}, codePage1252);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output, expected);
  const auto after = readBytes(archive);
  std::size_t grown = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::uint32_t offset = readLe32(after, field(i, 104));
    const std::uint32_t size = readLe32(after, field(i, 108));
    const std::string data(after.begin() + offset, after.begin() + offset + size);
    EXPECT_EQ(data, names[i].reserved ? "MARK" + std::to_string(i) : "new " + names[i].name)
        << names[i].name;
    if (!names[i].reserved)
      grown += size;
  }
  EXPECT_EQ(after.size(), before.size() + grown);
}

// Control bytes in a name would split the one line per file of the output,
// or reach the terminal as commands (and Windows allows none in a name): such
// entries are skipped by both modes, and the message shows the bytes escaped.
TEST(Windows, NamesWithControlBytesAreSkippedInBothModes) {
  struct Name {
    std::string name;
    std::string shown;
  };
  const std::vector<Name> names = {
      {"a\nb.txt", "a\\x0Ab.txt"},
      {"esc\x1b[2J.txt", "esc\\x1B[2J.txt"},
      {"d\x01/f.txt", "d\\x01/f.txt"},
      // The archive's separator is shown as this system's.
      {"dir\\del\x7f", "dir" + std::string(1, toolSeparator()) + "del\\x7F"},
      {"tab\there", "tab\\x09here"},
  };
  ScratchDir scratch;
  std::vector<TestEntry> entries = {{.name = "plain.txt", .data = "plain"}};
  for (const Name &n : names)
    entries.push_back({.name = n.name, .data = "MARK"});
  const auto archive = scratch.path / "a.vbq";
  const auto before = buildArchive(entries);
  writeFile(archive, before);
  const auto out = scratch.path / "o";
  const std::string root = shownPath(out) + toolSeparator();
  std::string expected = root + "plain.txt\n";
  for (const Name &n : names)
    expected += "Unsafe path " + root + n.shown + " skipped\n";

  auto result = runTool({"/E", archive.string(), out.string()});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output, expected);
  EXPECT_EQ(listTree(out), std::vector<std::string>{"plain.txt"});

  // Group mode: files of these names exist (Linux allows them) and are not read.
  for (const Name &n : names)
    writeFile(out / withSlashes(n.name), "edited");
  result = runTool({"/P", archive.string(), out.string()});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output, expected);
  const auto after = readBytes(archive);
  EXPECT_EQ(after.size(), before.size() + 5); // plain.txt only
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const std::uint32_t offset = readLe32(after, field(i, 104));
    EXPECT_EQ(std::string(after.begin() + offset, after.begin() + offset + 4), "MARK") << i;
  }
}

// The runtime's argv turns characters that the ANSI code page lacks into
// lookalikes ("Ł" into "L"), which name another folder. Such an argument
// is refused; one whose characters the code page has is used as it stands.
TEST(Windows, ArgumentsOutsideTheCodePageAreRefused) {
  SKIP_UNLESS_WINDOWS_TOOL();
  ScratchDir scratch;
  const auto archive = scratch.path / "one.vbq";
  const auto image = buildArchive({{.name = "f", .data = "f"}});
  writeFile(archive, image);
  writeFile(scratch.path / "\u0141\u00F3d\u017A.vbq", image);
  // Wine reads the command line as UTF-8 and gives the program code page
  // 1252, which has the o with acute (F3) but neither L with stroke nor z with
  // acute; they come out as '?'.
  const testing_support::RunOptions options = {.environment = {"LC_ALL=C.UTF-8"}};
  // The message shows the argument as typed, as far as the code page has it,
  // and Wine's text for ERROR_NO_UNICODE_TRANSLATION.
  const std::string kNoTranslation = "No Unicode translation";
  const std::string shownLodz = scratch.path.string() + "/?\xF3"
                                                        "d?";
  struct Case {
    std::string option;
    std::string archive;
    std::string folder;
    std::string expected;
  };
  const Case cases[] = {
      {"/E", archive.string(), (scratch.path / "\u0141\u00F3d\u017A" / "out").string(),
       "Can't resolve path " + shownLodz + "/out: " + kNoTranslation + "\n"},
      {"/P", (scratch.path / "\u0141\u00F3d\u017A.vbq").string(), (scratch.path / "out").string(),
       "Can't resolve path " + shownLodz + ".vbq: " + kNoTranslation + "\n"},
  };
  for (const Case &c : cases) {
    const auto result = runTool({c.option, c.archive, c.folder}, options);
    EXPECT_EQ(result.exitStatus, 255) << c.folder;
    EXPECT_EQ(result.output, c.expected) << c.folder;
  }
  EXPECT_EQ(listTree(scratch.path),
            (std::vector<std::string>{"one.vbq", "\u0141\u00F3d\u017A.vbq"}));
  EXPECT_TRUE(readBytes(scratch.path / "\u0141\u00F3d\u017A.vbq") == image);

  // "ü" is FC in code page 1252.
  const auto result =
      runTool({"/E", archive.string(), (scratch.path / "Z\u00FCrich" / "out").string()}, options);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output, shownPath(scratch.path) + "\\Z\xFCrich\\out\\f\n");
  EXPECT_EQ(readFile(scratch.path / "Z\u00FCrich" / "out" / "f"), "f");
}

// With the Japanese code page (932) the second byte of a double-byte
// character may be 0x5C, a backslash: "表" is 95 5C, "ソ" 83 5C. No scan
// for separators may stop there, in the names (folders, safety checks) or in
// the folder argument (its trailing separator).
TEST(Windows, DoubleByteCharactersWhoseSecondByteIsABackslash) {
  SKIP_UNLESS_WINDOWS_TOOL();
  ScratchDir scratch;
  // Wine takes its code page from LC_ALL, and needs the locale itself to read
  // and write UTF-8 file names: it is made here, from the system's locale
  // sources (Debian's package locales).
  const auto locales = scratch.path / "locales";
  fs::create_directories(locales);
  const auto made = testing_support::runCommand(
      {"localedef", "-i", "ja_JP", "-f", "UTF-8", (locales / "ja_JP.UTF-8").string()});
  ASSERT_TRUE(fs::is_directory(locales / "ja_JP.UTF-8"))
      << "localedef could not make ja_JP.UTF-8 (is the package locales installed?): "
      << made.output;
  const testing_support::RunOptions japanese = {
      .environment = {"LOCPATH=" + locales.string(), "LC_ALL=ja_JP.UTF-8"}};
  const std::string hyo = "\x95\x5C"; // U+8868
  const std::string so = "\x83\x5C";  // U+30BD
  // The code page as the tool's own process has it: 表 comes out as 95 5C in
  // code page 932 and in no other (936 has B1 ED, 1252 lacks it).
  const auto probe = runTool({"/P", "\u8868.vbq", "out"}, {.workingDirectory = scratch.path,
                                                           .environment = japanese.environment});
  ASSERT_EQ(probe.output,
            "Can't update data file " + shownPath(scratch.path) + "\\" + hyo + ".vbq\n")
      << "Wine did not run the tool with code page 932";

  const std::vector<std::string> names = {hyo + ".txt", so + "\\" + hyo + ".txt", "x" + hyo + "CON",
                                          "d/" + so};
  std::vector<TestEntry> entries;
  for (const auto &name : names)
    entries.push_back({.name = name, .data = "old"});
  const auto archive = scratch.path / "a.vbq";
  writeFile(archive, buildArchive(entries));
  const std::string root = shownPath(scratch.path) + "\\" + hyo + "\\";
  std::string expected;
  for (const auto &name : names)
    expected += root + name + "\n";

  auto result = runTool({"/E", archive.string(), (scratch.path / "\u8868").string()}, japanese);
  EXPECT_EQ(result.exitStatus, 0);
  ASSERT_EQ(result.output, expected);
  const auto out = scratch.path / "\u8868";
  EXPECT_EQ(listTree(out), (std::vector<std::string>{"d/", "d/\u30BD", "x\u8868CON", "\u30BD/",
                                                     "\u30BD/\u8868.txt", "\u8868.txt"}));

  writeFile(out / "\u30BD" / "\u8868.txt", "edited");
  result = runTool({"/P", archive.string(), out.string()}, japanese);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output, expected);
  const auto after = readBytes(archive);
  const std::uint32_t offset = readLe32(after, field(1, 104));
  EXPECT_EQ(std::string(after.begin() + offset, after.begin() + offset + 6), "edited");
}

// Every folder the tool can write to gets files complete or not at all, also
// the deepest ones, where the final name just fits in 259 characters and no
// temporary name of the 8-bit services would (their limit is a folder of 246).
// A name listed twice is found to exist there as anywhere else.
TEST(Windows, FilesAreCompleteOrAbsentInFoldersOfEveryDepth) {
  ScratchDir scratch;
  const auto archive = scratch.path / "a.vbq";
  const std::string big(200'000, 'B');
  writeFile(archive, buildArchive({{.name = "f", .data = "f"},
                                   {.name = "b", .data = big},
                                   {.name = "f", .data = "again"}}));
  const std::size_t shownScratch = shownPath(scratch.path).size();
  for (const std::size_t rootLength : {246u, 247u, 252u, 258u}) {
    // The root with its separator is rootLength characters long.
    const auto out = scratch.path / std::string(rootLength - shownScratch - 2, 'r');
    const std::string root = shownPath(out) + toolSeparator();
    ASSERT_EQ(root.size(), rootLength);

    auto result = runTool({"/E", archive.string(), out.string()}, {.fileSizeLimit = 100'000});
    EXPECT_EQ(result.exitStatus, 0) << rootLength;
    EXPECT_EQ(result.output, lines({root + "f", "Can't write file " + root + "b: " + fileTooLarge(),
                                    "File " + root + "f alredy exists"}))
        << rootLength;
    EXPECT_EQ(listTree(out), std::vector<std::string>{"f"}) << rootLength;
    EXPECT_EQ(readFile(out / "f"), "f") << rootLength;

    result = runTool({"/E", archive.string(), out.string()});
    EXPECT_EQ(result.output, lines({"File " + root + "f alredy exists", root + "b",
                                    "File " + root + "f alredy exists"}))
        << rootLength;
    EXPECT_EQ(listTree(out), (std::vector<std::string>{"b", "f"})) << rootLength;
    EXPECT_TRUE(readFile(out / "b") == big) << rootLength;
  }
}

// A run killed while it writes a file leaves nothing of it: not under its
// name, where a later run would take it for complete, nor under a temporary
// name. Both an ordinary folder and one too deep for a temporary name of the
// 8-bit services.
TEST(Windows, AKilledRunLeavesNoPartialFile) {
  SKIP_UNLESS_WINDOWS_TOOL();
  ScratchDir scratch;
  const auto archive = scratch.path / "a.vbq";
  const std::string big(64u << 20, 'K');
  writeFile(archive, buildArchive({{.name = "k", .data = big}}));
  const std::size_t shownScratch = shownPath(scratch.path).size();
  for (const std::size_t rootLength : {shownScratch + 3, std::size_t{252}}) {
    const auto out = scratch.path / std::string(rootLength - shownScratch - 2, 'o');
    const std::string root = shownPath(out) + toolSeparator();
    ASSERT_EQ(root.size(), rootLength);

    // Killed once a file of the entry has some of its bytes, but not all.
    auto started = testing_support::startTool({"/E", archive.string(), out.string()});
    bool seenPartial = false;
    for (int waited = 0; !seenPartial && waited < 60'000; ++waited) {
      std::error_code error;
      for (const auto &item : fs::directory_iterator(out, error)) {
        const auto size = fs::file_size(item.path(), error);
        seenPartial = seenPartial || (!error && size > 0 && size < big.size());
      }
      if (seenPartial)
        kill(started.pid, SIGKILL);
      else
        usleep(1000);
    }
    if (!seenPartial)
      kill(started.pid, SIGKILL);
    const auto killed = testing_support::finishTool(started);
    ASSERT_TRUE(seenPartial) << "the run ended before it could be killed: " << killed.output;
    EXPECT_EQ(killed.signal, SIGKILL) << rootLength;
    // Wine's server closes the killed process's handles a moment later.
    for (int waited = 0; waited < 5'000 && !listTree(out).empty(); waited += 10)
      usleep(10'000);
    EXPECT_EQ(listTree(out), std::vector<std::string>{}) << rootLength;

    const auto result = runTool({"/E", archive.string(), out.string()});
    EXPECT_EQ(result.output, root + "k\n") << rootLength;
    EXPECT_EQ(fs::file_size(out / "k"), big.size()) << rootLength;
  }
}

// zarnik.exe started by Wine on a pseudo terminal, which Wine makes the
// console of the processes it starts when it is their standard input. Wine's
// console sometimes misses keys while the machine is busy, so these tests run
// alone (see tests/CMakeLists.txt).
struct ConsoleRun {
  pid_t pid = -1;
  int master = -1;
  int output = -1;
  std::string seen; // standard output so far

  // Runs words (behind the launcher) in dir with the terminal as standard
  // input and controlling terminal, standard output to a pipe.
  ConsoleRun(const std::vector<std::string> &command, const fs::path &dir) {
    int slave = -1;
    int pipeEnds[2];
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0 || pipe(pipeEnds) != 0)
      return;
    std::vector<std::string> words = toolCommand().launcher;
    words.insert(words.end(), command.begin(), command.end());
    std::vector<char *> argv;
    for (auto &word : words)
      argv.push_back(word.data());
    argv.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      testing_support::restoreDefaultSignals();
      setsid();
      ioctl(slave, TIOCSCTTY, 0);
      const int null = open("/dev/null", O_WRONLY);
      dup2(slave, STDIN_FILENO);
      dup2(pipeEnds[1], STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      close(master);
      if (chdir(dir.c_str()) != 0)
        _exit(127);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(pipeEnds[1]);
    close(slave);
    output = pipeEnds[0];
  }

  // However the test ends, the tool does not stay behind waiting for a key.
  ~ConsoleRun() {
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    if (output != -1)
      close(output);
    if (master != -1)
      close(master);
  }

  // Reads standard output until `text` has arrived, draining the terminal
  // (where the console draws) all the while.
  bool readUntil(const std::string &text, int milliseconds) {
    for (int waited = 0; seen.find(text) == std::string::npos; waited += 20) {
      if (waited > milliseconds)
        return false;
      pollfd fds[2] = {{output, POLLIN, 0}, {master, POLLIN, 0}};
      poll(fds, 2, 20);
      char buffer[4096];
      if (fds[0].revents & POLLIN) {
        const ssize_t got = read(output, buffer, sizeof buffer);
        if (got > 0)
          seen.append(buffer, static_cast<std::size_t>(got));
      }
      if (fds[1].revents & POLLIN) {
        const ssize_t ignored = read(master, buffer, sizeof buffer);
        (void)ignored;
      }
    }
    return true;
  }

  // True if the tool is still running and has printed nothing more for a
  // while.
  bool waiting() {
    const std::size_t size = seen.size();
    readUntil("\x01 never printed", 600);
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == 0 && seen.size() == size;
  }

  // Wine's console takes the terminal out of line mode when it starts
  // reading it; a key typed before would wait for the end of a line.
  bool press(const std::string &keys) {
    for (int waited = 0;; waited += 20) {
      termios settings;
      if (tcgetattr(master, &settings) != 0 || waited > 10'000)
        return false;
      if ((settings.c_lflag & ICANON) == 0)
        break;
      readUntil("\x01 never printed", 20);
    }
    return write(master, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
  }

  // The exit status once the tool has ended, -1 if it does not end in time.
  int exitStatus() {
    int status = 0;
    for (int waited = 0; waited < 10'000; waited += 10) {
      if (waitpid(pid, &status, WNOHANG) == pid)
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      readUntil("\x01 never printed", 10);
    }
    return -1;
  }
};

struct KeyWaitFixture {
  ScratchDir scratch;
  fs::path out = scratch.path / "o";
  std::string tool = shownPath(fs::absolute(toolCommand().tool));

  // An archive of the given names, all but the last present already.
  explicit KeyWaitFixture(const std::vector<std::string> &names) {
    std::vector<TestEntry> entries;
    for (const auto &name : names)
      entries.push_back({.name = name, .data = name});
    writeFile(scratch.path / "a.vbq", buildArchive(entries));
    for (std::size_t i = 0; i + 1 < names.size(); ++i)
      writeFile(out / names[i], "kept");
  }
  std::string exists(const char *name) const {
    return "File " + shownPath(out / name) + " alredy exists\r\n";
  }
  std::string written(const char *name) const { return shownPath(out / name) + "\r\n"; }
};

// cmd.exe starts zarnik.exe with standard input redirected to a file full of
// keys, which must not be read: the keys come from the console.
TEST(WindowsConsole, KeyWaitReadsTheConsoleAndAnExtendedKeyCountsTwice) {
  SKIP_UNLESS_WINDOWS_TOOL();
  const KeyWaitFixture fixture({"a", "b", "c", "d", "e"});
  writeFile(fixture.scratch.path / "keys.txt", "yyyy\r\nyyyy\r\n");
  ConsoleRun run({"cmd", "/c", fixture.tool + " /E a.vbq o < keys.txt"}, fixture.scratch.path);
  ASSERT_GT(run.pid, 0);

  ASSERT_TRUE(run.readUntil(fixture.exists("a"), 10'000)) << run.seen;
  EXPECT_TRUE(run.waiting()) << "no wait after a: " << run.seen;
  ASSERT_TRUE(run.press("x"));
  ASSERT_TRUE(run.readUntil(fixture.exists("b"), 5'000)) << run.seen;
  EXPECT_TRUE(run.waiting()) << "no wait after b: " << run.seen;
  // An arrow yields two codes: the second ends the wait for c at once.
  ASSERT_TRUE(run.press("\x1b[A"));
  ASSERT_TRUE(run.readUntil(fixture.exists("d"), 5'000)) << run.seen;
  EXPECT_TRUE(run.waiting()) << "no wait after d: " << run.seen;
  ASSERT_TRUE(run.press("z"));
  EXPECT_EQ(run.exitStatus(), 0);
  EXPECT_EQ(run.seen, fixture.exists("a") + fixture.exists("b") + fixture.exists("c") +
                          fixture.exists("d") + fixture.written("e"));
  EXPECT_EQ(readFile(fixture.out / "a"), "kept");
}

// Ctrl+C during the wait does not stop the tool. A console with processed
// input off hands it over as a key; Wine's console leaves the terminal's
// signal keys on and raises it as a signal instead, after which the wait goes
// on. Either way two more keys see the run to its end.
TEST(WindowsConsole, CtrlCDuringTheKeyWaitDoesNotStopTheTool) {
  SKIP_UNLESS_WINDOWS_TOOL();
  const KeyWaitFixture fixture({"a", "b", "c"});
  ConsoleRun run({toolCommand().tool, "/E", "a.vbq", "o"}, fixture.scratch.path);
  ASSERT_GT(run.pid, 0);
  ASSERT_TRUE(run.readUntil(fixture.exists("a"), 10'000)) << run.seen;
  ASSERT_TRUE(run.waiting()) << run.seen; // the key is pressed when the wait has begun
  ASSERT_TRUE(run.press("\x03"));
  int status = 0;
  EXPECT_TRUE(run.waiting() && waitpid(run.pid, &status, WNOHANG) == 0) << run.seen;
  ASSERT_TRUE(run.press("x"));
  ASSERT_TRUE(run.readUntil(fixture.exists("b"), 5'000)) << run.seen;
  // Only once "b" has been waited for: under Wine the x above ended the wait
  // for "a".
  if (run.waiting()) {
    ASSERT_TRUE(run.press("y"));
  }
  EXPECT_EQ(run.exitStatus(), 0);
  EXPECT_EQ(run.seen, fixture.exists("a") + fixture.exists("b") + fixture.written("c"));
}

} // namespace

namespace {

// Every rename of a pending file to its final name (SetFileInformationByHandle
// with FileRenameInfo, class 3) in Wine's relay log of a run: the handle's
// FlushFileBuffers must come after the handle's previous rename, if any, and
// before this one. Returns the first rename that breaks that, or "".
std::string renameWithoutFlush(const std::string &log, std::size_t &renames) {
  std::map<std::string, bool> flushed; // by handle, since its last rename
  std::istringstream in(log);
  const std::string flush = "Call KERNEL32.FlushFileBuffers(";
  const std::string info = "Call KERNEL32.SetFileInformationByHandle(";
  for (std::string line; std::getline(in, line);) {
    if (const auto at = line.find(flush); at != std::string::npos) {
      flushed[line.substr(at + flush.size(), 8)] = true;
    } else if (const auto at2 = line.find(info); at2 != std::string::npos) {
      const std::string handle = line.substr(at2 + info.size(), 8);
      if (line.compare(at2 + info.size() + 8, 10, ",00000003,") != 0)
        continue;
      ++renames;
      if (!flushed[handle])
        return line;
      flushed[handle] = false;
    }
  }
  return {};
}

} // namespace

// Wine can't cut the power, but it can say in which order the tool calls the
// system: each file's bytes are flushed before the file is moved to its
// name, on one thread and on many, for files written whole and in parts.
TEST(Windows, EachFileIsFlushedBeforeItGetsItsName) {
  SKIP_UNLESS_WINDOWS_TOOL();
  ScratchDir scratch;
  std::vector<TestEntry> entries;
  for (unsigned i = 0; i < 60; ++i)
    entries.push_back({.name = "d" + std::to_string(i % 3) + "\\f" + std::to_string(i),
                       .data = archive_check::pattern(i % 7 == 0 ? 300'000 : 100 + i, i)});
  const auto archive = scratch.path / "a.vbq";
  writeFile(archive, buildArchive(entries));
  for (const bool oneProcessor : {false, true}) {
    SCOPED_TRACE(oneProcessor ? "one processor" : "every processor");
    const auto out = scratch.path / (oneProcessor ? "one" : "all");
    const auto log = scratch.path / "relay.txt";
    testing_support::RunOptions options{.environment = {"WINEDEBUG=+relay"}, .errorFile = log};
    if (oneProcessor) {
      unsigned processors = 0;
      options.processor = testing_support::firstUsableProcessor(processors);
    }
    const auto result = runTool({"/E", shownPath(archive), shownPath(out)}, options);
    ASSERT_EQ(result.exitStatus, 0);
    std::size_t renames = 0;
    EXPECT_EQ(renameWithoutFlush(readFile(log), renames), "");
    EXPECT_EQ(renames, entries.size());
    for (const TestEntry &entry : entries)
      EXPECT_EQ(readFile(archive_check::nativePath(out, entry.name)), entry.data) << entry.name;
  }
}
