// Path rules: full-path resolution, the extract root, entry paths, the option.
#include "cli/command_line.h"
#include "operations/entry_paths.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

// Taken from the standard library, so the expected values below don't depend on the code under
// test.
std::string cwd() { return std::filesystem::current_path().string(); }

TEST(ResolveFullPath, ResolvesByTextAlone) {
  const std::string here = cwd();
  const std::string parent = std::filesystem::path(here).parent_path().string();
  struct Case {
    std::string argument, expected;
  };
  const Case cases[] = {
      {"", here},
      {".", here},
      {"out", here + "/out"},
      {"out/", here + "/out/"},
      {"./a/./b", here + "/a/b"},
      {"..", parent},
      {"/tmp//x///y", "/tmp/x/y"},
      {"/a/b/../c/..", "/a"},
      {"/a/b/../../../..", "/"},
      {"/", "/"},
      {"/no/such/../place", "/no/place"},
      {"/a\\b", "/a\\b"}, // a backslash is an ordinary byte of a Linux name
  };
  for (const Case &c : cases) {
    char out[kPathBufferSize];
    ASSERT_TRUE(platform::resolveFullPath(c.argument.c_str(), out)) << c.argument;
    EXPECT_EQ(std::string(out), c.expected) << "argument '" << c.argument << "'";
  }
}

// The limit is the tool's, on the resolved path.
TEST(ResolveFullPath, RefusesWhatDoesNotFit) {
  char out[kPathBufferSize];
  const std::string fits = "/" + std::string(kMaxPathLength - 2, 'a'); // 259 characters
  ASSERT_TRUE(resolvePathArgument(fits.c_str(), out));
  EXPECT_EQ(std::string(out), fits);
  const std::string tooLong = fits + "b";
  EXPECT_FALSE(resolvePathArgument(tooLong.c_str(), out));
  EXPECT_STREQ(out, "");
  // Long only before its ".." levels are resolved: the result is what counts.
  const std::string shrinks = "/" + std::string(300, 'a') + "/../b";
  ASSERT_TRUE(resolvePathArgument(shrinks.c_str(), out));
  EXPECT_STREQ(out, "/b");
}

TEST(ExtractRoot, EndsInExactlyOneSeparator) {
  char root[kPathBufferSize];
  ASSERT_TRUE(setUpExtractRoot("/tmp/out", root));
  EXPECT_STREQ(root, "/tmp/out/");
  ASSERT_TRUE(setUpExtractRoot("/tmp/out/", root));
  EXPECT_STREQ(root, "/tmp/out/");
  ASSERT_TRUE(setUpExtractRoot("/", root));
  EXPECT_STREQ(root, "/");
  ASSERT_TRUE(setUpExtractRoot("", root));
  EXPECT_EQ(std::string(root), cwd() + "/");

  // 258 characters leave room for the separator; 259 do not.
  const std::string longest = "/" + std::string(257, 'a');
  ASSERT_TRUE(setUpExtractRoot(longest.c_str(), root));
  EXPECT_EQ(std::string(root), longest + "/");
  EXPECT_FALSE(setUpExtractRoot((longest + "a").c_str(), root));
}

TEST(EntryPath, JoinsRootAndNameWithNativeSeparators) {
  char path[kPathBufferSize];
  ASSERT_EQ(formEntryPath("/r\\oot/", "a\\b\\x.dat", path), EntryPathResult::Ok);
  EXPECT_STREQ(path, "/r\\oot/a/b/x.dat"); // the root's own bytes stay as they are
}

// A name whose last level is empty or "." leads to a folder: its path is
// formed, for expand's folders and message, and names no file. Any other
// last level, dots and "." levels before it included, names a file.
TEST(EntryPath, ANameEndingInASeparatorNamesNoFile) {
  struct Case {
    const char *name;
    EntryPathResult result;
    const char *path;
  };
  const Case cases[] = {
      {"", EntryPathResult::NamesNoFile, "/r/"},
      {".", EntryPathResult::NamesNoFile, "/r/."},
      {"x\\", EntryPathResult::NamesNoFile, "/r/x/"},
      {"x/", EntryPathResult::NamesNoFile, "/r/x/"},
      {"y\\.", EntryPathResult::NamesNoFile, "/r/y/."},
      {"z\\\\", EntryPathResult::NamesNoFile, "/r/z//"},
      {"a\\.\\", EntryPathResult::NamesNoFile, "/r/a/./"},
      {"a\\.\\b", EntryPathResult::Ok, "/r/a/./b"},
      {"a\\...", EntryPathResult::Ok, "/r/a/..."},
      {"a\\.b", EntryPathResult::Ok, "/r/a/.b"},
      {"a\\b.", EntryPathResult::Ok, "/r/a/b."},
      {"x\\..", EntryPathResult::Unsafe, ""}, // unsafe first
  };
  for (const Case &c : cases) {
    char path[kPathBufferSize];
    EXPECT_EQ(formEntryPath("/r/", c.name, path), c.result) << c.name;
    EXPECT_STREQ(path, c.path) << c.name;
  }
}

