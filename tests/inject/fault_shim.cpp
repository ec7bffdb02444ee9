// A library preloaded (LD_PRELOAD) into the tool by the tests, and only by
// them: it stands between the tool and the C library's file calls, counts
// them, and at chosen calls makes them fail, come up short, be interrupted,
// stop the process with SIGKILL, or wait for the test. The tool itself knows
// nothing of it. Its plan comes from the environment the test gives the tool:
//
//   ZARNIK_SHIM_RULES    rules separated by ';', each a list of key=value
//                        pairs separated by ',':
//                          do=kill|kill-after|tear|fail|eintr|short|pause|fill
//                          calls=NAME|NAME...  the calls the rule watches
//                                              (default: all of them)
//                          at=N                first watched call it acts on,
//                                              counting from 1 (default 1)
//                          times=N             calls it acts on, 0 = all from
//                                              `at` on (default 1)
//                          arg=N               tear: bytes done before the
//                                              kill; fail: the errno; short:
//                                              most bytes per call; pause: as
//                                              for tear (0 = pause before)
//                          extending=1         watch only writes that make
//                                              the file longer (a full disk
//                                              refuses only those)
//                          size=N              watch only calls of N bytes
//                          path=P              watch only calls on path P (a
//                                              close right after a link, in
//                                              the same thread, is on the
//                                              linked name)
//                        fill: the call does arg bytes (as short), and from
//                        then on the disk is full: every write that makes a
//                        file longer fails with ENOSPC.
//   ZARNIK_SHIM_LOG      a file that gets one line per call made on a regular
//                        file (or a path): "seq name fd size offset extends
//                        path", fd -1 and path "-" where they don't apply
//   ZARNIK_SHIM_DISABLE  features the system is to lack, separated by ',':
//                          copy_file_range  (fails with ENOSYS)
//                          tmpfile          (open(O_TMPFILE) fails, EOPNOTSUPP)
//                          flock            (succeeds without locking)
// The tool may make its calls from several threads: the counting is done
// under a lock, so every call gets one sequence number and each rule sees
// the calls one at a time.
//
//   ZARNIK_SHIM_PAUSE    a folder: a pausing call creates "reached" in it and
//                        waits until "release" appears (at most 60 s)
//
// Call names: read pread write pwrite copy_file_range fsync ftruncate open
// close link unlink mkdir flock rename (rename and renameat) renameat2; for
// link and the renames the path logged is the new name. Calls on descriptors that are not regular
// files (the standard output pipe, the terminal) are passed through untouched
// and not counted.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

enum Call : unsigned {
  kRead,
  kPread,
  kWrite,
  kPwrite,
  kCopyFileRange,
  kFsync,
  kFtruncate,
  kOpen,
  kClose,
  kLink,
  kUnlink,
  kMkdir,
  kFlock,
  kRename,
  kRenameat2,
  kCallCount
};

constexpr const char *kCallNames[kCallCount] = {
    "read",  "pread", "write",  "pwrite", "copy_file_range", "fsync",  "ftruncate", "open",
    "close", "link",  "unlink", "mkdir",  "flock",           "rename", "renameat2"};

enum class Action { None, Kill, KillAfter, Tear, Fail, Eintr, Short, Pause, Fill };

struct Rule {
  Action action = Action::None;
  unsigned calls = ~0u; // bit per Call
  unsigned long at = 1;
  unsigned long times = 1;
  long arg = 0;
  bool extendingOnly = false;
  unsigned long size = 0; // 0: calls of any size
  char path[512] = {};     // empty: calls on any path
  unsigned long seen = 0; // watched calls so far
};

constexpr int kMaxRules = 16;
Rule rules[kMaxRules];
int ruleCount = 0;

bool noCopyFileRange = false;
bool noTmpFile = false;
bool noFlock = false;
int logFd = -1;
char pauseFolder[512] = {};
unsigned long sequence = 0;

// After an injected EINTR the next call of the same kind on the same target
// is the retry, and goes through untouched and uncounted.
thread_local bool retryPending = false;
thread_local Call retryCall = kRead;
thread_local int retryFd = -1;

