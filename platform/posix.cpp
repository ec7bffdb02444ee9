// POSIX (Linux) implementation of the platform layer.
#include "platform/platform.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <termios.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

bool StreamMissing[3] = {};

// Puts something on the standard descriptor `target`, which is closed and
// the lowest closed one, so that the next open takes it.
bool takeStandardDescriptor(int target) {
  const int flags = target == STDIN_FILENO ? O_WRONLY : O_RDONLY;
  int descriptor = open("/dev/null", flags);
  // Without /dev/null (a bare chroot) a folder takes the place: it can be
  // neither read nor written as a stream.
  if (descriptor == -1)
    descriptor = open("/", O_RDONLY | O_DIRECTORY);
  if (descriptor == target)
    return true;
  if (descriptor != -1)
    close(descriptor);
  return false;
}

} // namespace

bool setUpProcess() {
  std::signal(SIGXFSZ, SIG_IGN);
  for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target) {
    if (fcntl(target, F_GETFD) != -1 || errno != EBADF)
      continue;
    StreamMissing[target] = true;
    if (!takeStandardDescriptor(target))
      return false;
  }
  return true;
}

bool standardStreamMissing(StandardStream stream) {
  return StreamMissing[stream == StandardStream::Output ? STDOUT_FILENO : STDERR_FILENO];
}

std::uint32_t systemCodePage() { return 65001; }

void setStreamMissing() { errno = EBADF; }

bool lastFailureWasReaderGone() { return false; }

SystemError lastSystemError() {
  const int code = errno;
  SystemError error;
  // The POSIX strerror_r fills the buffer; the GNU one may return a static
  // text instead. Both forms are handled by looking at what came back.
  const auto result = strerror_r(code, error.text, sizeof error.text);
  if constexpr (std::is_same_v<std::remove_cv_t<decltype(result)>, char *>) {
    if (result != error.text)
      std::snprintf(error.text, sizeof error.text, "%s", result);
  } else if (result != 0) {
    std::snprintf(error.text, sizeof error.text, "Unknown error %d", code);
  }
  errno = code;
  return error;
}

void setPathTooLong() { errno = ENAMETOOLONG; }

void setNotInCodePage() { errno = EILSEQ; }

namespace {

std::vector<ProgramArgument> Arguments;

} // namespace

// The system hands the arguments over as the bytes that were typed; the file
// calls take the same bytes.
std::span<ProgramArgument> programArguments(int argc, char **argv) {
  Arguments.clear();
  for (int i = 0; i < argc; ++i)
    Arguments.push_back({argv[i], true});
  return Arguments;
}

bool lastFailureWasNoSpace() {
  const int code = errno;
  return code == ENOSPC || code == EDQUOT;
}

bool lastFailureWasTooManyFiles() {
  const int code = errno;
  return code == EMFILE || code == ENFILE;
}

const char kPathSeparator = '/';

// Paths are bytes: every character is one.
std::size_t characterLength(std::string_view, std::size_t) { return 1; }

// A byte that starts no well-formed sequence is a character of its own.
std::size_t textCharacterLength(std::string_view text, std::size_t position) {
  const std::size_t length = utf8SequenceLength(text, position);
  return length == 0 ? 1 : length;
}

bool separatorsEndCharacters() { return true; }

bool isPathSeparator(char c) { return c == '/'; }

// Names are bytes, and so are their letters.
bool sameNameText(std::string_view a, std::string_view b) { return a == b; }

void toNativeSeparators(std::span<char> path) {
  for (char &c : path) {
    if (c == '\\')
      c = '/';
  }
}

bool levelIsReserved(std::string_view) { return false; }

bool currentDirectory(std::span<char> out) {
  if (out.empty())
    return false;
  if (getcwd(out.data(), out.size()) == nullptr) {
    out[0] = '\0';
    return false;
  }
  return true;
}

bool resolveFullPath(const char *path, std::span<char> out) {
  if (out.empty())
    return false;
  out[0] = '\0';
  const std::string_view argument(path);

  // Start from the current directory unless the argument is absolute; the
  // levels of both are then resolved in one pass. The work happens in a
  // string, since only the result has to fit.
  std::string resolved = "/";
  auto addLevels = [&](std::string_view text) {
    while (!text.empty()) {
      const std::size_t slash = text.find('/');
      const std::string_view level = text.substr(0, slash);
      text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
      if (level.empty() || level == ".")
        continue;
      if (level == "..") {
        // Back to the separator before the last level; the root stays.
        if (resolved.size() > 1)
          resolved.erase(resolved.rfind('/', resolved.size() - 2) + 1);
        continue;
      }
      resolved.append(level);
      resolved.push_back('/');
    }
  };
  if (argument.empty() || argument.front() != '/') {
    char base[4096];
    if (getcwd(base, sizeof base) == nullptr)
      return false;
    addLevels(base);
  }
  addLevels(argument);
  // Every level was added with a separator behind it; keep that only where
  // the argument itself ended in one (or where the result is the root).
  const bool keepTrailing = !argument.empty() && argument.back() == '/';
  if (resolved.size() > 1 && !keepTrailing)
    resolved.pop_back();
  if (resolved.size() >= out.size()) {
    setPathTooLong();
    return false;
  }
  std::memcpy(out.data(), resolved.data(), resolved.size());
  out[resolved.size()] = '\0';
  return true;
}

bool splitFolderPart(const char *path, std::span<char> drive, std::span<char> folder) {
  const std::string_view text(path);
  const std::size_t last = text.rfind('/');
  if (drive.empty() || folder.empty())
    return false;
  drive[0] = '\0';
  folder[0] = '\0';
  if (last == std::string_view::npos)
    return true;
  const std::size_t size = last + 1;
  if (size >= folder.size())
    return false;
  std::memcpy(folder.data(), text.data(), size);
  folder[size] = '\0';
  return true;
}

bool makeDirectory(const char *path) { return mkdir(path, 0777) == 0; }

const bool kPathsIgnoreCase = false;

bool listFolderItems(const char *path,
                     const std::function<void(const char *name, ItemKind kind)> &visit) {
  DIR *folder = opendir(path);
  if (folder == nullptr)
    return false;
  std::string item(path);
  if (item.empty() || item.back() != '/')
    item += '/';
  const std::size_t base = item.size();
  errno = 0;
  while (const dirent *found = readdir(folder)) {
    const char *name = found->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
      continue;
    unsigned char type = found->d_type;
    // Some file systems leave the kind to a look at the item itself.
    if (type == DT_UNKNOWN) {
      item.resize(base);
      item += name;
      struct stat st;
      if (lstat(item.c_str(), &st) == 0)
        type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
    }
    visit(name, type == DT_REG   ? ItemKind::File
                : type == DT_DIR ? ItemKind::Folder
                                 : ItemKind::Other);
    errno = 0;
  }
  const bool complete = errno == 0;
  closedir(folder);
  return complete;
}

bool listFolder(const char *path,
                const std::function<void(const char *name, bool isFolder)> &visit) {
  return listFolderItems(
      path, [&visit](const char *name, ItemKind kind) { visit(name, kind == ItemKind::Folder); });
}

