// How many more files the process may open: what sizes expand's window of
// files in flight.
#include "platform/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// What openableFiles(wanted) says in a child process that holds its standard
// streams and `extra` more files open under a limit of soft and hard open
// files, with the number `closed` (if not -1) closed again, and one that
// was opened above the limit before it was set. -1 where the child failed.
int openableIn(unsigned soft, unsigned hard, unsigned extra, int closed, unsigned wanted) {
  const pid_t pid = fork();
  if (pid == 0) {
    close_range(STDERR_FILENO + 1, ~0u, 0);
    const int high = open("/dev/null", O_RDONLY);
    if (high < 0 || dup2(high, 200) < 0 || close(high) != 0)
      _exit(255);
    for (unsigned i = 0; i < extra; ++i)
      if (open("/dev/null", O_RDONLY) < 0)
        _exit(255);
    if (closed >= 0)
      close(closed);
    const rlimit limit{soft, hard};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
      _exit(255);
    const unsigned openable = platform::openableFiles(wanted);
    // What it says must hold: that many more open, and where it said fewer
    // than wanted, not one more.
    for (unsigned i = 0; i < openable; ++i)
      if (open("/dev/null", O_RDONLY) < 0)
        _exit(254);
    if (openable < wanted && open("/dev/null", O_RDONLY) >= 0)
      _exit(253);
    _exit(static_cast<int>(openable));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(OpenableFiles, CountsTheFreeNumbersBelowTheLimitAndRaisesTheSoftLimit) {
  struct Case {
    const char *name;
    unsigned soft, hard, extra;
    int closed;
    unsigned wanted;
    int expected;
  };
  const Case cases[] = {
      {"the standard streams and 3 more of 10", 10, 10, 3, -1, 100, 4},
      {"a hole among them counts", 10, 10, 3, 4, 100, 5},
      {"no number free", 6, 6, 3, -1, 100, 0},
      {"fewer wanted than free", 10, 10, 3, -1, 2, 2},
      {"the soft limit raised up to the hard one", 8, 20, 3, -1, 100, 14},
      {"the soft limit raised by what is missing", 8, 100, 3, -1, 10, 10},
  };
  for (const Case &c : cases)
    EXPECT_EQ(openableIn(c.soft, c.hard, c.extra, c.closed, c.wanted), c.expected) << c.name;
}

} // namespace
