// The key wait after "alredy exists", on a real (pseudo) terminal.
#include "tests/e2e/e2e.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <set>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Reads from fd until `text` has arrived in total or the time is up.
bool readUntil(int fd, std::string &seen, const std::string &text, int milliseconds) {
  while (seen.find(text) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, milliseconds) <= 0)
      return false;
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0)
      return false;
    seen.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

bool exitedWithin(pid_t pid, int milliseconds, int &status) {
  for (int waited = 0; waited < milliseconds; waited += 10) {
    if (waitpid(pid, &status, WNOHANG) == pid)
      return true;
    usleep(10'000);
  }
  return false;
}

// The tool started as from a shell in a terminal: the pty is its controlling
// terminal, standard input is not the terminal (keys must come from the
// terminal itself), and standard output goes to a pipe, so it is
// block-buffered.
struct TerminalRun {
  int master = -1;
  int slave = -1;
  int output = -1;
  pid_t pid = -1;
  std::string seen;

  explicit TerminalRun(const std::vector<std::string> &args) {
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
      return;
    int ends[2];
    if (pipe(ends) != 0)
      return;
    std::vector<std::string> words = {testing_support::toolCommand().tool};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &word : words)
      argv.push_back(word.data());
    argv.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      testing_support::restoreDefaultSignals();
      setsid();
      ioctl(slave, TIOCSCTTY, 0);
      const int null = open("/dev/null", O_RDONLY);
      dup2(null, STDIN_FILENO);
      dup2(ends[1], STDOUT_FILENO);
      close(master);
      close(ends[0]);
      // SIGQUIT would leave a core file behind.
      const rlimit noCore{0, 0};
      setrlimit(RLIMIT_CORE, &noCore);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(ends[1]);
    output = ends[0];
  }

  ~TerminalRun() {
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    for (int fd : {master, slave, output})
      if (fd != -1)
        close(fd);
  }

  bool waitFor(const std::string &text, int milliseconds = 5000) {
    return readUntil(output, seen, text, milliseconds);
  }
  bool type(const std::string &keys) const {
    return write(master, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
  }
  // Reads standard output until the tool closes it (it ends), then waits for
  // the tool. False if that takes longer than the time given.
  bool finish(int milliseconds, int &status) {
    for (;;) {
      pollfd p{output, POLLIN, 0};
      if (poll(&p, 1, milliseconds) <= 0)
        return false;
      char buffer[65536];
      const ssize_t got = read(output, buffer, sizeof buffer);
      if (got <= 0)
        break;
      seen.append(buffer, static_cast<std::size_t>(got));
    }
    return exitedWithin(pid, milliseconds, status);
  }
  termios settings() const {
    termios now{};
    tcgetattr(slave, &now);
    return now;
  }
};

std::string existsLine(const fs::path &path) {
  return "File " + path.string() + " alredy exists\n";
}

bool terminalIsCooked(const termios &settings) {
  return (settings.c_lflag & ECHO) && (settings.c_lflag & ICANON) && (settings.c_lflag & ISIG);
}

#define REQUIRE_POSIX_TERMINAL()                                                                   \
  if (testing_support::toolCommand().windowsPaths)                                                 \
  GTEST_SKIP() << "the Windows console is not a POSIX terminal"

TEST(Console, WaitsForOneKeyPerExistingFileOnTheTerminal) {
  REQUIRE_POSIX_TERMINAL();
  ScratchDir scratch;
  const auto archive = scratch.path / "a.vbq";
  // Behind the files in the way, many more entries in the same folder: the
  // folder held files before the run, so each entry's existence test comes
  // in its turn, and no later file is written while the tool waits.
  std::vector<TestEntry> entries = {{.name = "a", .data = "a"},
                                    {.name = "b", .data = "b"},
                                    {.name = "c", .data = "c"},
                                    {.name = "d", .data = "d"}};
  for (int i = 0; i < 300; ++i)
    entries.push_back({.name = "z" + std::to_string(i), .data = "later"});
  writeFile(archive, buildArchive(entries));
  const auto out = scratch.path / "o";
  writeFile(out / "a", "A");
  writeFile(out / "b", "B");
  writeFile(out / "c", "C");
  auto laterFiles = [&out] {
    int count = 0;
    for (const auto &item : fs::directory_iterator(out))
      count += item.path().filename().string().starts_with("z") ? 1 : 0;
    return count;
  };

  TerminalRun run({"/E", archive.string(), out.string()});
  ASSERT_GT(run.pid, 0);
  int status = 0;

  // Ctrl+C is a key like any other and does not stop the tool; an arrow key
  // sends three bytes and is one press; then a plain key.
  const char *keys[] = {"\x03", "\x1b[A", "x"};
  const char *names[] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i) {
    const std::string message = existsLine(out / names[i]);
    ASSERT_TRUE(run.waitFor(message)) << "seen: " << run.seen;
    EXPECT_FALSE(exitedWithin(run.pid, 300, status)) << "did not wait after " << names[i];
    // Nothing behind the message before the key, neither a line nor a file.
    EXPECT_TRUE(run.seen.ends_with(message)) << run.seen;
    EXPECT_EQ(laterFiles(), 0) << "during the wait after " << names[i];
    ASSERT_TRUE(run.type(keys[i]));
  }
  ASSERT_TRUE(exitedWithin(run.pid, 5000, status)) << "seen: " << run.seen;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string last = (out / "z299").string() + "\n";
  run.waitFor(last, 2000);
  EXPECT_NE(
      run.seen.find("alredy exists\n" + (out / "d").string() + "\n" + (out / "z0").string() + "\n"),
      std::string::npos)
      << run.seen;
  EXPECT_TRUE(run.seen.ends_with(last)) << run.seen;
  EXPECT_EQ(laterFiles(), 300);
  EXPECT_EQ(readFile(out / "a"), "A");

  // The terminal's settings are back as they were.
  EXPECT_TRUE(terminalIsCooked(run.settings()));
}