// The name the last link of this thread gave, until the close that follows.
thread_local char lastLinkedName[512] = {};

pthread_mutex_t counting = PTHREAD_MUTEX_INITIALIZER;
bool diskFull = false; // a fill rule has acted

template <typename F> F next(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

unsigned parseCalls(std::string_view text) {
  unsigned mask = 0;
  while (!text.empty()) {
    const std::size_t bar = text.find('|');
    const std::string_view name = text.substr(0, bar);
    for (unsigned i = 0; i < kCallCount; ++i)
      if (name == kCallNames[i])
        mask |= 1u << i;
    text = bar == std::string_view::npos ? std::string_view() : text.substr(bar + 1);
  }
  return mask;
}

Action parseAction(std::string_view text) {
  if (text == "kill")
    return Action::Kill;
  if (text == "kill-after")
    return Action::KillAfter;
  if (text == "tear")
    return Action::Tear;
  if (text == "fail")
    return Action::Fail;
  if (text == "eintr")
    return Action::Eintr;
  if (text == "short")
    return Action::Short;
  if (text == "pause")
    return Action::Pause;
  if (text == "fill")
    return Action::Fill;
  return Action::None;
}

void parseRule(std::string_view text) {
  if (ruleCount == kMaxRules)
    return;
  Rule rule;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view pair = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos)
      continue;
    const std::string_view key = pair.substr(0, equals);
    const std::string_view valueText = pair.substr(equals + 1);
    char value[64] = {};
    std::memcpy(value, valueText.data(), valueText.size() < sizeof value - 1 ? valueText.size() : sizeof value - 1);
    if (key == "do")
      rule.action = parseAction(valueText);
    else if (key == "calls")
      rule.calls = parseCalls(valueText);
    else if (key == "at")
      rule.at = std::strtoul(value, nullptr, 10);
    else if (key == "times")
      rule.times = std::strtoul(value, nullptr, 10);
    else if (key == "arg")
      rule.arg = std::strtol(value, nullptr, 10);
    else if (key == "extending")
      rule.extendingOnly = valueText == "1";
    else if (key == "size")
      rule.size = std::strtoul(value, nullptr, 10);
    else if (key == "path")
      std::snprintf(rule.path, sizeof rule.path, "%.*s", static_cast<int>(valueText.size()),
                    valueText.data());
  }
  if (rule.action != Action::None)
    rules[ruleCount++] = rule;
}

__attribute__((constructor)) void readPlan() {
  if (const char *text = std::getenv("ZARNIK_SHIM_RULES")) {
    std::string_view all(text);
    while (!all.empty()) {
      const std::size_t semicolon = all.find(';');
      parseRule(all.substr(0, semicolon));
      all = semicolon == std::string_view::npos ? std::string_view() : all.substr(semicolon + 1);
    }
  }
  if (const char *text = std::getenv("ZARNIK_SHIM_DISABLE")) {
    const std::string_view disabled(text);
    noCopyFileRange = disabled.find("copy_file_range") != std::string_view::npos;
    noTmpFile = disabled.find("tmpfile") != std::string_view::npos;
    noFlock = disabled.find("flock") != std::string_view::npos;
  }
  if (const char *path = std::getenv("ZARNIK_SHIM_LOG"))
    logFd = static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (const char *folder = std::getenv("ZARNIK_SHIM_PAUSE"))
    std::snprintf(pauseFolder, sizeof pauseFolder, "%s", folder);
}

