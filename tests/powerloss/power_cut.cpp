/*
 * Builds the states a disk may hold after a power cut and runs programs against them. A Disk child
 * process serves an image over FUSE, a Mount puts a file system on such an image through a loop
 * device, and a cut leaves the flushed bytes in the image and the unflushed writes in a log.
 * readLog parses that log, applyWrites puts a seeded subset of it into an image, and repair then
 * checks the result. The log exists only after a cut, so it has to be read after cutNow or after
 * the flush chosen with cutAtFlush. Failures surface as std::runtime_error.
 */
#include "tests/powerloss/power_cut.h"

#include "tests/support/run_tool.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sched.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace powerloss {

namespace {

constexpr std::uint64_t kSector = 4096;

[[noreturn]] void fail(const std::string &what) { throw std::runtime_error(what); }

// Words are joined without quoting, so the line is for messages only; commands run from the word
// list, with no shell.
std::string commandLine(const std::vector<std::string> &words) {
  std::string line;
  for (const std::string &word : words)
    line += (line.empty() ? "" : " ") + word;
  return line;
}

void mustRun(const std::vector<std::string> &words) {
  const CommandResult result = run(words);
  if (result.exitStatus != 0)
    fail(commandLine(words) + " ended with " + std::to_string(result.exitStatus) + ": " +
         result.output);
}

// Looks in the same four folders that run() puts in the child's PATH, so a program found here is
// also found by execvp there.
bool onPath(const std::string &program) {
  for (const char *folder : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"})
    if (access((fs::path(folder) / program).c_str(), X_OK) == 0)
      return true;
  return false;
}

// Blocks until the child ends. Gives its exit status, or -1 if a signal ended it.
int waitFor(int pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

// Returned by reference so that a caller can set it; while it is empty, unavailableReason reports
// the server as not built.
std::string &diskServerPath() {
  static std::string path;
  return path;
}

bool powerCutsRequired() {
  const char *value = std::getenv("ZARNIK_REQUIRE_POWERLOSS");
  return value != nullptr && std::string(value) == "1";
}

// Gives the first thing that is lacking, or an empty string if the tests can run with this file
// system.
std::string unavailableReason(const FileSystemKind &kind) {
  if (testing_support::toolCommand().windowsPaths)
    return "power cuts need the Linux tool";
  if (geteuid() != 0)
    return "power cuts need root (a loop device and mounts)";
  if (access("/dev/fuse", R_OK | W_OK) != 0)
    return "power cuts need /dev/fuse";
  if (access("/dev/loop-control", R_OK | W_OK) != 0)
    return "power cuts need loop devices (/dev/loop-control)";
  if (diskServerPath().empty() || access(diskServerPath().c_str(), X_OK) != 0)
    return "zarnik_fuse_disk was not built (it needs libfuse3: Debian's libfuse3-dev)";
  if (!onPath(kind.mkfs))
    return kind.mkfs + " is not installed";
  if (!onPath(kind.name == "xfs" ? "xfs_repair" : "e2fsck"))
    return "the repair program of " + kind.name + " is not installed";
  std::ifstream systems("/proc/filesystems");
  std::string line;
  bool known = false;
  // A line is an optional "nodev", a tab and the name. The tab is part of the comparison so that a
  // longer name with the same ending does not match.
  while (std::getline(systems, line))
    known = known || line.ends_with("\t" + kind.name);
  // A file system built as a module is not listed until it is loaded, so a missing name is no
  // refusal until modprobe fails too.
  if (!known && run({"modprobe", kind.name}).exitStatus != 0)
    return "this kernel has no " + kind.name;
  return {};
}

// Affects the calling thread and the children it forks later, so it must come before the mounts
// and servers it is to hide from the rest of the system. Later calls do nothing.
void usePrivateMounts() {
  static bool done = false;
  if (done)
    return;
  if (unshare(CLONE_NEWNS) != 0)
    fail(std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno));
  // A new namespace keeps the propagation of the mounts it copied. Where / is shared, mounts made
  // here would still show up outside without this step.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    fail(std::string("making / private: ") + std::strerror(errno));
  done = true;
}

namespace {

// In a child after fork: runs words[0], found on PATH, with words as its
// arguments; ends the child with 127 if it can't.
[[noreturn]] void execWords(const std::vector<std::string> &words) {
  // execvp takes pointers to mutable characters, and a null pointer must end the list.
  std::vector<std::string> copy = words;
  std::vector<char *> argv;
  for (std::string &word : copy)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  // _exit skips the exit handlers and the buffered output that the child inherited from its
  // parent, which exit would run and write a second time.
  _exit(127);
}

} // namespace

// Gives standard output and standard error together, in the order written, and the exit status; a
// nonzero status does not throw, which mustRun adds.
CommandResult run(const std::vector<std::string> &words) {
  int out[2];
  // Close-on-exec keeps both pipe ends out of the executed program; the copies dup2 makes lack
  // that flag and stay open.
  if (pipe2(out, O_CLOEXEC) != 0)
    fail("pipe failed");
  const pid_t pid = fork();
  if (pid < 0)
    fail("fork failed");
  if (pid == 0) {
    testing_support::restoreDefaultSignals();
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    execWords(words);
  }
  // The read below ends only when no write end is open, so the parent's own must go first.
  close(out[1]);
  CommandResult result;
  char buffer[8192];
  // Drains the pipe before waiting: a child with more output than the pipe holds would block in
  // write and never exit.
  for (;;) {
    const ssize_t got = read(out[0], buffer, sizeof buffer);
    if (got > 0)
      result.output.append(buffer, static_cast<std::size_t>(got));
    else if (got < 0 && errno == EINTR)
      continue;
    else
      break;
  }
  close(out[0]);
  result.exitStatus = waitFor(pid);
  return result;
}

Mount::Mount(const FileSystemKind &kind, const fs::path &image, const fs::path &point)
    : point_(point) {
  fs::create_directories(point);
  // mount sets the loop device up with autoclear: it is detached once the
  // file system on it is unmounted.
  mustRun({"mount", "-t", kind.name, "-o", "loop", image.string(), point.string()});
  mounted_ = true;
}

// An exception leaving a destructor would end the process. Call unmount() directly where a failure
// has to be noticed.
Mount::~Mount() {
  try {
    unmount();
  } catch (...) {
  }
}

void Mount::unmount() {
  if (!mounted_)
    return;
  // Cleared before the attempt, so that after a failure the destructor does not try again.
  mounted_ = false;
  // A busy mount is detached lazily: it leaves the tree at once, but the file system lives on
  // until its last user is gone.
  if (run({"umount", point_.string()}).exitStatus != 0)
    mustRun({"umount", "-l", point_.string()});
}

void makeFileSystem(const FileSystemKind &kind, const fs::path &image) {
  { std::ofstream create(image, std::ios::binary | std::ios::trunc); }
  // The file was just emptied, so growing it yields zeros without allocating space, and nothing of
  // an earlier image remains.
  fs::resize_file(image, kind.imageSize);
  // The ext tools need -F to accept a regular file in place of a block device without asking.
  if (kind.name == "xfs")
    mustRun({kind.mkfs, "-q", image.string()});
  else
    mustRun({kind.mkfs, "-q", "-F", image.string()});
}

void copySparse(const fs::path &from, const fs::path &to) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (in == -1 || out == -1)
    fail("can't copy " + from.string() + " to " + to.string());
  const off_t size = lseek(in, 0, SEEK_END);
  // Sets the full size up front, because a hole at the end is never written.
  bool good = ftruncate(out, size) == 0;
  off_t data = 0;
  // Goes from one data range to the next. With data only at 65536 to 131072 of a 1 MiB file, the
  // first seek gives 65536, the hole is at 131072, 65536 bytes are copied, and the next seek fails
  // with ENXIO, which ends the loop.
  while (good && (data = lseek(in, data, SEEK_DATA)) >= 0) {
    off_t hole = lseek(in, data, SEEK_HOLE);
    if (hole < 0)
      hole = size;
    off_t at = data;
    off_t to_at = data;
    while (good && at < hole) {
      const ssize_t copied =
          copy_file_range(in, &at, out, &to_at, static_cast<std::size_t>(hole - at), 0);
      good = copied > 0;
    }
    data = hole;
  }
  // ENXIO means no data is left, the normal end. This has to be tested before close, which may
  // change errno.
  good = good && (data >= 0 || errno == ENXIO);
  close(in);
  if (close(out) != 0 || !good)
    fail("can't copy " + from.string() + " to " + to.string());
}

Disk::Disk(const fs::path &image, const fs::path &log, const fs::path &mountpoint)
    : mountpoint_(mountpoint) {
  fs::create_directories(mountpoint);
  const fs::path errors = log.string() + ".out";
  const pid_t pid = fork();
  if (pid < 0)
    fail("fork failed");
  if (pid == 0) {
    testing_support::restoreDefaultSignals();
    const int output = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(output, STDOUT_FILENO);
    dup2(output, STDERR_FILENO);
    execl(diskServerPath().c_str(), diskServerPath().c_str(), image.c_str(), log.c_str(),
          mountpoint.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  pid_ = pid;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The server counts as up once device() exists. It is polled every 2 ms for up to 10 seconds,
  // and an early exit is reported with the server's own output.
  while (!fs::exists(device())) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // That waitpid has reaped the child, so its number may be reused and must not be signalled.
      pid_ = -1;
      std::ifstream in(errors);
      fail("zarnik_fuse_disk ended: " + std::string(std::istreambuf_iterator<char>(in), {}));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // The destructor does not run when a constructor throws, so the child has to be ended here.
      stop();
      fail("zarnik_fuse_disk did not come up");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

Disk::~Disk() { stop(); }

// SIGTERM lets the server leave its loop and unmount; the wait comes before the forced detach so
// that it has the chance. Repeated calls do nothing.
void Disk::stop() {
  if (pid_ == -1)
    return;
  kill(pid_, SIGTERM);
  waitFor(pid_);
  pid_ = -1;
  // Where something still held it, the server could not unmount it.
  umount2(mountpoint_.c_str(), MNT_DETACH);
}

// The server takes one write request as one command, so the text goes out in a single write call.
void Disk::command(const std::string &text) const {
  const int fd = open((mountpoint_ / "ctl").c_str(), O_WRONLY | O_CLOEXEC);
  const bool good =
      fd != -1 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd != -1)
    close(fd);
  if (!good)
    fail("can't send \"" + text + "\" to the disk: " + std::strerror(errno));
}

void Disk::cutNow() { command("cut"); }

// k counts from now and must be at least 1, as the server refuses 0. With 5 flushes done and k =
// 2, flush 6 takes effect and flush 7 cuts, leaving its writes in the log.
void Disk::cutAtFlush(std::uint64_t k) { command("cut-at " + std::to_string(k)); }

Disk::Status Disk::status() const {
  std::ifstream in(mountpoint_ / "ctl");
  std::string word;
  Status status;
  int cut = 0;
  // Reads a line such as "flushes 7 pending 3 cut 1"; word swallows the labels, so the order must
  // match the server's. After a cut, pending stays at its value from that moment.
  if (!(in >> word >> status.flushes >> word >> status.pending >> word >> cut))
    fail("can't read the disk's status");
  status.cut = cut != 0;
  return status;
}

std::vector<PendingWrite> readLog(const fs::path &log) {
  const std::string bytes = testing_support::readFile(log);
  std::vector<PendingWrite> writes;
  std::size_t at = 0;
  // Builds the number from its highest byte down, so the host's byte order does not matter: bytes
  // 00 10 and six zeros give 4096.
  const auto number = [&bytes](std::size_t from) {
    std::uint64_t value = 0;
    for (int b = 7; b >= 0; --b)
      value = value << 8 | static_cast<unsigned char>(bytes[from + static_cast<std::size_t>(b)]);
    return value;
  };
  while (at + 16 <= bytes.size()) {
    const std::uint64_t offset = number(at);
    const std::uint64_t size = number(at + 8);
    at += 16;
    if (at + size > bytes.size())
      fail("the disk's log is cut short");
    writes.push_back({offset, bytes.substr(at, size)});
    at += size;
  }
  return writes;
}

std::string subsetName(const Subset &subset) {
  switch (subset.kind) {
  case SubsetKind::None:
    return "none";
  case SubsetKind::All:
    return "all";
  case SubsetKind::Prefix:
    return "prefix (seed " + std::to_string(subset.seed) + ")";
  case SubsetKind::Random:
    return "random whole writes (seed " + std::to_string(subset.seed) + ")";
  case SubsetKind::Torn:
    return "random torn writes (seed " + std::to_string(subset.seed) + ")";
  }
  return "?";
}

// Changes the image in place, so give it a copy if other subsets are to follow. Equal seeds, kinds
// and writes choose the same pieces, as long as the order of the random draws below stays as it
// is.
std::string applyWrites(const fs::path &image, const std::vector<PendingWrite> &writes,
                        const Subset &subset) {
  std::mt19937 random(subset.seed);
  const auto coin = [&random] { return (random() & 1) != 0; };
  // The remainder runs from 0 to the number of writes inclusive: with 3 writes the prefix is 0, 1,
  // 2 or 3 long.
  const std::size_t prefix = subset.kind == SubsetKind::Prefix ? random() % (writes.size() + 1) : 0;
  const int fd = open(image.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd == -1)
    fail("can't open " + image.string());
  std::string applied;
  std::size_t whole = 0;
  std::size_t torn = 0;
  // Arrival order matters where writes overlap: the later one must win.
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const PendingWrite &write = writes[i];
    bool all = false;
    bool tear = false;
    switch (subset.kind) {
    case SubsetKind::None:
      break;
    case SubsetKind::All:
      all = true;
      break;
    case SubsetKind::Prefix:
      all = i < prefix;
      break;
    case SubsetKind::Random:
      all = coin();
      break;
    case SubsetKind::Torn: {
      // One write in three, roughly, is dropped (0), applied whole (1) or torn (2).
      const auto pick = random() % 3;
      all = pick == 1;
      tear = pick == 2;
      break;
    }
    }
    if (!all && !tear)
      continue;
    // The pieces between 4 KiB boundaries of the disk.
    std::uint64_t at = write.offset;
    const std::uint64_t end = write.offset + write.bytes.size();
    std::size_t pieces = 0;
    std::size_t kept = 0;
    while (at < end) {
      // A write of 8192 bytes at 6144 splits at 8192 and 12288 into pieces of 2048, 4096 and 2048
      // bytes.
      const std::uint64_t next = std::min(end, (at / kSector + 1) * kSector);
      ++pieces;
      // A torn write tosses a coin per piece, so it may also end up with none or all of them.
      if (all || coin()) {
        ++kept;
        const std::size_t from = static_cast<std::size_t>(at - write.offset);
        if (pwrite(fd, write.bytes.data() + from, static_cast<std::size_t>(next - at),
                   static_cast<off_t>(at)) != static_cast<ssize_t>(next - at))
          fail("can't write " + image.string());
      }
      at = next;
    }
    if (all) {
      ++whole;
      // Bounds the list of indices in the message; the counts still cover the rest.
      if (applied.size() < 300)
        applied += " " + std::to_string(i);
    } else {
      ++torn;
      if (applied.size() < 300)
        applied += " " + std::to_string(i) + "(" + std::to_string(kept) + "/" +
                   std::to_string(pieces) + " sectors)";
    }
  }
  close(fd);
  if (applied.size() >= 300)
    applied += " ...";
  return subsetName(subset) + ": " + std::to_string(whole) + " whole and " + std::to_string(torn) +
         " torn of " + std::to_string(writes.size()) + " unflushed writes" +
         (applied.empty() ? "" : ":" + applied);
}

std::string repair(const FileSystemKind &kind, const fs::path &image, const fs::path &scratch,
                   bool &fixed) {
  fixed = false;
  if (kind.name == "xfs") {
    // xfs_repair wants the log replayed first, which a mount does.
    { Mount replay(kind, image, scratch / "replay"); }
    // The replay mount's scope has ended, so it was unmounted before this. fixed stays false for
    // xfs.
    const CommandResult result = run({"xfs_repair", image.string()});
    return result.exitStatus == 0 ? "" : "xfs_repair: " + result.output;
  }
  // -f checks even a file system marked clean, and -y answers yes to the repairs.
  const CommandResult result = run({"e2fsck", "-fy", image.string()});
  fixed = result.exitStatus == 1 || result.exitStatus == 2;
  // 1 and 2: errors corrected.
  return result.exitStatus >= 0 && result.exitStatus <= 2
             ? ""
             : "e2fsck ended with " + std::to_string(result.exitStatus) + ": " + result.output;
}

// Returns at once, without waiting. A program that can't be executed shows up later as status 127
// from poll.
Started start(const std::vector<std::string> &words, const fs::path &output,
              const std::vector<std::string> &environment) {
  const pid_t pid = fork();
  if (pid < 0)
    fail("fork failed");
  if (pid == 0) {
    testing_support::restoreDefaultSignals();
    // In a session of its own, the program does not get the signals a terminal sends to the test's
    // process group.
    setsid();
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = open("/dev/null", O_RDONLY);
    dup2(out, STDOUT_FILENO);
    dup2(null, STDIN_FILENO);
    // putenv keeps the pointer, not a copy, so these strings must live until the exec.
    std::vector<std::string> variables = environment;
    for (std::string &variable : variables)
      putenv(variable.data());
    execWords(words);
  }
  return {.pid = pid, .output = output};
}

// Empty while the program runs. A result reaps it and sets pid to -1, which waitpid would take as
// any child, so don't poll again after that.
std::optional<int> poll(Started &started) {
  int status = 0;
  const pid_t got = waitpid(started.pid, &status, WNOHANG);
  if (got == 0)
    return std::nullopt;
  started.pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives -2 if poll already took the status, -1 if the kill ended it, and the exit status if it had
// finished by itself before.
int killAndWait(Started &started) {
  if (started.pid == -1)
    return -2;
  kill(started.pid, SIGKILL);
  const int status = waitFor(started.pid);
  started.pid = -1;
  return status;
}

} // namespace powerloss