bool folderIsEmpty(const char *path) {
  DIR *folder = opendir(path);
  if (folder == nullptr)
    return false;
  bool empty = true;
  errno = 0;
  while (const dirent *found = readdir(folder)) {
    if (std::strcmp(found->d_name, ".") != 0 && std::strcmp(found->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  if (errno != 0)
    empty = false;
  closedir(folder);
  return empty;
}

bool isDirectory(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0)
    return false;
  if (S_ISDIR(st.st_mode))
    return true;
  errno = ENOTDIR;
  return false;
}

// ---------------------------------------------------------------------------
// Files

File &File::operator=(File &&other) noexcept {
  if (this != &other) {
    if (handle != -1)
      close(static_cast<int>(handle));
    handle = other.handle;
    other.handle = -1;
  }
  return *this;
}

File::~File() {
  if (handle != -1)
    close(static_cast<int>(handle));
}

namespace {

int fd(const File &file) { return static_cast<int>(file.handle); }

// Opens path with flags and keeps it only if it is a regular file. O_NONBLOCK
// keeps a FIFO in a file's place from stalling the open; it is cleared again.
// errno is 0 after a failure for something that is no regular file.
File openRegular(const char *path, int flags) {
  int descriptor;
  do {
    descriptor = open(path, flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (descriptor == -1 && errno == EINTR);
  File file(descriptor);
  if (!file.isOpen())
    return file;
  struct stat st;
  if (fstat(descriptor, &st) != 0)
    return File();
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL; // the reason a caller reports
    return File();
  }
  fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
  return file;
}

} // namespace

File openForReading(const char *path) { return openRegular(path, O_RDONLY); }

File openForUpdate(const char *path) { return openRegular(path, O_RDWR); }

OpenResult openIfPresent(const char *path, File &file) {
  file = openRegular(path, O_RDONLY);
  if (file.isOpen())
    return OpenResult::Opened;
  // openRegular leaves EISDIR or EINVAL when what it opened is no regular
  // file (a folder; a FIFO, a device). ENOENT and ENOTDIR: no such name (a
  // dangling link included); ELOOP: links that lead round in a circle and so
  // to no file; ENXIO and ENODEV: a socket, or a device without its driver.
  // Anything else keeps a file that is there from being read.
  switch (errno) {
  case EISDIR:
  case EINVAL:
  case ENOENT:
  case ENOTDIR:
  case ELOOP:
  case ENXIO:
  case ENODEV:
    return OpenResult::Missing;
  default:
    return OpenResult::Failed;
  }
}

bool lockFile(const File &file, LockKind kind) {
  const int operation = kind == LockKind::Shared ? LOCK_SH : LOCK_EX;
  int result;
  do {
    result = flock(fd(file), operation);
  } while (result == -1 && errno == EINTR);
  return result == 0;
}

TryLockResult tryLockFile(const File &file, LockKind kind) {
  const int operation = (kind == LockKind::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  int result;
  do {
    result = flock(fd(file), operation);
  } while (result == -1 && errno == EINTR);
  if (result == 0)
    return TryLockResult::Locked;
  return errno == EWOULDBLOCK ? TryLockResult::Busy : TryLockResult::Failed;
}

bool fileLength(const File &file, std::uint64_t &length) {
  struct stat st;
  if (fstat(fd(file), &st) != 0)
    return false;
  if (st.st_size < 0) {
    errno = EOVERFLOW;
    return false;
  }
  length = static_cast<std::uint64_t>(st.st_size);
  return true;
}

std::int64_t readAt(const File &file, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  ssize_t got;
  do {
    got = pread(fd(file), buffer.data(), buffer.size(), static_cast<off_t>(offset));
  } while (got == -1 && errno == EINTR);
  return got;
}

bool writeAllAt(const File &file, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t put = pwrite(fd(file), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (put == -1 && errno == EINTR)
      continue;
    if (put == -1)
      return false;
    if (put == 0) {
      errno = ENOSPC;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(put));
    offset += static_cast<std::uint64_t>(put);
  }
  return true;
}

std::int64_t kernelCopy(const File &src, std::uint64_t srcOffset, const File &dst,
                        std::uint64_t dstOffset, std::uint64_t count) {
  auto in = static_cast<off_t>(srcOffset);
  auto out = static_cast<off_t>(dstOffset);
  std::uint64_t copied = 0;
  while (copied < count) {
    // Stay well below the per-call limits of the kernel.
    const std::uint64_t step = count - copied < (1u << 30) ? count - copied : (1u << 30);
    const ssize_t moved =
        copy_file_range(fd(src), &in, fd(dst), &out, static_cast<std::size_t>(step), 0);
    if (moved == -1) {
      if (errno == EINTR)
        continue;
      // Files the kernel can't copy between: nothing moved yet, so the caller
      // may do the whole copy itself.
      if (copied == 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP ||
                          errno == EINVAL || errno == EBADF || errno == ETXTBSY))
        return -2;
      return -1;
    }
    if (moved == 0)
      break; // the source ended early
    copied += static_cast<std::uint64_t>(moved);
  }
  return static_cast<std::int64_t>(copied);
}

void reserveSpace(const File &file, std::uint64_t length) {
  // FALLOC_FL_KEEP_SIZE: the file's length still grows only with the writes,
  // so a write that fails leaves the same file as without the reservation.
  fallocate(fd(file), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length));
}

bool folderFileSystem(const char *path, std::uint64_t &id) {
  struct stat st;
  if (stat(path, &st) != 0)
    return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  id = static_cast<std::uint64_t>(st.st_dev);
  return true;
}

void startWriteBack(const File &file, std::uint64_t offset, std::uint64_t length) {
#if defined(__linux__)
  sync_file_range(fd(file), static_cast<off_t>(offset), static_cast<off_t>(length),
                  SYNC_FILE_RANGE_WRITE);
#else
  (void)file, (void)offset, (void)length;
#endif
}

bool truncateFile(const File &file, std::uint64_t length) {
  int result;
  do {
    result = ftruncate(fd(file), static_cast<off_t>(length));
  } while (result == -1 && errno == EINTR);
  return result == 0;
}

bool syncFile(const File &file) {
  // An interrupted flush did not fail and is asked for again. A real failure
  // is not: after it the kernel may already have dropped the dirty pages, so
  // a second fsync would report success for data that never reached the disk.
  int result;
  do {
    result = fsync(fd(file));
  } while (result == -1 && errno == EINTR);
  return result == 0;
}

bool canSyncFileSystems() {
#if defined(__linux__)
  return true;
#else
  return false;
#endif
}

bool syncFileSystemOf(const File &file) {
#if defined(__linux__)
  // Since Linux 5.8 syncfs reports a write-back that failed on the file
  // system since the file was opened.
  int result;
  do {
    result = syncfs(fd(file));
  } while (result == -1 && errno == EINTR);
  return result == 0;
#else
  return syncFile(file);
#endif
}

void syncFileSystemAt(const char *folder) {
  const int descriptor = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor == -1)
    return;
#if defined(__linux__)
  syncfs(descriptor);
#else
  fsync(descriptor);
#endif
  close(descriptor);
}

namespace {

// Descriptor numbers looked at past those a caller wants, where the soft
// limit lets the process have more: room for those it holds already (the
// standard streams, the archive, any a parent left open).
constexpr unsigned kNumbersLookedAhead = 256;

// How many descriptor numbers below count are free. A new file takes the
// lowest free number below the soft limit, so with count that limit these
// are the files the process may still open. One poll of every number tells
// (it marks a number that is not open with POLLNVAL) and opens nothing, so
// it tells where no number is free too. count is not above the soft limit.
unsigned freeDescriptorsBelow(unsigned count) {
  std::vector<pollfd> numbers(count);
  for (unsigned i = 0; i < count; ++i)
    numbers[i] = {static_cast<int>(i), 0, 0};
  unsigned free = 0;
  if (poll(numbers.data(), count, 0) >= 0) {
    for (const pollfd &number : numbers)
      free += (number.revents & POLLNVAL) != 0 ? 1u : 0u;
    return free;
  }
  // Without the memory for that poll, one number at a time.
  for (unsigned i = 0; i < count; ++i)
    free += fcntl(static_cast<int>(i), F_GETFD) == -1 && errno == EBADF ? 1u : 0u;
  return free;
}

} // namespace

unsigned openableFiles(unsigned wanted) {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return std::min(wanted, 64u);
  const rlim_t lookedAt = static_cast<rlim_t>(wanted) + kNumbersLookedAhead;
  // The soft limit is raised within the hard one by the files missing: this
  // process waits on poll, never on select, so more than FD_SETSIZE
  // descriptors do no harm.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < lookedAt) {
    const unsigned free = freeDescriptorsBelow(static_cast<unsigned>(limit.rlim_cur));
    if (free < wanted && (limit.rlim_max == RLIM_INFINITY || limit.rlim_cur < limit.rlim_max)) {
      rlimit raised = limit;
      const rlim_t missing = wanted - free;
      raised.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max - limit.rlim_cur > missing
                            ? limit.rlim_cur + missing
                            : limit.rlim_max;
      if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
        limit = raised;
    }
  }
  // Numbers past those looked at may be free too, but are not needed.
  const rlim_t counted =
      limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > lookedAt ? lookedAt : limit.rlim_cur;
  return std::min(freeDescriptorsBelow(static_cast<unsigned>(counted)), wanted);
}