TEST(Console, KeysTypedAheadEachEndOneWait) {
  REQUIRE_POSIX_TERMINAL();
  // Each press as the terminal sends it: an arrow and a function key
  // (escape sequences), Alt+x, characters of two, three and four bytes in
  // UTF-8, and plain keys. All are typed before the first wait begins.
  const std::vector<std::string> presses = {"\x1b[A",   "\x1b[15~",     "\x1bOP",           "\x1bx",
                                            "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "q",
                                            "\r"};
  ScratchDir scratch;
  std::vector<TestEntry> entries;
  const auto out = scratch.path / "o";
  // One existing file more than there are presses: the last wait must still
  // be waiting when all the typed keys are used up.
  for (std::size_t i = 0; i <= presses.size(); ++i) {
    const std::string name = "f" + std::to_string(i);
    entries.push_back({.name = name, .data = "new"});
    writeFile(out / name, "old");
  }
  entries.push_back({.name = "last", .data = "last"});
  const auto archive = scratch.path / "a.vbq";
  writeFile(archive, buildArchive(entries));

  TerminalRun run({"/E", archive.string(), out.string()});
  ASSERT_GT(run.pid, 0);
  std::string typed;
  for (const std::string &press : presses)
    typed += press;
  ASSERT_TRUE(run.type(typed));

  int status = 0;
  const auto lastWait = existsLine(out / ("f" + std::to_string(presses.size())));
  ASSERT_TRUE(run.waitFor(lastWait)) << "the typed keys did not end one wait each: " << run.seen;
  EXPECT_FALSE(exitedWithin(run.pid, 300, status)) << "the last wait took no key of its own";
  EXPECT_TRUE(run.seen.ends_with(lastWait)) << run.seen;
  ASSERT_TRUE(run.type("z"));
  ASSERT_TRUE(exitedWithin(run.pid, 5000, status)) << run.seen;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  run.waitFor((out / "last").string() + "\n", 2000);
  EXPECT_TRUE(run.seen.ends_with(lastWait + (out / "last").string() + "\n")) << run.seen;
  EXPECT_TRUE(terminalIsCooked(run.settings()));
}

TEST(Console, ASignalDuringTheWaitRestoresTheTerminalAndEndsTheTool) {
  REQUIRE_POSIX_TERMINAL();
  ScratchDir scratch;
  const auto archive = scratch.path / "a.vbq";
  writeFile(archive, buildArchive({{.name = "a", .data = "a"}, {.name = "b", .data = "b"}}));
  const auto out = scratch.path / "o";
  writeFile(out / "a", "A");

  // SIGINT and SIGQUIT can't come from the keyboard during the wait (its
  // signal keys are plain keys then), but another program can send them.
  for (const int signal : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signal));
    fs::remove(out / "b");
    TerminalRun run({"/E", archive.string(), out.string()});
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(run.waitFor(existsLine(out / "a"))) << run.seen;
    // The wait has taken the terminal over.
    for (int i = 0; i < 100 && terminalIsCooked(run.settings()); ++i)
      usleep(10'000);
    ASSERT_FALSE(run.settings().c_lflag & ECHO);

    ASSERT_EQ(kill(run.pid, signal), 0);
    int status = 0;
    ASSERT_TRUE(exitedWithin(run.pid, 5000, status));
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), signal);
    EXPECT_TRUE(terminalIsCooked(run.settings()));
    EXPECT_FALSE(fs::exists(out / "b"));
  }
}

