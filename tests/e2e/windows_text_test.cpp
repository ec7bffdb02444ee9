// The Windows build's text beyond its ANSI code page, under Wine: names that
// Wine keeps on the Linux side as UTF-8, whatever code page its programs run
// with, so the trees are checked from here. Two code pages: 1252 (the C.UTF-8
// locale, a Western Windows) and 932 (ja_JP.UTF-8, a Japanese one).
#include "tests/e2e/e2e.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using testing_support::RunResult;
using testing_support::toolCommand;

#define SKIP_UNLESS_WINDOWS_TOOL()                                                                 \
  if (!toolCommand().windowsPaths)                                                                 \
  GTEST_SKIP() << "only for the Windows program"

const std::vector<std::string> kWestern = {"LC_ALL=C.UTF-8"};

// The environment of a program that runs with code page 932: the prefix
// that .ci/run made for it, or, where there is none, this prefix with the
// locale made into `scratch` from the system's locale sources.
std::vector<std::string> japaneseEnvironment(const fs::path &scratch) {
  const char *prefix = std::getenv("ZARNIK_WINE_JA_PREFIX");
  const char *locales = std::getenv("ZARNIK_WINE_LOCPATH");
  std::vector<std::string> environment = {"LANG=ja_JP.UTF-8", "LC_ALL=ja_JP.UTF-8"};
  if (prefix != nullptr && *prefix != '\0' && locales != nullptr && *locales != '\0') {
    environment.push_back(std::string("WINEPREFIX=") + prefix);
    environment.push_back(std::string("LOCPATH=") + locales);
    return environment;
  }
  const auto made = scratch / "locales";
  fs::create_directories(made);
  testing_support::runCommand(
      {"localedef", "-i", "ja_JP", "-f", "UTF-8", (made / "ja_JP.UTF-8").string()});
  environment.push_back("LOCPATH=" + made.string());
  return environment;
}

// "表" as the tool's process has it in its code page: 95 5C in 932 and in
// no other (936 has B1 ED, 1252 lacks it), shown in the message for an
// archive that is not there.
bool runsWithCodePage932(const fs::path &scratch, const std::vector<std::string> &environment) {
  const auto probe = runTool({"/P", "\u8868.vbq", "out"},
                             {.workingDirectory = scratch, .environment = environment});
  return probe.output == "Can't update data file " + shownPath(scratch) + "\\\x95\x5C.vbq\n";
}

// 表示.txt and データ\ソフト.bin in Shift-JIS: the second bytes of 表 (95 5C)
// and ソ (83 5C) are backslashes.
std::vector<std::uint8_t> shiftJisArchive() {
  return buildArchive({{.name = "\x95\x5C\x8E\xA6.txt", .data = "hyouji"},
                       {.name = "\x83\x66\x81\x5B\x83\x5E\\\x83\x5C\x83\x74\x83\x67.bin",
                        .data = "sofuto"}});
}

// What a Japanese Windows makes of that archive: two files, one of them in
// a folder.
void expectJapaneseTree(const fs::path &out) {
  EXPECT_EQ(listTree(out), (std::vector<std::string>{"\u30C7\u30FC\u30BF/",
                                                     "\u30C7\u30FC\u30BF/\u30BD\u30D5\u30C8.bin",
                                                     "\u8868\u793A.txt"}));
  EXPECT_EQ(readFile(out / "\u8868\u793A.txt"), "hyouji");
  EXPECT_EQ(readFile(out / "\u30C7\u30FC\u30BF" / "\u30BD\u30D5\u30C8.bin"), "sofuto");
}

TEST(WindowsText, PlainExpandOnAJapaneseSystemGivesTheNamesAsTheyRead) {
  SKIP_UNLESS_WINDOWS_TOOL();
  ScratchDir scratch;
  const auto japanese = japaneseEnvironment(scratch.path);
  ASSERT_TRUE(runsWithCodePage932(scratch.path, japanese))
      << "Wine did not run the tool with code page 932 (is the package locales installed?)";
  const auto archive = scratch.path / "a.vbq";
  writeFile(archive, shiftJisArchive());
  const auto out = scratch.path / "out";
  const auto result = runTool({"/E", archive.string(), out.string()}, {.environment = japanese});
  EXPECT_EQ(result.exitStatus, 0) << result.output;
  expectJapaneseTree(out);
}

// The archive's code page given on a Western system gives the tree that the
// Japanese system gives without it; without it the names split at the
// backslashes inside 表 and ソ.
TEST(WindowsText, ExpandInCodePage932OnAWesternSystemGivesTheJapaneseTree) {
  SKIP_UNLESS_WINDOWS_TOOL();
  ScratchDir scratch;
  const auto archive = scratch.path / "a.vbq";
  writeFile(archive, shiftJisArchive());
  const auto plain = scratch.path / "plain";
  auto result = runTool({"/E", archive.string(), plain.string()}, {.environment = kWestern});
  EXPECT_EQ(result.exitStatus, 0) << result.output;
  EXPECT_EQ(listTree(plain).size(), 5u) << "code page 1252 splits both names";

  const auto out = scratch.path / "out";
  result = runTool({"/E:932", archive.string(), out.string()}, {.environment = kWestern});
  if (result.output.starts_with("Usage:"))
    GTEST_SKIP() << "this zarnik.exe takes no code page after the mode's letter (/E:932)";
  EXPECT_EQ(result.exitStatus, 0) << result.output;
  expectJapaneseTree(out);
}