void reserveOpenFiles(unsigned count) {
  // A descriptor near the top, made and closed now, grows the table once,
  // in full.
  if (count < 2)
    return;
  int source = STDERR_FILENO;
  int opened = -1;
  if (fcntl(source, F_GETFD) < 0) // standard error closed
    source = opened = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int high = source < 0 ? -1 : fcntl(source, F_DUPFD_CLOEXEC, static_cast<int>(count - 1));
  if (high >= 0)
    close(high);
  if (opened >= 0)
    close(opened);
}

bool closeFile(File &file) {
  if (!file.isOpen())
    return true;
  const int descriptor = fd(file);
  file.handle = -1;
  // After EINTR the descriptor is gone on Linux; retrying could close another.
  return close(descriptor) == 0 || errno == EINTR;
}

namespace {

// What name, looked up from folder (AT_FDCWD or an open folder), is.
PathKind probeIn(int folder, const char *name) {
  // Most paths tested name nothing at all, not even a dangling link, which
  // one lstat tells without the failed open and the lstat behind it.
  struct stat status;
  if (fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT)
      return PathKind::Missing;
  } else if (S_ISREG(status.st_mode)) {
    // A regular file opens for reading where this process may read it; one
    // it may not read is there all the same, and nothing may be created in
    // its place. For the file's owner the owner's bits decide (an access
    // control list has no say there), as they do for the files a run
    // wrote; for anyone else the system tells, still without an open and a
    // close.
    static const uid_t user = geteuid();
    if (status.st_uid == user && (status.st_mode & S_IRUSR) != 0)
      return PathKind::File;
    return faccessat(folder, name, R_OK, AT_EACCESS) == 0 ? PathKind::File : PathKind::Blocked;
  } else if (S_ISDIR(status.st_mode)) {
    return PathKind::Blocked;
  }
  int descriptor;
  do {
    descriptor = openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (descriptor == -1 && errno == EINTR);
  if (descriptor == -1) {
    // Something is there that does not open for reading: a dangling link or
    // an unreadable object. It is not an existing file, and nothing may be
    // created through it either.
    struct stat st;
    return fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? PathKind::Blocked
                                                                : PathKind::Missing;
  }
  File file(descriptor);
  struct stat st;
  if (fstat(descriptor, &st) == 0 && S_ISDIR(st.st_mode))
    return PathKind::Blocked;
  return PathKind::File;
}

} // namespace

PathKind probePath(const char *path) { return probeIn(AT_FDCWD, path); }

File openFolderForProbes(const char *path) {
  int descriptor;
  do {
    descriptor = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (descriptor == -1 && errno == EINTR);
  return File(descriptor);
}

PathKind probeName(const File &folder, const char *name, const char *) {
  return probeIn(fd(folder), name);
}

bool isSameFile(const File &file, const char *path) {
  struct stat open;
  struct stat named;
  return fstat(fd(file), &open) == 0 && stat(path, &named) == 0 && open.st_dev == named.st_dev &&
         open.st_ino == named.st_ino;
}

bool realFilePath(const File &file, const char *path, std::span<char> out) {
  char *real = realpath(path, nullptr);
  if (real == nullptr)
    return false;
  const std::size_t length = std::strlen(real);
  struct stat open;
  struct stat named;
  const bool same = fstat(fd(file), &open) == 0 && stat(real, &named) == 0 &&
                    open.st_dev == named.st_dev && open.st_ino == named.st_ino;
  if (same && length < out.size())
    std::memcpy(out.data(), real, length + 1);
  std::free(real);
  if (!same) {
    errno = ENOENT; // the name now leads to another file
    return false;
  }
  if (length >= out.size()) {
    setPathTooLong();
    return false;
  }
  return true;
}

bool linkCount(const File &file, std::uint64_t &count) {
  struct stat st;
  if (fstat(fd(file), &st) != 0)
    return false;
  count = static_cast<std::uint64_t>(st.st_nlink);
  return true;
}

bool removeFile(const char *path) { return unlink(path) == 0; }

// ---------------------------------------------------------------------------
// Files published whole

namespace {

// Mode bits a new file gets, as open(..., 0666) would give them under the
// process's umask.
mode_t newFileMode() {
  static const mode_t mode = [] {
    const mode_t mask = umask(0);
    umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

// Copies the folder part of path (up to and including its last '/') into out.
bool folderOf(const char *path, std::span<char> out) {
  const std::string_view text(path);
  const std::size_t slash = text.rfind('/');
  const std::string_view folder =
      slash == std::string_view::npos ? std::string_view("./") : text.substr(0, slash + 1);
  if (folder.size() >= out.size())
    return false;
  std::memcpy(out.data(), folder.data(), folder.size());
  out[folder.size()] = '\0';
  return true;
}

// Nameless files need /proc to be given a name by someone without special
// rights.
bool procFdAvailable() {
  static const bool available = access("/proc/self/fd", X_OK) == 0;
  return available;
}

} // namespace

namespace {

// Signals that end the tool by default and may come while it waits for a
// key or writes a file: from another program (SIGTERM, SIGINT, SIGQUIT; the
// keyboard's signal keys are plain keys during a key wait) or from the
// terminal going away (SIGHUP).
constexpr int kEndingSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};

// The pending file whose temporary name a signal removes (removeOnInterrupt),
// and the actions that were in place before the watch began.
std::atomic<PendingFile *> InterruptPending{nullptr};
struct sigaction ActionsBeforeWatch[std::size(kEndingSignals)];
bool Watched[std::size(kEndingSignals)] = {};

// Ends the process as `signal` asks, from its handler: the signal is raised
// again with its default action and arrives as soon as the handler returns
// (it is blocked until then).
void endAsSignalAsks(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  raise(signal);
}

// Puts handler in place for kEndingSignals[i], with every ending signal
// blocked while it runs, and keeps what was there in previous. False, and
// the signal left alone, where the tool was started to ignore it (it stays
// ignored) or the system refused.
bool catchEndingSignal(std::size_t i, void (*handler)(int), struct sigaction &previous) {
  if (sigaction(kEndingSignals[i], nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN)
    return false;
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  for (const int other : kEndingSignals)
    sigaddset(&action.sa_mask, other);
  return sigaction(kEndingSignals[i], &action, nullptr) == 0;
}

// Removes the watched file's temporary name, then ends the process as the
// signal asks.
void removePendingAndEnd(int signal) {
  const int saved = errno;
  const PendingFile *pending = InterruptPending.load();
  if (pending != nullptr && !pending->published && pending->tempPath[0] != '\0')
    unlink(pending->tempPath);
  endAsSignalAsks(signal);
  errno = saved;
}

// Holds the ending signals back for a scope while a pending file is watched,
// so that its name changes all at once for the handler: a signal that comes
// meanwhile is handled once the scope ends.
struct EndingSignalsHeld {
  sigset_t previous;
  bool held = false;

  EndingSignalsHeld() {
    if (InterruptPending.load() == nullptr)
      return;
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kEndingSignals)
      sigaddset(&set, signal);
    held = pthread_sigmask(SIG_BLOCK, &set, &previous) == 0;
  }
  EndingSignalsHeld(const EndingSignalsHeld &) = delete;
  EndingSignalsHeld &operator=(const EndingSignalsHeld &) = delete;
  ~EndingSignalsHeld() {
    if (held) {
      const int saved = errno;
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      errno = saved;
    }
  }
};

} // namespace

void removeOnInterrupt(PendingFile *pending) {
  if (pending == nullptr) {
    InterruptPending = nullptr;
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      if (Watched[i])
        sigaction(kEndingSignals[i], &ActionsBeforeWatch[i], nullptr);
      Watched[i] = false;
    }
    return;
  }
  InterruptPending = pending;
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    if (!Watched[i])
      Watched[i] = catchEndingSignal(i, removePendingAndEnd, ActionsBeforeWatch[i]);
  }
}