// Another program cuts the archive short while the tool waits for a key.
// Entries whose directory record or data is gone get a message each; the run
// goes on to its end.
TEST(Console, AnArchiveCutShortDuringTheWaitEndsTheRunWithMessages) {
  REQUIRE_POSIX_TERMINAL();
  // Enough entries that the directory spans many pages and more than one
  // read of it.
  constexpr std::size_t kEntries = 10'000;
  std::vector<TestEntry> entries;
  for (std::size_t i = 0; i < kEntries; ++i)
    entries.push_back({.name = "f" + std::to_string(i), .data = "data " + std::to_string(i)});
  const auto image = buildArchive(entries, {.fullDirectoryArea = false});
  const std::uint64_t directoryEnd = 64 + 128 * kEntries;

  struct Cut {
    std::string what;
    std::uint64_t length;
  };
  for (const Cut &cut : {Cut{"to the header", 64}, Cut{"behind the directory", directoryEnd}}) {
    SCOPED_TRACE(cut.what);
    ScratchDir scratch;
    const auto archive = scratch.path / "a.vbq";
    writeFile(archive, image);
    const auto out = scratch.path / "o";
    writeFile(out / "f0", "old");

    TerminalRun run({"/E", archive.string(), out.string()});
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(run.waitFor(existsLine(out / "f0"))) << run.seen;
    fs::resize_file(archive, cut.length);
    ASSERT_TRUE(run.type("x"));
    int status = 0;
    ASSERT_TRUE(run.finish(20'000, status));
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // Every later entry: its data, or the entry itself, lies past the new end.
    std::string expected = existsLine(out / "f0");
    std::size_t lineStart = run.seen.find(expected);
    ASSERT_NE(lineStart, std::string::npos);
    std::istringstream lines(run.seen.substr(lineStart + expected.size()));
    std::string line;
    for (std::size_t i = 1; i < kEntries; ++i) {
      ASSERT_TRUE(std::getline(lines, line)) << "no line for entry " << i;
      const std::string data = "Data of " + (out / ("f" + std::to_string(i))).string() +
                               " lies past the end of dir file";
      const std::string record =
          "Entry " + std::to_string(i) + " lies past the end of dir file " + archive.string();
      ASSERT_TRUE(line == data || (cut.length == 64 && line == record))
          << "entry " << i << ": " << line;
    }
    EXPECT_FALSE(std::getline(lines, line)) << line;
    EXPECT_EQ(listTree(out), std::vector<std::string>{"f0"});
  }
}

// The same while later entries are under way on other threads: files that
// got their names before the wait keep them and get their lines from the
// records read then, and no file stays in the tree without its line.
TEST(Console, FilesNamedBeforeTheWaitGetTheirLinesAfterTheArchiveIsCut) {
  REQUIRE_POSIX_TERMINAL();
  constexpr std::size_t kEntries = 4300;
  constexpr std::size_t kTwice = 4090; // repeats the name before it
  std::vector<TestEntry> entries;
  for (std::size_t i = 0; i < kEntries; ++i)
    entries.push_back({.name = "f" + std::to_string(i == kTwice ? i - 1 : i),
                       .data = "data " + std::to_string(i)});
  ScratchDir scratch;
  const auto archive = scratch.path / "a.vbq";
  writeFile(archive, buildArchive(entries, {.fullDirectoryArea = false}));
  const auto out = scratch.path / "o";
  fs::create_directories(out);

  TerminalRun run({"/E", archive.string(), out.string()});
  ASSERT_GT(run.pid, 0);
  const std::string wait = existsLine(out / ("f" + std::to_string(kTwice - 1)));
  ASSERT_TRUE(run.waitFor(wait, 20'000)) << run.seen;
  fs::resize_file(archive, 64 + 128 * 4096);
  ASSERT_TRUE(run.type("x"));
  int status = 0;
  ASSERT_TRUE(run.finish(20'000, status));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  std::set<std::string> printed;
  std::istringstream lines(run.seen.substr(run.seen.find(wait) + wait.size()));
  std::string line;
  for (std::size_t i = kTwice + 1; i < kEntries; ++i) {
    ASSERT_TRUE(std::getline(lines, line)) << "no line for entry " << i;
    const std::string name = "f" + std::to_string(i);
    const std::string path = (out / name).string();
    if (line == path)
      printed.insert(name);
    else
      ASSERT_TRUE(line == "Data of " + path + " lies past the end of dir file" ||
                  line == "Entry " + std::to_string(i) + " lies past the end of dir file " +
                              archive.string())
          << "entry " << i << ": " << line;
  }
  EXPECT_FALSE(std::getline(lines, line)) << line;
  for (const std::string &file : listTree(out)) {
    const std::size_t index = std::stoul(file.substr(1));
    if (index > kTwice) {
      EXPECT_TRUE(printed.contains(file)) << file << " is in the tree without its line";
    }
  }
}

} // namespace