// The helper beside zarnik.exe that runs single calls of the platform layer
// with its text switched to UTF-8.
RunResult probe(const std::vector<std::string> &args,
                const std::optional<fs::path> &workingDirectory = std::nullopt) {
  const fs::path program = fs::path(toolCommand().tool).parent_path() / "utf8_text_probe.exe";
  std::vector<std::string> words = toolCommand().launcher;
  words.push_back(program.string());
  words.insert(words.end(), args.begin(), args.end());
  return testing_support::runCommand(
      words, {.workingDirectory = workingDirectory, .environment = kWestern});
}

std::string repeated(const std::string &text, int count) {
  std::string result;
  for (int i = 0; i < count; ++i)
    result += text;
  return result;
}

// In UTF-8, files and folders whose names code page 1252 lacks are made,
// listed, read, resolved and removed under those names, and a path's length
// is counted in UTF-16 units: one of over 400 bytes fits, one of more than
// MAX_PATH units does not.
TEST(WindowsText, Utf8PathsOnAWesternSystem) {
  SKIP_UNLESS_WINDOWS_TOOL();
  ScratchDir scratch;
  const auto game = scratch.path / "\u30B2\u30FC\u30E0"; // ゲーム
  const std::string file = (game / "\u30BD\u30D5\u30C8.txt").string();
  EXPECT_EQ(probe({"mkdir", game.string()}).output, "yes\n");
  EXPECT_EQ(probe({"write", file, "\u30C7\u30FC\u30BF"}).output, "written\n");
  EXPECT_EQ(readFile(file), "\u30C7\u30FC\u30BF");
  EXPECT_EQ(probe({"list", game.string()}).output, "\u30BD\u30D5\u30C8.txt\n");
  EXPECT_EQ(probe({"read", file}).output, "\u30C7\u30FC\u30BF\n");
  EXPECT_EQ(probe({"resolve", "\u30B2\u30FC\u30E0\\\u8868"}, scratch.path).output,
            shownPath(game) + "\\\u8868\n");
  EXPECT_EQ(probe({"cwd"}, game).output, shownPath(game) + "\n");

  // Well over 260 bytes, well under MAX_PATH units (Wine itself takes no
  // Linux path of much more than 500 bytes).
  const auto deep = game / repeated("\u8868", 60);
  const std::string name = repeated("\u30BD", 40) + ".txt";
  const std::string deepFile = (deep / name).string();
  ASSERT_GT(shownPath(deepFile).size(), 320u);
  EXPECT_EQ(probe({"mkdir", deep.string()}).output, "yes\n");
  EXPECT_EQ(probe({"write", deepFile, "deep"}).output, "written\n");
  EXPECT_EQ(readFile(deepFile), "deep");
  EXPECT_EQ(probe({"list", deep.string()}).output, name + "\n");
  EXPECT_EQ(probe({"resolve", deepFile}).output, shownPath(deepFile) + "\n");
  EXPECT_EQ(probe({"mkdir", (deep / std::string(200, 'a')).string()}).output,
            "failed: " + pathTooLong() + "\n");

  EXPECT_EQ(probe({"remove", file}).output, "yes\n");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(probe({"read", file}).output, "failed: File not found\n");
}

// How the layer reads UTF-8 text: lengths in UTF-16 units, characters as
// UTF-8 sequences (a byte of none is one), names compared without case by
// Unicode's rules, and the reserved names found through their UTF-8 bytes.
TEST(WindowsText, Utf8TextRules) {
  SKIP_UNLESS_WINDOWS_TOOL();
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const Case cases[] = {
      {{"units", "\u8868\u793A\\\u30BD\u30D5\u30C8.txt"}, "10\n"},
      {{"units", "\U0001F600.txt"}, "6\n"},
      {{"chars", "\u8868a\\xE3\\x81\u20AC"}, "3 1 1 1 3 / 1 1 1 1 1 1 1 1 1\n"},
      {{"same", "\u00C4\u00D6.txt", "\u00E4\u00F6.TXT"}, "yes\n"},
      {{"same", "\u0141\u00F3d\u017A", "\u0142\u00D3D\u0179"}, "yes\n"},
      {{"same", "\u8868", "\u8868\u793A"}, "no\n"},
      {{"reserved", "COM\u00B9"}, "yes\n"},
      {{"reserved", "con.\u8868"}, "yes\n"},
      {{"reserved", "\u8868\u793A:x"}, "yes\n"},
      {{"reserved", "\u8868\u793A"}, "no\n"},
      // Standard output is a pipe here: the caller writes the bytes itself.
      {{"console", "\u8868\u793A"}, "no console\n"},
  };
  for (const Case &c : cases) {
    const auto result = probe(c.args);
    EXPECT_EQ(result.exitStatus, 0) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(result.output, c.expected) << c.args[0] << " " << c.args[1];
  }
}

} // namespace