PendingFile::~PendingFile() {
  // The name goes before the watch ends: a signal in between finds it gone.
  if (!published && tempPath[0] != '\0')
    unlink(tempPath);
  if (InterruptPending.load() == this)
    removeOnInterrupt(nullptr);
}

namespace {

// Nameless files can be made in a folder whose file system then can't give
// them a name (it has no hard links). Once that is seen, the rest of the run
// uses temporary names. Files may be named on several threads at once.
std::atomic<bool> namelessFilesLink{true};

// Makes a new, empty file under a hidden temporary name in folder (which
// ends in '/'), with the mode a new file gets. The name goes to
// pending.tempPath. -1 on failure.
int createTemporaryName(const char *folder, PendingFile &pending) {
  const int written =
      std::snprintf(pending.tempPath, sizeof pending.tempPath, "%s.zarnik-XXXXXX", folder);
  if (written < 0 || static_cast<std::size_t>(written) >= sizeof pending.tempPath) {
    pending.tempPath[0] = '\0';
    return -1;
  }
  const int descriptor = mkostemp(pending.tempPath, O_CLOEXEC);
  if (descriptor == -1) {
    pending.tempPath[0] = '\0';
    return -1;
  }
  fchmod(descriptor, newFileMode());
  return descriptor;
}

} // namespace

bool createPendingFile(const char *finalPath, PendingFile &pending) {
  char folder[sizeof pending.tempPath];
  if (!folderOf(finalPath, folder))
    return false;
  pending.tempPath[0] = '\0';
  pending.published = false;

  // A nameless file in the target folder vanishes by itself if the run dies.
  if (procFdAvailable() && namelessFilesLink) {
    int descriptor;
    do {
      // Read as well as written, should its bytes have to move to a name.
      descriptor = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, newFileMode());
    } while (descriptor == -1 && errno == EINTR);
    if (descriptor != -1) {
      pending.file = File(descriptor);
      return true;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
      return false;
  }

  // Otherwise a hidden temporary name beside the final one.
  const int descriptor = createTemporaryName(folder, pending);
  if (descriptor == -1)
    return false;
  pending.file = File(descriptor);
  return true;
}

bool pendingFileOutlivesAKill(const PendingFile &pending) {
  return !pending.published && pending.tempPath[0] != '\0';
}

namespace {

// Linking a nameless file by its descriptor alone saves the walk through
// /proc; kernels before 6.10 allow it only to privileged callers and say
// ENOENT, after which the rest of the run goes through /proc.
// Files may be named on several threads at once.
std::atomic<bool> emptyPathLinkWorks{true};

int linkNameless(const PendingFile &pending, const char *finalPath) {
  if (emptyPathLinkWorks) {
    const int result = linkat(fd(pending.file), "", AT_FDCWD, finalPath, AT_EMPTY_PATH);
    if (result == 0 || errno != ENOENT)
      return result;
  }
  char source[64];
  std::snprintf(source, sizeof source, "/proc/self/fd/%d", fd(pending.file));
  const int result = linkat(AT_FDCWD, source, AT_FDCWD, finalPath, AT_SYMLINK_FOLLOW);
  // ENOENT on both ways means the folder went away, not a refusal.
  if (result == 0 || errno != ENOENT)
    emptyPathLinkWorks = false;
  return result;
}

// What link() says on a file system without hard links (EPERM on FAT).
bool hasNoHardLinks(int error) { return error == EPERM || error == EOPNOTSUPP || error == ENOSYS; }

// What renameat2 says where RENAME_NOREPLACE is not supported: by the file
// system (EINVAL), or by the kernel or the C library (ENOSYS).
bool hasNoExclusiveRename(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// Moves the bytes of the nameless pending file into a new file under a
// temporary name in the folder of finalPath, which then stands in for it.
bool moveToTemporaryName(PendingFile &pending, const char *finalPath) {
  char folder[sizeof pending.tempPath];
  if (!folderOf(finalPath, folder))
    return false;
  const int descriptor = createTemporaryName(folder, pending);
  if (descriptor == -1)
    return false;
  File named(descriptor);
  std::uint8_t buffer[65536];
  for (std::uint64_t offset = 0;;) {
    const std::int64_t got = readAt(pending.file, offset, buffer);
    if (got < 0)
      return false;
    if (got == 0)
      break;
    if (!writeAllAt(named, offset,
                    std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(got))))
      return false;
    offset += static_cast<std::uint64_t>(got);
  }
  // Its bytes reach the disk before it gets the final name, as the nameless
  // file's would have.
  if (!syncFile(named))
    return false;
  pending.file = std::move(named);
  return true;
}

// Gives the pending file's temporary name up for finalPath, never replacing
// anything there (EEXIST then), in the strongest way the file system offers:
// a hard link (the temporary name is removed once the file is published); a
// rename that refuses to replace; or, with neither, a rename once a test has
// found the name free, which replaces a file that another program makes
// under that name between the test and the rename. 0, or -1 with errno.
int nameTemporaryFile(PendingFile &pending, const char *finalPath) {
  if (link(pending.tempPath, finalPath) == 0)
    return 0;
  if (!hasNoHardLinks(errno))
    return -1;
  int result = renameat2(AT_FDCWD, pending.tempPath, AT_FDCWD, finalPath, RENAME_NOREPLACE);
  if (result != 0 && hasNoExclusiveRename(errno)) {
    struct stat st;
    if (lstat(finalPath, &st) == 0) {
      errno = EEXIST;
      return -1;
    }
    if (errno != ENOENT)
      return -1;
    result = rename(pending.tempPath, finalPath);
  }
  // Renamed: the temporary name is gone and nothing has to remove it.
  if (result == 0)
    pending.tempPath[0] = '\0';
  return result;
}

} // namespace

PublishResult publishPendingFile(PendingFile &pending, const char *finalPath) {
  const EndingSignalsHeld held;
  int result;
  if (pending.tempPath[0] == '\0') {
    result = linkNameless(pending, finalPath);
    if (result != 0 && hasNoHardLinks(errno)) {
      // The folder takes nameless files but can't name them.
      namelessFilesLink = false;
      result = moveToTemporaryName(pending, finalPath) ? nameTemporaryFile(pending, finalPath) : -1;
    }
  } else {
    result = nameTemporaryFile(pending, finalPath);
  }
  const int linkError = errno;
  const bool closed = closeFile(pending.file);
  if (result != 0) {
    errno = linkError;
    return linkError == EEXIST ? PublishResult::Exists : PublishResult::Failed;
  }
  if (!closed) {
    // The reason is the close's, not the removal's.
    const int closeError = errno;
    unlink(finalPath);
    errno = closeError;
    return PublishResult::Failed;
  }
  pending.published = true;
  if (pending.tempPath[0] != '\0')
    unlink(pending.tempPath);
  return PublishResult::Published;
}

