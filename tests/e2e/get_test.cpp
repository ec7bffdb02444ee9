// Get mode: one entry's bytes on standard output, byte for byte and nothing
// else there, whatever the entry holds and however the NAME spells its
// levels; every message on standard error and a failed run; a reader that
// stops early ends the run as it ends cat, and leaves no lock behind.
#include "tests/e2e/e2e.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using testing_support::endsWithin;
using testing_support::readLe32;
using testing_support::RunResult;
using testing_support::toolCommand;

std::size_t field(std::size_t entry, std::size_t offset) { return 64 + 128 * entry + offset; }

// A run of /G with its standard error kept apart from its standard output.
struct GetRun {
  RunResult result;
  std::string errors; // with a Windows program's CR LF line ends as LF
};

GetRun runGet(const fs::path &archive, const std::string &name,
              testing_support::RunOptions options = {}) {
  ScratchDir errorFolder;
  options.errorFile = errorFolder.path / "stderr";
  GetRun run{runTool({"/G", archive.string(), name}, options), readFile(*options.errorFile)};
  std::string lines;
  for (std::size_t i = 0; i < run.errors.size(); ++i)
    if (!(run.errors[i] == '\r' && i + 1 < run.errors.size() && run.errors[i + 1] == '\n'))
      lines.push_back(run.errors[i]);
  run.errors = lines;
  return run;
}

// Bytes that a text mode output would change: line ends, the end-of-file
// mark 0x1A, a NUL, and every other byte value once.
std::string awkwardBytes() {
  std::string bytes = "\n\r\n\r\x1a\n\x1a\x1a\r\r\n\n";
  bytes.push_back('\0');
  for (int value = 0; value < 256; ++value)
    bytes.push_back(static_cast<char>(value));
  return bytes + "\r\n";
}

