// The key wait after "alredy exists", on a real (pseudo) terminal.
#include "tests/e2e/e2e.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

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

TEST(Console, WaitsForOneKeyPerExistingFileOnTheTerminal) {
  if (testing_support::toolCommand().windowsPaths)
    GTEST_SKIP() << "the Windows console is not a POSIX terminal";
  ScratchDir scratch;
  const auto archive = scratch.path / "a.vbq";
  writeFile(archive, buildArchive({{.name = "a", .data = "a"}, {.name = "b", .data = "b"},
                                   {.name = "c", .data = "c"}, {.name = "d", .data = "d"}}));
  const auto out = scratch.path / "o";
  writeFile(out / "a", "A");
  writeFile(out / "b", "B");
  writeFile(out / "c", "C");

  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int output[2];
  ASSERT_EQ(pipe(output), 0);
  const auto &command = testing_support::toolCommand();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    // Standard input is not the terminal: keys must come from the terminal.
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    dup2(output[1], STDOUT_FILENO); // redirected, so block-buffered
    close(master);
    close(output[0]);
    execl(command.tool.c_str(), command.tool.c_str(), "/E", archive.c_str(), out.c_str(),
          static_cast<char *>(nullptr));
    _exit(127);
  }
  close(output[1]);
  std::string seen;
  int status = 0;

  // Ctrl+C is a key like any other and does not stop the tool; an arrow key
  // sends three bytes and is one press; then a plain key.
  const char *keys[] = {"\x03", "\x1b[A", "x"};
  const char *names[] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i) {
    const std::string message = "File " + (out / names[i]).string() + " alredy exists\n";
    ASSERT_TRUE(readUntil(output[0], seen, message, 5000)) << "seen: " << seen;
    EXPECT_FALSE(exitedWithin(pid, 300, status)) << "did not wait after " << names[i];
    // Nothing behind the message before the key.
    EXPECT_TRUE(seen.ends_with(message)) << seen;
    ASSERT_EQ(write(master, keys[i], strlen(keys[i])), static_cast<ssize_t>(strlen(keys[i])));
  }
  ASSERT_TRUE(exitedWithin(pid, 5000, status)) << "seen: " << seen;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  readUntil(output[0], seen, (out / "d").string() + "\n", 2000);
  EXPECT_TRUE(seen.ends_with("alredy exists\n" + (out / "d").string() + "\n")) << seen;
  EXPECT_EQ(readFile(out / "a"), "A");

  // The terminal's settings are back as they were.
  termios settings;
  ASSERT_EQ(tcgetattr(slave, &settings), 0);
  EXPECT_TRUE(settings.c_lflag & ECHO);
  EXPECT_TRUE(settings.c_lflag & ICANON);
  EXPECT_TRUE(settings.c_lflag & ISIG);
  close(master);
  close(slave);
  close(output[0]);
}

} // namespace