std::uint32_t fileNameHash(std::string_view fileName) {
  std::uint32_t hash = 2166136261u; // FNV-1a
  for (const char c : fileName) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash;
}

namespace {

// Random letters and digits for a replacement's name.
void fillRandomPart(std::span<char, kReplacementRandomLength> random) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[kReplacementRandomLength];
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // Without the system's randomness the time and the process id still make
    // a name that a retry can change.
    static unsigned counter = 0;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    unsigned long long mix = static_cast<unsigned long long>(now.tv_nsec) ^
                             (static_cast<unsigned long long>(getpid()) << 20) ^ ++counter * 7919u;
    for (unsigned char &byte : bytes) {
      byte = static_cast<unsigned char>(mix);
      mix = mix * 6364136223846793005ull + 1442695040888963407ull;
      byte ^= static_cast<unsigned char>(mix >> 56);
    }
  }
  for (std::size_t i = 0; i < kReplacementRandomLength; ++i)
    random[i] = kAlphabet[bytes[i] % (sizeof kAlphabet - 1)];
}

// Writes a temporary name of finalPath's replacement (see kReplacementMark),
// with its folder and a new random part, into pending.tempPath. False ("path
// too long") where it does not fit the buffer.
bool formReplacementName(const char *finalPath, PendingFile &pending) {
  const std::string_view path(finalPath);
  const std::size_t slash = path.rfind('/');
  const std::string_view folder =
      slash == std::string_view::npos ? std::string_view("./") : path.substr(0, slash + 1);
  char random[kReplacementRandomLength];
  fillRandomPart(random);
  const std::string name =
      replacementName(path.substr(slash == std::string_view::npos ? 0 : slash + 1),
                      std::string_view(random, sizeof random));
  const int written = std::snprintf(pending.tempPath, sizeof pending.tempPath, "%.*s%s",
                                    static_cast<int>(folder.size()), folder.data(), name.c_str());
  if (written < 0 || static_cast<std::size_t>(written) >= sizeof pending.tempPath) {
    pending.tempPath[0] = '\0';
    setPathTooLong();
    return false;
  }
  return true;
}

// Gives the nameless pending file a temporary name beside finalPath. False
// with errno; pending.tempPath is then empty.
bool nameReplacement(PendingFile &pending, const char *finalPath) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (!formReplacementName(finalPath, pending))
      return false;
    if (linkNameless(pending, pending.tempPath) == 0)
      return true;
    if (errno != EEXIST)
      break;
  }
  const int error = errno;
  pending.tempPath[0] = '\0';
  errno = error;
  return false;
}

// Creates the replacement under a temporary name beside finalPath, the name
// given in the same step as the file. The descriptor, or -1 with errno;
// pending.tempPath is then empty.
int createNamedReplacement(PendingFile &pending, const char *finalPath) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (!formReplacementName(finalPath, pending))
      return -1;
    int descriptor;
    do {
      descriptor = open(pending.tempPath, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } while (descriptor == -1 && errno == EINTR);
    if (descriptor != -1)
      return descriptor;
    if (errno != EEXIST)
      break;
  }
  const int error = errno;
  pending.tempPath[0] = '\0';
  errno = error;
  return -1;
}

// Gives the new file the owner, group and permission bits of the old one.
// The owner and group go first: changing them may clear set-id bits.
bool takeOwnership(int descriptor, const struct stat &old) {
  struct stat now;
  if (fstat(descriptor, &now) != 0)
    return false;
  if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
      fchown(descriptor, old.st_uid, old.st_gid) != 0)
    return false;
  fchmod(descriptor, old.st_mode & 07777);
  return true;
}

} // namespace

ReplacementResult createReplacementFile(const char *finalPath, const File &replaced,
                                        PendingFile &pending) {
  pending.tempPath[0] = '\0';
  pending.published = false;
  struct stat old;
  if (fstat(fd(replaced), &old) != 0)
    return ReplacementResult::Failed;
  // A name is formed (and its length checked) first, also for a nameless
  // file, which is given one at the end.
  if (!formReplacementName(finalPath, pending))
    return ReplacementResult::Failed;

  int descriptor = -1;
  if (procFdAvailable()) {
    char folder[sizeof pending.tempPath];
    if (!folderOf(finalPath, folder))
      return ReplacementResult::Failed;
    do {
      descriptor = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    } while (descriptor == -1 && errno == EINTR);
    if (descriptor != -1)
      pending.tempPath[0] = '\0';
    else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
      return ReplacementResult::Failed;
  }
  if (descriptor == -1) {
    descriptor = createNamedReplacement(pending, finalPath);
    if (descriptor == -1)
      return ReplacementResult::Failed;
  }
  pending.file = File(descriptor);
  if (!takeOwnership(descriptor, old)) {
    const int error = errno;
    closeFile(pending.file);
    if (pending.tempPath[0] != '\0')
      unlink(pending.tempPath);
    pending.tempPath[0] = '\0';
    errno = error;
    return ReplacementResult::OwnerNotKept;
  }
  return ReplacementResult::Created;
}

bool replacePendingFile(PendingFile &pending, const char *finalPath, File &) {
  // From its naming to the rename, a signal waits: the file is either
  // nameless or in place when the handler looks.
  const EndingSignalsHeld held;
  if (pending.tempPath[0] == '\0' && !nameReplacement(pending, finalPath))
    return false;
  if (!closeFile(pending.file))
    return false; // the destructor removes the temporary file
  if (rename(pending.tempPath, finalPath) != 0)
    return false;
  pending.published = true;
  // The rename reaches the disk with the folder.
  syncFolderOf(finalPath);
  return true;
}

void syncFolderOf(const char *path) {
  char folder[kMaxPendingPath];
  if (!folderOf(path, folder))
    return;
  const int descriptor = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor != -1) {
    fsync(descriptor);
    close(descriptor);
  }
}

// ---------------------------------------------------------------------------
// Console

namespace {

// The terminal during a key wait, and its settings from before the wait, for
// the signal handler to put back.
int WaitTerminal = -1;
termios SavedSettings;

// Puts the terminal back, then ends the process as the signal asks.
void endDuringWait(int signal) {
  if (WaitTerminal != -1)
    tcsetattr(WaitTerminal, TCSANOW, &SavedSettings);
  endAsSignalAsks(signal);
}

// A byte read from the terminal that belongs to the next press: reading one
// byte too far is the only way to see that some sequences have ended.
unsigned char PendingKey = 0;
bool KeyPending = false;

// The next byte from the terminal: the pending one, or a byte read within
// `milliseconds` (-1: however long it takes). False if none came.
bool nextKeyByte(int tty, int milliseconds, unsigned char &byte) {
  if (KeyPending) {
    KeyPending = false;
    byte = PendingKey;
    return true;
  }
  for (;;) {
    pollfd ready{tty, POLLIN, 0};
    const int polled = poll(&ready, 1, milliseconds);
    if (polled == -1 && errno == EINTR)
      continue;
    if (polled <= 0)
      return false;
    const ssize_t got = read(tty, &byte, 1);
    if (got == -1 && (errno == EINTR || errno == EAGAIN))
      continue;
    return got == 1;
  }
}

void keepForNextPress(unsigned char byte) {
  PendingKey = byte;
  KeyPending = true;
}

// A terminal sends the bytes of one press together; a gap this long ends it.
constexpr int kPressGapMilliseconds = 100;

// Reads the bytes of one press: a plain byte, an escape sequence (ESC [
// parameters final, ESC O key, or ESC and one key for Alt), or one UTF-8
// character. A byte that turns out to start the next press is kept for it.
void readOnePress(int tty) {
  unsigned char first = 0;
  if (!nextKeyByte(tty, -1, first))
    return;
  unsigned char byte = 0;
  if (first == 0x1b) {
    if (!nextKeyByte(tty, kPressGapMilliseconds, byte))
      return; // the Esc key alone
    if (byte == 0x1b) {
      keepForNextPress(byte);
      return;
    }
    if (byte == 'O') {
      nextKeyByte(tty, kPressGapMilliseconds, byte);
      return;
    }
    if (byte != '[')
      return; // Alt and a key
    // Parameter and intermediate bytes, up to the final byte.
    while (nextKeyByte(tty, kPressGapMilliseconds, byte)) {
      if (byte >= 0x40 && byte <= 0x7e)
        return;
      if (byte < 0x20 || byte > 0x3f) {
        keepForNextPress(byte);
        return;
      }
    }
    return;
  }
  const int continuations = first >= 0xf0 && first <= 0xf4   ? 3
                            : first >= 0xe0 && first <= 0xef ? 2
                            : first >= 0xc2 && first <= 0xdf ? 1
                                                             : 0;
  for (int i = 0; i < continuations; ++i) {
    if (!nextKeyByte(tty, kPressGapMilliseconds, byte))
      return;
    if ((byte & 0xc0) != 0x80) {
      keepForNextPress(byte);
      return;
    }
  }
}

} // namespace