TEST(Get, WritesTheNamedEntryByteForByteAndNothingElse) {
  ScratchDir scratch;
  const fs::path archive = scratch.path / "a.vbq";
  const std::string big(3 * 512 * 1024 + 7, 'x'); // more than one piece
  std::string bigData = big;
  for (std::size_t i = 0; i < bigData.size(); i += 4099)
    bigData[i] = static_cast<char>(i / 4099);
  const std::vector<TestEntry> entries = {
      {.name = "ui\\menu.xml", .data = "<menu>\r\n  <item/>\n</menu>\x1a"},
      {.name = "ui\\shared.bin", .data = ""}, // points into menu.xml below
      {.name = "empty.dat", .data = ""},
      {.name = "bin\\awkward.bin", .data = awkwardBytes()},
      {.name = "big\\one.pak", .data = bigData},
      {.name = "twice", .data = "first"},
      {.name = "twice", .data = "second"},
      {.name = "a*b?", .data = "literal"},
      {.name = "axb", .data = "no wildcards"},
  };
  auto image = buildArchive(entries);
  const std::uint32_t menuAt = readLe32(image, field(0, 104));
  // Entry 1 shares bytes 8 to 19 of entry 0.
  for (std::size_t i = 0; i < 4; ++i) {
    image[field(1, 104) + i] = static_cast<std::uint8_t>((menuAt + 8) >> (8 * i));
    image[field(1, 108) + i] = static_cast<std::uint8_t>(12u >> (8 * i));
    image[field(1, 120) + i] = static_cast<std::uint8_t>(12u >> (8 * i));
  }
  writeFile(archive, image);

  struct Case {
    std::string name;
    std::string bytes;
  };
  const Case cases[] = {
      {"ui\\menu.xml", entries[0].data},
      {"ui/menu.xml", entries[0].data},
      {".\\ui//./menu.xml", entries[0].data},
      {"/ui\\\\menu.xml/", entries[0].data},
      {"ui\\shared.bin", entries[0].data.substr(8, 12)},
      {"empty.dat", ""},
      {"bin/awkward.bin", entries[3].data},
      {"big\\one.pak", bigData},
      {"twice", "first"},
      {"a*b?", "literal"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const GetRun run = runGet(archive, c.name);
    EXPECT_EQ(run.result.exitStatus, 0);
    EXPECT_TRUE(run.result.rawOutput == c.bytes)
        << run.result.rawOutput.size() << " bytes, not " << c.bytes.size();
    EXPECT_EQ(run.errors, "");
  }
  // The same bytes as expand writes.
  const fs::path out = scratch.path / "out";
  ASSERT_EQ(runTool({"/E", archive.string(), out.string()}).exitStatus, 0);
  EXPECT_TRUE(runGet(archive, "big/one.pak").result.rawOutput == readFile(out / "big" / "one.pak"));
}

// Every message goes to standard error, standard output stays empty and the
// run fails; the usage text alone stays on standard output.
TEST(Get, MessagesGoToStandardErrorAndFailTheRun) {
  ScratchDir scratch;
  const fs::path archive = scratch.path / "a.vbq";
  writeFile(archive, buildArchive({
                         {.name = "ui\\menu.xml", .data = "menu"},
                         {.name = "past", .data = "xyz", .dataOffset = 0xFFFF'0000u},
                         {.name = "past", .data = "later"},
                         {.name = "", .data = "b", .unterminatedName = 'n'},
                         {.name = "sizes", .data = "abc", .secondSize = 4},
                         {.name = "..\\evil", .data = "evil"},
                         {.name = "ctl\x02", .data = "ctl"},
                     }));
  const fs::path shortArchive = scratch.path / "short.vbq";
  writeFile(shortArchive, buildArchive({{.name = "f", .data = "f"}}, {.entryCount = 100'000}));
  const fs::path missing = scratch.path / "missing.vbq";

  struct Case {
    fs::path archive;
    std::string name;
    std::string errors;
    std::string output = "";
  };
  const Case cases[] = {
      {archive, "ui\\nothing", "No entry matches ui\\nothing\n"},
      // A folder is no entry, and a NAME has no wildcards.
      {archive, "ui", "No entry matches ui\n"},
      {archive, "ui\\*", "No entry matches ui\\*\n"},
      {archive, "ui\\menu.xm?", "No entry matches ui\\menu.xm?\n"},
      // A NAME with no level left names nothing.
      {archive, ".\\/", "No entry matches .\\/\n"},
      // The first entry of the name is the one; its bytes lie past the end.
      {archive, "past", "Data of past lies past the end of dir file\n"},
      // A name field without a NUL names no entry.
      {archive, std::string(104, 'n'), "No entry matches " + std::string(104, 'n') + "\n"},
      // Control bytes in a message are shown escaped.
      {archive,
       "a\x01"
       "b",
       "No entry matches a\\x01b\n"},
      // Sizes that differ: the bytes expand would write, with its warning.
      {archive, "sizes", "Warning!\n Different sizes!!!\n", "abc"},
      // A name every mode refuses to write under is refused here too.
      {archive, "../evil",
       "Unsafe path .." + std::string(1, testing_support::toolSeparator()) + "evil skipped\n"},
      {archive, "ctl\x02", "Unsafe path ctl\\x02 skipped\n"},
      {missing, "f", "Can't open dir file " + shownPath(missing) + "\n"},
      {shortArchive, "f", "Dir file " + shownPath(shortArchive) + " is too short\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const GetRun run = runGet(c.archive, c.name);
    EXPECT_EQ(run.result.exitStatus, 255);
    EXPECT_EQ(run.errors, c.errors);
    EXPECT_EQ(run.result.rawOutput, c.output);
  }

  // A path that can't be resolved: too long for the tool.
  const std::string tooLong = (scratch.path / std::string(300, 'p')).string();
  const GetRun run = runGet(tooLong, "f");
  EXPECT_EQ(run.result.exitStatus, 255);
  EXPECT_EQ(run.errors, "Can't resolve path " + tooLong + ": " + pathTooLong() + "\n");
  EXPECT_EQ(run.result.rawOutput, "");

  // Wrong arguments: the usage text, on standard output as for every mode.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"/G", archive.string()},
        std::vector<std::string>{"/G", archive.string(), "ui\\menu.xml", "more"}}) {
    const auto result = runTool(args);
    EXPECT_EQ(result.exitStatus, 255);
    EXPECT_EQ(result.output, kUsage);
  }
}

// On Windows names compare without case, by the code page's rules (1252
// here: E4 is the small a with diaeresis, C4 its capital); on Linux exactly.
TEST(Get, LettersCompareWithoutCaseOnWindowsOnly) {
  ScratchDir scratch;
  const fs::path archive = scratch.path / "a.vbq";
  writeFile(archive, buildArchive({{.name = "UI\\Menu.XML", .data = "menu"},
                                   {.name = "\xC4rger.txt", .data = "umlaut"}}));
  const bool windows = toolCommand().windowsPaths;
  const testing_support::RunOptions codePage1252 = {.environment = {"LC_ALL=C.UTF-8"}};
  struct Case {
    std::string name;
    std::string bytes;
    bool windowsOnly;
  };
  const Case cases[] = {
      {"UI\\Menu.XML", "menu", false},
      {"ui\\menu.xml", "menu", true},
      {"uI/MENU.xml", "menu", true},
      {windows ? "\u00E4RGER.TXT" : "\xE4RGER.TXT", "umlaut", true},
      {windows ? "\u00C4rger.txt" : "\xC4rger.txt", "umlaut", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const GetRun run = runGet(archive, c.name, codePage1252);
    const bool matches = windows || !c.windowsOnly;
    EXPECT_EQ(run.result.exitStatus, matches ? 0 : 255);
    EXPECT_EQ(run.result.rawOutput, matches ? c.bytes : "");
    EXPECT_EQ(run.errors, matches ? "" : "No entry matches " + c.name + "\n");
  }
  // A NAME with a character the code page lacks names no entry: no entry's
  // name can hold it, and the '?' in its place is no wildcard.
  if (windows) {
    writeFile(archive, buildArchive({{.name = "?odz", .data = "question"}}));
    const GetRun run = runGet(archive, "\u0141odz", codePage1252);
    EXPECT_EQ(run.result.exitStatus, 255);
    EXPECT_EQ(run.errors, "No entry matches ?odz: No Unicode translation\n");
    EXPECT_EQ(run.result.rawOutput, "");
  }
}

// A reader that goes away: the Linux tool ends by SIGPIPE, as cat does, the
// Windows tool with -1; neither says anything, and the archive's lock goes
// with the run.
TEST(Get, AReaderThatStopsEndsTheRunQuietlyAndLeavesNoLock) {
  ScratchDir scratch;
  const fs::path archive = scratch.path / "a.vbq";
  const fs::path tree = scratch.path / "tree";
  const std::string big(8u << 20, 'b'); // far more than a pipe holds
  writeFile(archive, buildArchive({{.name = "big", .data = big}}));
  writeFile(tree / "big", big);
  const fs::path errors = scratch.path / "stderr";

  testing_support::StartedTool tool =
      testing_support::startTool({"/G", archive.string(), "big"}, {.errorFile = errors});
  close(tool.output);
  tool.output = -1;
  ASSERT_TRUE(endsWithin(tool, 30'000));
  const RunResult result = testing_support::finishTool(tool);
  if (toolCommand().windowsPaths) {
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitStatus, 255);
  } else {
    EXPECT_EQ(result.signal, SIGPIPE);
  }
  EXPECT_EQ(readFile(errors), "");

  // The head of a pipe gets the entry's first bytes.
  std::vector<std::string> words = {"sh", "-c", "\"$@\" 2>/dev/null | head -c 10", "sh"};
  words.insert(words.end(), toolCommand().launcher.begin(), toolCommand().launcher.end());
  words.insert(words.end(), {toolCommand().tool, "/G", archive.string(), "big"});
  const auto head = testing_support::runCommand(words);
  EXPECT_EQ(head.exitStatus, 0);
  EXPECT_EQ(head.rawOutput, big.substr(0, 10));

  // An update right behind finds the lock free.
  testing_support::StartedTool update =
      testing_support::startTool({"/U", archive.string(), tree.string()}, {.errorFile = errors});
  const bool ended = endsWithin(update, 30'000);
  if (!ended)
    kill(update.pid, SIGKILL);
  const RunResult updated = testing_support::finishTool(update);
  EXPECT_TRUE(ended) << "the update waited for a lock";
  EXPECT_EQ(updated.exitStatus, 0);
  EXPECT_EQ(readFile(errors), "");
}

} // namespace

// With the Japanese code page (932) a character may take two bytes, and the
// second may be a backslash ("ソ" is 83 5C) or an ASCII letter ("ア" is
// 83 41, "ヂ" 83 61: they differ as 'A' and 'a' do in their second byte).
// Names are split and their letters compared by whole characters.
TEST(Get, DoubleByteCharactersAreWholeCharacters) {
  if (!toolCommand().windowsPaths)
    GTEST_SKIP() << "only for the Windows program";
  ScratchDir scratch;
  // Wine takes its code page from LC_ALL; the locale is made here from the
  // system's locale sources (Debian's package locales).
  const fs::path locales = scratch.path / "locales";
  fs::create_directories(locales);
  const auto made = testing_support::runCommand(
      {"localedef", "-i", "ja_JP", "-f", "UTF-8", (locales / "ja_JP.UTF-8").string()});
  ASSERT_TRUE(fs::is_directory(locales / "ja_JP.UTF-8"))
      << "localedef could not make ja_JP.UTF-8: " << made.output;
  const testing_support::RunOptions japanese = {
      .environment = {"LOCPATH=" + locales.string(), "LC_ALL=ja_JP.UTF-8"}};
  const fs::path archive = scratch.path / "a.vbq";
  writeFile(archive, buildArchive({{.name = "\x83\x61", .data = "dji"},
                                   {.name = "\x83\x41", .data = "a"},
                                   {.name = "\x83\x5Cx", .data = "sox"},
                                   {.name = "\x83\x5C\\x", .data = "so x"}}));
  struct Case {
    std::string name;
    std::string bytes; // empty: no entry matches
  };
  const Case cases[] = {
      {"\u30A2", "a"},           // not ヂ, the entry before it
      {"\u30C2", "dji"},         // ヂ itself
      {"\u30BDx", "sox"},        // one level
      {"\u30BD\\x", "so x"},     // the level ends behind ソ, not inside it
      {"\u30BD/.\\x\\", "so x"}, // with other separators and levels
      {"\u30BD", ""},            // a folder is no entry
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const GetRun run = runGet(archive, c.name, japanese);
    EXPECT_EQ(run.result.exitStatus, c.bytes.empty() ? 255 : 0);
    EXPECT_EQ(run.result.rawOutput, c.bytes);
    if (!c.bytes.empty())
      EXPECT_EQ(run.errors, "");
    else
      EXPECT_TRUE(run.errors.starts_with("No entry matches ")) << run.errors;
  }
}

// Standard output a file, one open for appending, a pipe whose reader went
// away with SIGPIPE ignored, a terminal: where the kernel sends the bytes
// and where the tool writes them itself, they are the entry's, and a failed
// write is cat's "Broken pipe".
TEST(Get, EveryKindOfStandardOutputGetsTheEntryOrSaysWhyNot) {
  ScratchDir scratch;
  const fs::path archive = scratch.path / "a.vbq";
  std::string big(3u << 20, 'g'); // more than a pipe or a terminal holds
  for (std::size_t i = 0; i < big.size(); i += 997)
    big[i] = static_cast<char>(i % 251);
  writeFile(archive, buildArchive({{.name = "small", .data = awkwardBytes()},
                                   {.name = "big", .data = big}}));
  const auto shell = [&](const std::string &script, const std::string &name) {
    std::vector<std::string> words = {"sh", "-c", script, "sh"};
    words.insert(words.end(), toolCommand().launcher.begin(), toolCommand().launcher.end());
    words.insert(words.end(), {toolCommand().tool, "/G", archive.string(), name});
    return testing_support::runCommand(words);
  };

  // Linux sends nothing to a file open for appending: the tool writes it.
  const fs::path file = scratch.path / "out.bin";
  for (const std::string name : {"small", "big"}) {
    SCOPED_TRACE(name);
    const std::string bytes = name == "big" ? big : awkwardBytes();
    EXPECT_EQ(shell("\"$@\" >" + file.string(), name).exitStatus, 0);
    EXPECT_TRUE(readFile(file) == bytes);
    EXPECT_EQ(shell("\"$@\" >>" + file.string(), name).exitStatus, 0);
    EXPECT_TRUE(readFile(file) == bytes + bytes);
  }

  const fs::path errors = scratch.path / "stderr";
  const auto gone = shell("trap '' PIPE; \"$@\" 2>" + errors.string() + " | true", "big");
  EXPECT_EQ(gone.exitStatus, 0); // the pipeline's status is true's
  if (toolCommand().windowsPaths) {
    EXPECT_EQ(readFile(errors), ""); // a reader gone is no error there
    return;
  }
  EXPECT_EQ(readFile(errors), "Can't write to standard output: Broken pipe\n");

  // A terminal in raw mode passes every byte as it is.
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios raw{};
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  const pid_t pid = fork();
  if (pid == 0) {
    testing_support::restoreDefaultSignals();
    dup2(slave, STDOUT_FILENO);
    close(master);
    close(slave);
    execl(toolCommand().tool.c_str(), toolCommand().tool.c_str(), "/G", archive.c_str(), "big",
          static_cast<char *>(nullptr));
    _exit(127);
  }
  close(slave);
  std::string seen;
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 30'000) <= 0)
      break;
    char buffer[65536];
    const ssize_t got = read(master, buffer, sizeof buffer);
    if (got <= 0)
      break; // EIO once the tool has closed the terminal
    seen.append(buffer, static_cast<std::size_t>(got));
  }
  close(master);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(seen == big) << seen.size() << " bytes, not " << big.size();
}