bool isRegular(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

std::int64_t fileSize(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? st.st_size : -1;
}

[[noreturn]] void die() {
  kill(getpid(), SIGKILL);
  for (;;)
    pause();
}

void waitForRelease() {
  char reached[600];
  char release[600];
  std::snprintf(reached, sizeof reached, "%s/reached", pauseFolder);
  std::snprintf(release, sizeof release, "%s/release", pauseFolder);
  const int marker = static_cast<int>(
      syscall(SYS_openat, AT_FDCWD, reached, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (marker >= 0)
    syscall(SYS_close, marker);
  for (int i = 0; i < 6000 && access(release, F_OK) != 0; ++i) {
    const timespec tick{0, 10'000'000};
    nanosleep(&tick, nullptr);
  }
}

struct Decision {
  Action action = Action::None;
  long arg = 0;
};

// Counts the call for every rule that watches it and returns what the first
// rule whose turn it is wants done.
Decision decide(Call call, int fd, std::uint64_t size, std::int64_t offset, bool extends,
                const char *path = nullptr) {
  if (retryPending && retryCall == call && retryFd == fd) {
    retryPending = false;
    return {};
  }
  retryPending = false;
  pthread_mutex_lock(&counting);
  ++sequence;
  if (logFd >= 0) {
    char line[4400];
    const int length =
        std::snprintf(line, sizeof line, "%lu %s %d %llu %lld %d %s\n", sequence,
                      kCallNames[call], fd, static_cast<unsigned long long>(size),
                      static_cast<long long>(offset), extends ? 1 : 0,
                      path != nullptr && path[0] != '\0' ? path : "-");
    if (length > 0)
      syscall(SYS_write, logFd, line, static_cast<std::size_t>(length));
  }
  Decision decision;
  if (diskFull && extends && (call == kWrite || call == kPwrite || call == kCopyFileRange))
    decision = {Action::Fail, ENOSPC};
  for (int i = 0; i < ruleCount; ++i) {
    Rule &rule = rules[i];
    if ((rule.calls & (1u << call)) == 0 || (rule.extendingOnly && !extends) ||
        (rule.size != 0 && rule.size != size) ||
        (rule.path[0] != '\0' && (path == nullptr || std::strcmp(rule.path, path) != 0)))
      continue;
    ++rule.seen;
    const bool due =
        rule.seen >= rule.at && (rule.times == 0 || rule.seen < rule.at + rule.times);
    if (due && decision.action == Action::None)
      decision = {rule.action, rule.arg};
  }
  if (decision.action == Action::Fill)
    diskFull = true;
  pthread_mutex_unlock(&counting);
  if (decision.action == Action::Eintr && call != kClose) {
    retryPending = true;
    retryCall = call;
    retryFd = fd;
  }
  if (decision.action == Action::Kill)
    die();
  if (decision.action == Action::Pause && decision.arg == 0) {
    waitForRelease();
    decision = {};
  }
  return decision;
}

// The part of a transfer of `size` bytes that a short or torn call does.
std::size_t partOf(const Decision &decision, std::size_t size) {
  if (decision.action == Action::Short || decision.action == Action::Fill) {
    const std::size_t most = decision.arg > 0 ? static_cast<std::size_t>(decision.arg) : size / 2;
    return size <= 1 ? size : (most == 0 ? 1 : (most < size ? most : size - 1));
  }
  const auto part = static_cast<std::size_t>(decision.arg);
  return part < size ? part : size;
}

// What every watched call does once the decision is made: returns true (and
// sets result) when the call is answered without doing it.
template <typename R> bool answered(const Decision &decision, R &result) {
  switch (decision.action) {
  case Action::Fail:
    errno = static_cast<int>(decision.arg);
    result = static_cast<R>(-1);
    return true;
  case Action::Eintr:
    errno = EINTR;
    result = static_cast<R>(-1);
    return true;
  default:
    return false;
  }
}

// Transfers of bytes: the call is done in full, in part (short), or in part
// and then the process dies (tear, pause with a byte count).
template <typename Do> ssize_t transfer(const Decision &decision, std::size_t size, Do call) {
  ssize_t result = -1;
  if (answered(decision, result))
    return result;
  switch (decision.action) {
  case Action::Short:
  case Action::Fill:
    return call(partOf(decision, size));
  case Action::Tear: {
    const std::size_t part = partOf(decision, size);
    if (part > 0)
      call(part);
    die();
  }
  case Action::Pause: {
    // Part of the bytes now, then the wait; the caller sees a short transfer
    // and asks for the rest.
    const ssize_t first = call(partOf(decision, size));
    waitForRelease();
    return first;
  }
  default:
    break;
  }
  const ssize_t done = call(size);
  if (decision.action == Action::KillAfter)
    die();
  return done;
}

// Calls without a byte count: done, failed or interrupted, then maybe a kill.
template <typename R, typename Do> R plain(const Decision &decision, Do call) {
  R result{};
  if (answered(decision, result))
    return result;
  result = call();
  if (decision.action == Action::KillAfter || decision.action == Action::Tear)
    die();
  if (decision.action == Action::Pause)
    waitForRelease();
  return result;
}

bool extendsAt(int fd, std::int64_t offset, std::size_t size) {
  const std::int64_t length = fileSize(fd);
  return length >= 0 && offset + static_cast<std::int64_t>(size) > length;
}

std::int64_t positionOf(int fd) { return lseek(fd, 0, SEEK_CUR); }

} // namespace

extern "C" {

ssize_t read(int fd, void *buffer, size_t size) {
  static const auto real = next<ssize_t (*)(int, void *, size_t)>("read");
  if (!isRegular(fd))
    return real(fd, buffer, size);
  const Decision d = decide(kRead, fd, size, positionOf(fd), false);
  return transfer(d, size, [&](std::size_t n) { return real(fd, buffer, n); });
}

ssize_t pread(int fd, void *buffer, size_t size, off_t offset) {
  static const auto real = next<ssize_t (*)(int, void *, size_t, off_t)>("pread");
  if (!isRegular(fd))
    return real(fd, buffer, size, offset);
  const Decision d = decide(kPread, fd, size, offset, false);
  return transfer(d, size, [&](std::size_t n) { return real(fd, buffer, n, offset); });
}
ssize_t pread64(int fd, void *buffer, size_t size, off_t offset)
    __attribute__((alias("pread")));

ssize_t write(int fd, const void *buffer, size_t size) {
  static const auto real = next<ssize_t (*)(int, const void *, size_t)>("write");
  if (!isRegular(fd))
    return real(fd, buffer, size);
  const std::int64_t position = positionOf(fd);
  const bool appending = (fcntl(fd, F_GETFL) & O_APPEND) != 0;
  const Decision d = decide(kWrite, fd, size, position,
                            appending ? size > 0 : extendsAt(fd, position, size));
  return transfer(d, size, [&](std::size_t n) { return real(fd, buffer, n); });
}

ssize_t pwrite(int fd, const void *buffer, size_t size, off_t offset) {
  static const auto real = next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
  if (!isRegular(fd))
    return real(fd, buffer, size, offset);
  const Decision d = decide(kPwrite, fd, size, offset, extendsAt(fd, offset, size));
  return transfer(d, size, [&](std::size_t n) { return real(fd, buffer, n, offset); });
}
ssize_t pwrite64(int fd, const void *buffer, size_t size, off_t offset)
    __attribute__((alias("pwrite")));

ssize_t copy_file_range(int in, off_t *inOffset, int out, off_t *outOffset, size_t size,
                        unsigned flags) {
  static const auto real =
      next<ssize_t (*)(int, off_t *, int, off_t *, size_t, unsigned)>("copy_file_range");
  if (noCopyFileRange) {
    errno = ENOSYS;
    return -1;
  }
  const std::int64_t at = outOffset != nullptr ? *outOffset : positionOf(out);
  const Decision d = decide(kCopyFileRange, out, size, at, extendsAt(out, at, size));
  return transfer(d, size, [&](std::size_t n) {
    return real(in, inOffset, out, outOffset, n, flags);
  });
}

int fsync(int fd) {
  static const auto real = next<int (*)(int)>("fsync");
  if (!isRegular(fd))
    return real(fd);
  const Decision d = decide(kFsync, fd, 0, 0, false);
  return plain<int>(d, [&] { return real(fd); });
}

int fdatasync(int fd) {
  static const auto real = next<int (*)(int)>("fdatasync");
  if (!isRegular(fd))
    return real(fd);
  const Decision d = decide(kFsync, fd, 0, 0, false);
  return plain<int>(d, [&] { return real(fd); });
}

int ftruncate(int fd, off_t length) {
  static const auto real = next<int (*)(int, off_t)>("ftruncate");
  if (!isRegular(fd))
    return real(fd, length);
  const Decision d = decide(kFtruncate, fd, 0, length, length > fileSize(fd));
  return plain<int>(d, [&] { return real(fd, length); });
}
int ftruncate64(int fd, off_t length) __attribute__((alias("ftruncate")));

int close(int fd) {
  static const auto real = next<int (*)(int)>("close");
  if (fd == logFd || !isRegular(fd))
    return real(fd);
  char linked[sizeof lastLinkedName];
  std::memcpy(linked, lastLinkedName, sizeof linked);
  lastLinkedName[0] = '\0';
  const Decision d = decide(kClose, fd, 0, 0, false, linked);
  // A failing close still closes, as on Linux.
  if (d.action == Action::Fail || d.action == Action::Eintr) {
    real(fd);
    errno = d.action == Action::Fail ? static_cast<int>(d.arg) : EINTR;
    return -1;
  }
  return plain<int>(d, [&] { return real(fd); });
}

namespace {

int openWith(int directory, const char *path, int flags, mode_t mode) {
  static const auto real = next<int (*)(int, const char *, int, ...)>("openat");
  if (noTmpFile && (flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  const Decision d = decide(kOpen, -1, 0, 0, false, path);
  return plain<int>(d, [&] { return real(directory, path, flags, mode); });
}

mode_t modeOf(int flags, va_list arguments) {
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE)
    return static_cast<mode_t>(va_arg(arguments, int));
  return 0;
}

} // namespace

int open(const char *path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  return openWith(AT_FDCWD, path, flags, mode);
}
int open64(const char *path, int flags, ...) __attribute__((alias("open")));

int openat(int directory, const char *path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  return openWith(directory, path, flags, mode);
}
int openat64(int directory, const char *path, int flags, ...) __attribute__((alias("openat")));

int linkat(int fromDirectory, const char *from, int toDirectory, const char *to, int flags) {
  static const auto real = next<int (*)(int, const char *, int, const char *, int)>("linkat");
  const Decision d = decide(kLink, -1, 0, 0, false, to);
  std::snprintf(lastLinkedName, sizeof lastLinkedName, "%s", to);
  return plain<int>(d, [&] { return real(fromDirectory, from, toDirectory, to, flags); });
}

int link(const char *from, const char *to) {
  static const auto real = next<int (*)(const char *, const char *)>("link");
  const Decision d = decide(kLink, -1, 0, 0, false, to);
  std::snprintf(lastLinkedName, sizeof lastLinkedName, "%s", to);
  return plain<int>(d, [&] { return real(from, to); });
}

int renameat2(int fromDirectory, const char *from, int toDirectory, const char *to,
              unsigned flags) {
  static const auto real =
      next<int (*)(int, const char *, int, const char *, unsigned)>("renameat2");
  const Decision d = decide(kRenameat2, -1, 0, 0, false, to);
  return plain<int>(d, [&] { return real(fromDirectory, from, toDirectory, to, flags); });
}

int renameat(int fromDirectory, const char *from, int toDirectory, const char *to) {
  static const auto real = next<int (*)(int, const char *, int, const char *)>("renameat");
  const Decision d = decide(kRename, -1, 0, 0, false, to);
  return plain<int>(d, [&] { return real(fromDirectory, from, toDirectory, to); });
}

int rename(const char *from, const char *to) noexcept {
  static const auto real = next<int (*)(const char *, const char *)>("rename");
  const Decision d = decide(kRename, -1, 0, 0, false, to);
  return plain<int>(d, [&] { return real(from, to); });
}

int unlink(const char *path) {
  static const auto real = next<int (*)(const char *)>("unlink");
  const Decision d = decide(kUnlink, -1, 0, 0, false, path);
  return plain<int>(d, [&] { return real(path); });
}

int mkdir(const char *path, mode_t mode) {
  static const auto real = next<int (*)(const char *, mode_t)>("mkdir");
  const Decision d = decide(kMkdir, -1, 0, 0, false, path);
  return plain<int>(d, [&] { return real(path, mode); });
}

int flock(int fd, int operation) {
  static const auto real = next<int (*)(int, int)>("flock");
  if (noFlock)
    return 0;
  const Decision d = decide(kFlock, fd, 0, 0, false);
  return plain<int>(d, [&] { return real(fd, operation); });
}

} // extern "C"