namespace {

// Without a controlling terminal there is none now and there will be none
// later in the run (a process gets one only by opening a terminal itself),
// so it is looked for once.
bool NoTerminal = false;

int openTerminal() {
  if (NoTerminal)
    return -1;
  const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  NoTerminal = tty == -1;
  return tty;
}

} // namespace

bool consoleAttached() {
  static const bool attached = [] {
    const File tty(openTerminal());
    return tty.isOpen();
  }();
  return attached;
}

bool waitForKey() {
  const int tty = openTerminal();
  if (tty == -1)
    return false;
  File owner(tty);
  termios saved;
  if (tcgetattr(tty, &saved) != 0)
    return false;
  termios raw = saved;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG | IEXTEN));
  raw.c_iflag &= static_cast<tcflag_t>(~(IXON | ICRNL));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;

  // A signal that ends the tool during the wait must not leave the terminal
  // without echo and line editing. The handlers are in place before the
  // terminal changes; a signal the tool was started to ignore stays ignored.
  SavedSettings = saved;
  WaitTerminal = tty;
  struct sigaction previous[std::size(kEndingSignals)];
  bool handled[std::size(kEndingSignals)] = {};
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
    handled[i] = catchEndingSignal(i, endDuringWait, previous[i]);

  // TCSANOW keeps the keys typed ahead: each of them ends one wait.
  if (tcsetattr(tty, TCSANOW, &raw) == 0)
    readOnePress(tty);
  tcsetattr(tty, TCSANOW, &saved);

  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    if (handled[i])
      sigaction(kEndingSignals[i], &previous[i], nullptr);
  }
  WaitTerminal = -1;
  return true;
}

} // namespace platform

// ---------------------------------------------------------------------------
// Threads and waits

namespace platform {

static_assert(sizeof(pthread_mutex_t) <= sizeof(WaitObject::storage));
static_assert(sizeof(pthread_cond_t) <= sizeof(WaitObject::storage));
static_assert(alignof(pthread_mutex_t) <= alignof(WaitObject));
static_assert(alignof(pthread_cond_t) <= alignof(WaitObject));

namespace {

pthread_mutex_t *mutexOf(Mutex &mutex) {
  return std::launder(reinterpret_cast<pthread_mutex_t *>(mutex.object.storage));
}

pthread_cond_t *conditionOf(Condition &condition) {
  return std::launder(reinterpret_cast<pthread_cond_t *>(condition.object.storage));
}

struct ThreadStart {
  void (*body)(void *);
  void *context;
};

void *runThread(void *start) {
  const ThreadStart what = *static_cast<ThreadStart *>(start);
  delete static_cast<ThreadStart *>(start);
  what.body(what.context);
  return nullptr;
}

} // namespace

unsigned usableProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0)
    return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield");
#endif
}

void yieldProcessor() { sched_yield(); }

bool startThread(Thread &thread, void (*body)(void *), void *context) {
  // The mode of new files is read by setting the umask and putting it back;
  // that must not happen while another thread makes a file or folder.
  newFileMode();
  procFdAvailable();
  auto *start = new (std::nothrow) ThreadStart{body, context};
  if (start == nullptr)
    return false;
  pthread_t id;
  if (pthread_create(&id, nullptr, runThread, start) != 0) {
    delete start;
    return false;
  }
  thread.handle = static_cast<std::intptr_t>(id);
  thread.running = true;
  return true;
}

void joinThread(Thread &thread) {
  if (!thread.running)
    return;
  pthread_join(static_cast<pthread_t>(thread.handle), nullptr);
  thread.running = false;
}

Mutex::Mutex() { new (object.storage) pthread_mutex_t(PTHREAD_MUTEX_INITIALIZER); }
Mutex::~Mutex() { pthread_mutex_destroy(mutexOf(*this)); }
void lockMutex(Mutex &mutex) { pthread_mutex_lock(mutexOf(mutex)); }
void unlockMutex(Mutex &mutex) { pthread_mutex_unlock(mutexOf(mutex)); }

Condition::Condition() { new (object.storage) pthread_cond_t(PTHREAD_COND_INITIALIZER); }
Condition::~Condition() { pthread_cond_destroy(conditionOf(*this)); }
void waitCondition(Condition &condition, Mutex &mutex) {
  pthread_cond_wait(conditionOf(condition), mutexOf(mutex));
}
void wakeOne(Condition &condition) { pthread_cond_signal(conditionOf(condition)); }
void wakeAll(Condition &condition) { pthread_cond_broadcast(conditionOf(condition)); }

} // namespace platform

// ---------------------------------------------------------------------------
// Standard output as data

namespace platform {

// POSIX writes bytes as they are.
void setStandardOutputBinary() {}

OutputResult writeStandardOutput(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t put = write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR)
      continue;
    if (put <= 0) {
      if (put == 0)
        errno = EIO;
      return OutputResult::Failed;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(put));
  }
  return OutputResult::Written;
}

std::uint64_t sendToStandardOutput(const File &src, std::uint64_t offset, std::uint64_t count) {
  auto in = static_cast<off_t>(offset);
  std::uint64_t sent = 0;
  while (sent < count) {
    // Stay below the most one call sends.
    const std::uint64_t step = std::min<std::uint64_t>(count - sent, 1u << 30);
    const ssize_t moved = sendfile(STDOUT_FILENO, fd(src), &in, static_cast<std::size_t>(step));
    if (moved < 0 && errno == EINTR)
      continue;
    if (moved <= 0)
      break;
    sent += static_cast<std::uint64_t>(moved);
  }
  return sent;
}

} // namespace platform

// ---------------------------------------------------------------------------
// Text in code pages: reading names