TEST(EntryPath, SkipsEveryParentLevel) {
  struct Case {
    const char *name;
    EntryPathResult result;
  };
  const Case cases[] = {
      {"..", EntryPathResult::Unsafe},
      {"..\\x", EntryPathResult::Unsafe},
      {"a\\..\\..\\x", EntryPathResult::Unsafe},
      {"a/../../x", EntryPathResult::Unsafe},
      {"a\\b\\..", EntryPathResult::Unsafe},
      {"a/..\\x", EntryPathResult::Unsafe},
      {"\\..\\x", EntryPathResult::Unsafe},
      {"...", EntryPathResult::Ok},
      {"..x\\y..", EntryPathResult::Ok},
      {".\\x", EntryPathResult::Ok},
      {"\\abs\\x", EntryPathResult::Ok}, // stays below the root: /r//abs/x
  };
  for (const Case &c : cases) {
    char path[kPathBufferSize];
    EXPECT_EQ(formEntryPath("/r/", c.name, path), c.result) << c.name;
    if (c.result != EntryPathResult::Ok) {
      EXPECT_STREQ(path, "");
    }
  }
}

TEST(EntryPath, RefusesAPathThatDoesNotFit) {
  const std::string root = "/" + std::string(200, 'r') + "/"; // 202 characters
  char path[kPathBufferSize];
  const std::string fits(kMaxPathLength - 1 - root.size(), 'n'); // 259 in all
  EXPECT_EQ(formEntryPath(root.c_str(), fits, path), EntryPathResult::Ok);
  EXPECT_EQ(std::string(path).size(), kMaxPathLength - 1);
  EXPECT_EQ(formEntryPath(root.c_str(), fits + "n", path), EntryPathResult::TooLong);
  EXPECT_STREQ(path, "");
}

TEST(Option, OnlyAWholeSlashEOrSlashPInEitherCase) {
  struct Case {
    std::string option;
    ToolMode mode;
  };
  const Case cases[] = {{"/E", ToolMode::Expand}, {"/e", ToolMode::Expand},
                        {"/P", ToolMode::Group},  {"/p", ToolMode::Group},
                        {"/EX", ToolMode::None},  {"-e", ToolMode::None},
                        {"/", ToolMode::None},    {"", ToolMode::None},
                        {"/E ", ToolMode::None},  {"\\E", ToolMode::None}};
  // Each case is copied because upper-casing works in place and the table is const.
  for (Case c : cases) {
    // toolMode is asked after upper-casing, which is how "/e" comes to select Expand. For the
    // empty option, data() points straight at the terminator.
    upperCaseAscii(c.option.data());
    EXPECT_EQ(toolMode(c.option.c_str()), c.mode) << c.option;
  }
}

// The backquote sits just before 'a' and the brace just after 'z' in ASCII, so a range one too
// wide at either end would turn them into '@' and '['. The two high bytes must also pass through
// unchanged.
TEST(Option, UpperCasingTouchesOnlyAToZ) {
  std::string text = "az/AZ\xe4\xfc{`";
  upperCaseAscii(text.data());
  EXPECT_EQ(text, "AZ/AZ\xe4\xfc{`");
}

} // namespace

// A control byte, 0x7F included, becomes four characters: a backslash, 'x' and two upper-case hex
// digits. Newline, for example, turns into \x0A.
TEST(ShownText, EscapesControlBytesOnly) {
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"line\nbreak", "line\\x0Abreak"},
      {std::string("\x1b[2J\x01\x1f\x7f", 7), "\\x1B[2J\\x01\\x1F\\x7F"},
      {"caf\xc3\xa9 \x80\xff", "caf\xc3\xa9 \x80\xff"}, // high bytes are text of the code page
      {"", ""},
  };
  for (const auto &c : cases) {
    char out[kShownTextLength];
    EXPECT_EQ(shownText(c.text, out), c.shown);
  }
  // The longest text a path can be still fits whole once escaped.
  const std::string controls(kMaxPathLength - 1, '\x07');
  char out[kShownTextLength];
  // The worst case is 259 control bytes at four characters each, 1036 in all, so kShownTextLength
  // has to grow along with kMaxPathLength.
  EXPECT_EQ(std::string(shownText(controls, out)).size(), 4 * controls.size());
}