namespace platform {

namespace {

// How the bytes of a code page make its characters.
enum class CodePageForm { SingleByte, DoubleByte, Utf8 };

struct CodePageSource {
  std::uint32_t codePage;
  const char *iconvName; // glibc's converter; none for UTF-8, read here
  CodePageForm form;
};

// The code pages names are read in: the same list as the Windows build's.
constexpr CodePageSource kCodePageSources[] = {
    {437, "IBM437", CodePageForm::SingleByte},  {850, "IBM850", CodePageForm::SingleByte},
    {852, "IBM852", CodePageForm::SingleByte},  {866, "IBM866", CodePageForm::SingleByte},
    {874, "CP874", CodePageForm::SingleByte},   {932, "CP932", CodePageForm::DoubleByte},
    {936, "CP936", CodePageForm::DoubleByte},   {949, "CP949", CodePageForm::DoubleByte},
    {950, "CP950", CodePageForm::DoubleByte},   {1250, "CP1250", CodePageForm::SingleByte},
    {1251, "CP1251", CodePageForm::SingleByte}, {1252, "CP1252", CodePageForm::SingleByte},
    {1253, "CP1253", CodePageForm::SingleByte}, {1254, "CP1254", CodePageForm::SingleByte},
    {1255, "CP1255", CodePageForm::SingleByte}, {1256, "CP1256", CodePageForm::SingleByte},
    {1257, "CP1257", CodePageForm::SingleByte}, {1258, "CP1258", CodePageForm::SingleByte},
    {65001, nullptr, CodePageForm::Utf8},
};
constexpr std::size_t kCodePageCount = std::size(kCodePageSources);

// Where glibc's tables and Windows' part ways, as found by reading every
// byte and byte pair both ways. The Windows side is Wine's tables (made from
// Microsoft's, and the ones a test can run): glibc knows no character for a
// byte from 80 to 9F that Windows reads as the C1 control of that number
// (1252's 81, 8D, 8F, 90, 9D; 932's and 949's 80; the gaps of 874, 1250 and
// the rest), for 1255's CA (U+05BA, HEBREW POINT HOLAM HASER FOR VAV), nor
// for the user-defined rows of the double-byte code pages, which Windows
// reads as characters of the Private Use Area (936's A1-A7 40-A0, AA-AF and
// F8-FE A1-FE and the codes GBK left open; 949's C9 and FE; 950's 81-A0 and
// FA-FE).
struct SingleByteFix {
  std::uint32_t codePage;
  std::uint8_t byte;
  char32_t reading;
};
constexpr SingleByteFix kSingleByteFixes[] = {{1255, 0xCA, 0x05BA}};

// Leads firstLead to lastLead, each with the second bytes firstTrail to
// lastTrail, read as consecutive characters from `first` on; the next
// lead's start perLead characters further.
struct PrivateUseRun {
  std::uint32_t codePage;
  std::uint8_t firstLead, lastLead, firstTrail, lastTrail;
  char32_t first;
  std::uint16_t perLead;
};
// clang-format off
constexpr PrivateUseRun kPrivateUseRuns[] = {
    {936, 0xA1, 0xA1, 0x40, 0x7E, 0xE4C6, 0},
    {936, 0xA1, 0xA1, 0x80, 0xA0, 0xE505, 0},
    {936, 0xA2, 0xA2, 0x40, 0x7E, 0xE526, 0},
    {936, 0xA2, 0xA2, 0x80, 0xA0, 0xE565, 0},
    {936, 0xA2, 0xA2, 0xAB, 0xB0, 0xE766, 0},
    {936, 0xA2, 0xA2, 0xE3, 0xE4, 0xE76C, 0},
    {936, 0xA2, 0xA2, 0xEF, 0xF0, 0xE76E, 0},
    {936, 0xA2, 0xA2, 0xFD, 0xFE, 0xE770, 0},
    {936, 0xA3, 0xA3, 0x40, 0x7E, 0xE586, 0},
    {936, 0xA3, 0xA3, 0x80, 0xA0, 0xE5C5, 0},
    {936, 0xA4, 0xA4, 0x40, 0x7E, 0xE5E6, 0},
    {936, 0xA4, 0xA4, 0x80, 0xA0, 0xE625, 0},
    {936, 0xA4, 0xA4, 0xF4, 0xFE, 0xE772, 0},
    {936, 0xA5, 0xA5, 0x40, 0x7E, 0xE646, 0},
    {936, 0xA5, 0xA5, 0x80, 0xA0, 0xE685, 0},
    {936, 0xA5, 0xA5, 0xF7, 0xFE, 0xE77D, 0},
    {936, 0xA6, 0xA6, 0x40, 0x7E, 0xE6A6, 0},
    {936, 0xA6, 0xA6, 0x80, 0xA0, 0xE6E5, 0},
    {936, 0xA6, 0xA6, 0xB9, 0xC0, 0xE785, 0},
    {936, 0xA6, 0xA6, 0xD9, 0xDF, 0xE78D, 0},
    {936, 0xA6, 0xA6, 0xEC, 0xED, 0xE794, 0},
    {936, 0xA6, 0xA6, 0xF3, 0xF3, 0xE796, 0},
    {936, 0xA6, 0xA6, 0xF6, 0xFE, 0xE797, 0},
    {936, 0xA7, 0xA7, 0x40, 0x7E, 0xE706, 0},
    {936, 0xA7, 0xA7, 0x80, 0xA0, 0xE745, 0},
    {936, 0xA7, 0xA7, 0xC2, 0xD0, 0xE7A0, 0},
    {936, 0xA7, 0xA7, 0xF2, 0xFE, 0xE7AF, 0},
    {936, 0xA8, 0xA8, 0x96, 0xA0, 0xE7BC, 0},
    {936, 0xA8, 0xA8, 0xBC, 0xBC, 0xE7C7, 0},
    {936, 0xA8, 0xA8, 0xBF, 0xBF, 0xE7C8, 0},
    {936, 0xA8, 0xA8, 0xC1, 0xC4, 0xE7C9, 0},
    {936, 0xA8, 0xA8, 0xEA, 0xFE, 0xE7CD, 0},
    {936, 0xA9, 0xA9, 0x58, 0x58, 0xE7E2, 0},
    {936, 0xA9, 0xA9, 0x5B, 0x5B, 0xE7E3, 0},
    {936, 0xA9, 0xA9, 0x5D, 0x5F, 0xE7E4, 0},
    {936, 0xA9, 0xA9, 0x89, 0x95, 0xE7E7, 0},
    {936, 0xA9, 0xA9, 0x97, 0xA3, 0xE7F4, 0},
    {936, 0xA9, 0xA9, 0xF0, 0xFE, 0xE801, 0},
    {936, 0xAA, 0xAF, 0xA1, 0xFE, 0xE000, 94},
    {936, 0xD7, 0xD7, 0xFA, 0xFE, 0xE810, 0},
    {936, 0xF8, 0xFD, 0xA1, 0xFE, 0xE234, 94},
    {936, 0xFE, 0xFE, 0x50, 0x7E, 0xE815, 0},
    {936, 0xFE, 0xFE, 0x80, 0xA0, 0xE844, 0},
    {936, 0xFE, 0xFE, 0xA1, 0xFE, 0xE468, 0},
    {949, 0xC9, 0xC9, 0xA1, 0xFE, 0xE000, 0},
    {949, 0xFE, 0xFE, 0xA1, 0xFE, 0xE05E, 0},
    {950, 0x81, 0x8D, 0x40, 0x7E, 0xEEB8, 157},
    {950, 0x81, 0x8D, 0xA1, 0xFE, 0xEEF7, 157},
    {950, 0x8E, 0xA0, 0x40, 0x7E, 0xE311, 157},
    {950, 0x8E, 0xA0, 0xA1, 0xFE, 0xE350, 157},
    {950, 0xFA, 0xFE, 0x40, 0x7E, 0xE000, 157},
    {950, 0xFA, 0xFE, 0xA1, 0xFE, 0xE03F, 157},
};
// clang-format on

// What a byte or a pair reads as: a character, or one of these.
constexpr char32_t kNoText = 0xFFFFFFFF;
constexpr char32_t kLeadByte = 0xFFFFFFFE; // the first of two bytes

using Readings = std::array<char32_t, 256>;

// The readings of one code page, made from glibc's converter when first
// needed (every single byte at once, the pairs of a lead byte when a name
// first holds it) and kept for the run: a name then costs a table look-up
// per character, and glibc's converters that compose (1255, 1258 join a
// letter and the accent after it into one character, which Windows never
// does) never see more than one character at a time.
struct CodePageTable {
  std::once_flag singlesMade;
  bool usable = false;
  Readings singles{};
  std::mutex pairsGuard; // the descriptor, once singles are made
  iconv_t descriptor = reinterpret_cast<iconv_t>(-1);
  std::atomic<const Readings *> pairs[128] = {};
  std::unique_ptr<Readings> pairStorage[128];

  ~CodePageTable() {
    if (descriptor != reinterpret_cast<iconv_t>(-1))
      iconv_close(descriptor);
  }
};

CodePageTable CodePageTables[kCodePageCount];

std::size_t codePageIndex(std::uint32_t codePage) {
  for (std::size_t i = 0; i < kCodePageCount; ++i)
    if (kCodePageSources[i].codePage == codePage)
      return i;
  return kCodePageCount;
}

// glibc's reading of one character's bytes: kLeadByte for a byte that begins
// a longer one, kNoText where the bytes are not exactly one character.
char32_t glibcReading(iconv_t descriptor, const char *bytes, std::size_t length) {
  iconv(descriptor, nullptr, nullptr, nullptr, nullptr);
  wchar_t wide[4];
  char *in = const_cast<char *>(bytes);
  char *out = reinterpret_cast<char *>(wide);
  std::size_t inLeft = length;
  std::size_t outLeft = sizeof wide;
  if (iconv(descriptor, &in, &inLeft, &out, &outLeft) == static_cast<std::size_t>(-1))
    return errno == EINVAL && length == 1 ? kLeadByte : kNoText;
  if (iconv(descriptor, nullptr, nullptr, &out, &outLeft) == static_cast<std::size_t>(-1))
    return kNoText;
  if (sizeof wide - outLeft != sizeof(wchar_t))
    return kNoText;
  return static_cast<char32_t>(wide[0]);
}

void makeSingles(const CodePageSource &source, CodePageTable &table) {
  if (source.form == CodePageForm::Utf8) {
    table.usable = true;
    return;
  }
  table.descriptor = iconv_open("WCHAR_T", source.iconvName);
  if (table.descriptor == reinterpret_cast<iconv_t>(-1))
    return;
  for (unsigned byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    char32_t reading = byte < 0x80 ? byte : glibcReading(table.descriptor, &c, 1);
    if (reading == kLeadByte && source.form == CodePageForm::SingleByte)
      reading = kNoText;
    table.singles[byte] = reading;
  }
  // glibc knows some leads of user-defined rows only as bytes of no
  // character (950's 81 to A0 and FA to FE, 949's C9 and FE).
  for (const PrivateUseRun &run : kPrivateUseRuns)
    if (run.codePage == source.codePage)
      for (unsigned lead = run.firstLead; lead <= run.lastLead; ++lead)
        table.singles[lead] = kLeadByte;
  for (unsigned byte = 0x80; byte <= 0x9F; ++byte)
    if (table.singles[byte] == kNoText)
      table.singles[byte] = byte;
  for (const SingleByteFix &fix : kSingleByteFixes)
    if (fix.codePage == source.codePage)
      table.singles[fix.byte] = fix.reading;
  table.usable = true;
}

CodePageTable *tableOf(std::uint32_t codePage) {
  const std::size_t index = codePageIndex(codePage);
  if (index == kCodePageCount)
    return nullptr;
  CodePageTable &table = CodePageTables[index];
  std::call_once(table.singlesMade, [&] { makeSingles(kCodePageSources[index], table); });
  return table.usable ? &table : nullptr;
}

void fixPrivateUse(std::uint32_t codePage, std::uint8_t lead, Readings &row) {
  for (const PrivateUseRun &run : kPrivateUseRuns) {
    if (run.codePage != codePage || lead < run.firstLead || lead > run.lastLead)
      continue;
    const char32_t start = run.first + static_cast<char32_t>((lead - run.firstLead) * run.perLead);
    for (unsigned trail = run.firstTrail; trail <= run.lastTrail; ++trail)
      row[trail] = start + (trail - run.firstTrail);
  }
}

// The readings of lead followed by each byte, made on first use. Several
// threads may read names at once: the first to need a row makes it, under
// the guard that also keeps the descriptor to one thread.
const Readings &pairsOf(std::uint32_t codePage, CodePageTable &table, std::uint8_t lead) {
  std::atomic<const Readings *> &slot = table.pairs[lead - 0x80];
  if (const Readings *row = slot.load(std::memory_order_acquire))
    return *row;
  std::lock_guard<std::mutex> hold(table.pairsGuard);
  if (const Readings *row = slot.load(std::memory_order_relaxed))
    return *row;
  auto row = std::make_unique<Readings>();
  for (unsigned trail = 0; trail < 256; ++trail) {
    const char bytes[2] = {static_cast<char>(lead), static_cast<char>(trail)};
    (*row)[trail] = glibcReading(table.descriptor, bytes, 2);
  }
  fixPrivateUse(codePage, lead, *row);
  table.pairStorage[lead - 0x80] = std::move(row);
  slot.store(table.pairStorage[lead - 0x80].get(), std::memory_order_release);
  return *table.pairStorage[lead - 0x80];
}

void appendUtf8(char32_t c, std::string &out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    const char bytes[] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(bytes, 2);
  } else if (c < 0x10000) {
    const char bytes[] = {static_cast<char>(0xE0 | (c >> 12)),
                          static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (c & 0x3F))};
    out.append(bytes, 3);
  } else {
    const char bytes[] = {
        static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
        static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(bytes, 4);
  }
}

bool isUtf8(std::string_view text, std::size_t position) {
  while (position < text.size()) {
    if (static_cast<unsigned char>(text[position]) < 0x80) {
      ++position;
      continue;
    }
    const std::size_t length = utf8SequenceLength(text, position);
    if (length == 0)
      return false;
    position += length;
  }
  return true;
}

bool decodeByTable(std::uint32_t codePage, CodePageTable &table, std::string_view bytes,
                   std::size_t position, std::string &out) {
  for (; position < bytes.size(); ++position) {
    const auto byte = static_cast<unsigned char>(bytes[position]);
    if (byte < 0x80) {
      out.push_back(static_cast<char>(byte));
      continue;
    }
    char32_t reading = table.singles[byte];
    if (reading == kLeadByte) {
      if (++position == bytes.size())
        return false;
      reading = pairsOf(codePage, table, byte)[static_cast<unsigned char>(bytes[position])];
    }
    if (reading == kNoText)
      return false;
    appendUtf8(reading, out);
  }
  return true;
}

} // namespace

bool codePageKnown(std::uint32_t codePage) { return tableOf(codePage) != nullptr; }

bool decodeText(std::uint32_t codePage, std::string_view bytes, std::string &out) {
  const std::size_t start = out.size();
  // Every code page of the list reads 00 to 7F as ASCII, as Windows does.
  std::size_t ascii = 0;
  while (ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80)
    ++ascii;
  if (ascii == bytes.size()) {
    out.append(bytes);
    return true;
  }
  bool read = false;
  if (codePage == 65001) {
    read = isUtf8(bytes, ascii);
    if (read)
      out.append(bytes);
  } else if (CodePageTable *table = tableOf(codePage)) {
    out.append(bytes.substr(0, ascii));
    read = decodeByTable(codePage, *table, bytes, ascii, out);
  }
  if (!read)
    out.resize(start);
  return read;
}

} // namespace platform

// ---------------------------------------------------------------------------
// Text in code pages: the system's side, bytes shown as UTF-8 already

namespace platform {

void useUtf8Text() {}

std::size_t pathUnits(std::string_view text) { return text.size(); }

ConsoleWrite writeConsoleText(StandardStream, std::string_view) { return ConsoleWrite::NoConsole; }

bool consoleTakesText(StandardStream) { return false; }

} // namespace platform
