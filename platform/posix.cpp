// POSIX (Linux) implementation of the platform layer.
#include "platform/platform.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <type_traits>
#include <unistd.h>

namespace platform {

SystemError lastSystemError() {
  const int code = errno;
  SystemError error;
  // The POSIX strerror_r fills the buffer; the GNU one may return a static
  // text instead. Both forms are handled by looking at what came back.
  const auto result = strerror_r(code, error.text, sizeof error.text);
  if constexpr (std::is_same_v<decltype(result), char *>) {
    if (result != error.text)
      std::snprintf(error.text, sizeof error.text, "%s", result);
  } else if (result != 0) {
    std::snprintf(error.text, sizeof error.text, "Unknown error %d", code);
  }
  errno = code;
  return error;
}

bool lastFailureWasNoSpace() {
  const int code = errno;
  return code == ENOSPC || code == EDQUOT;
}

const char kPathSeparator = '/';

bool isPathSeparator(char c) { return c == '/'; }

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
  if (resolved.size() >= out.size())
    return false;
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

bool isDirectory(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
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
File openRegular(const char *path, int flags) {
  int descriptor;
  do {
    descriptor = open(path, flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (descriptor == -1 && errno == EINTR);
  File file(descriptor);
  if (!file.isOpen())
    return file;
  struct stat st;
  if (fstat(descriptor, &st) != 0 || !S_ISREG(st.st_mode))
    return File();
  fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
  return file;
}

} // namespace

File openForReading(const char *path) { return openRegular(path, O_RDONLY); }

File openForUpdate(const char *path) { return openRegular(path, O_RDWR); }

bool lockFile(const File &file, LockKind kind) {
  const int operation = kind == LockKind::Shared ? LOCK_SH : LOCK_EX;
  int result;
  do {
    result = flock(fd(file), operation);
  } while (result == -1 && errno == EINTR);
  return result == 0;
}

bool fileLength(const File &file, std::uint64_t &length) {
  struct stat st;
  if (fstat(fd(file), &st) != 0 || st.st_size < 0)
    return false;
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
    if (put <= 0)
      return false;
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

bool closeFile(File &file) {
  if (!file.isOpen())
    return true;
  const int descriptor = fd(file);
  file.handle = -1;
  // After EINTR the descriptor is gone on Linux; retrying could close another.
  return close(descriptor) == 0 || errno == EINTR;
}

PathKind probePath(const char *path) {
  // Most paths tested name nothing at all, not even a dangling link, which
  // one lstat tells without the failed open and the lstat behind it.
  struct stat status;
  if (lstat(path, &status) != 0 && errno == ENOENT)
    return PathKind::Missing;
  int descriptor;
  do {
    descriptor = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (descriptor == -1 && errno == EINTR);
  if (descriptor == -1) {
    // Something is there that does not open for reading: a dangling link or
    // an unreadable object. It is not an existing file, and nothing may be
    // created through it either.
    struct stat st;
    return lstat(path, &st) == 0 ? PathKind::Blocked : PathKind::Missing;
  }
  File file(descriptor);
  struct stat st;
  if (fstat(descriptor, &st) == 0 && S_ISDIR(st.st_mode))
    return PathKind::Blocked;
  return PathKind::File;
}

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

bool pendingFileHoldsFinalName(const char *) { return false; }

PendingFile::~PendingFile() {
  if (!published && tempPath[0] != '\0')
    unlink(tempPath);
}

bool createPendingFile(const char *finalPath, PendingFile &pending) {
  char folder[sizeof pending.tempPath];
  if (!folderOf(finalPath, folder))
    return false;
  pending.tempPath[0] = '\0';
  pending.published = false;

  // A nameless file in the target folder vanishes by itself if the run dies.
  if (procFdAvailable()) {
    int descriptor;
    do {
      descriptor = open(folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, newFileMode());
    } while (descriptor == -1 && errno == EINTR);
    if (descriptor != -1) {
      pending.file = File(descriptor);
      return true;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
      return false;
  }

  // Otherwise a hidden temporary name beside the final one.
  const int written =
      std::snprintf(pending.tempPath, sizeof pending.tempPath, "%s.zarnik-XXXXXX", folder);
  if (written < 0 || static_cast<std::size_t>(written) >= sizeof pending.tempPath) {
    pending.tempPath[0] = '\0';
    return false;
  }
  const int descriptor = mkostemp(pending.tempPath, O_CLOEXEC);
  if (descriptor == -1) {
    pending.tempPath[0] = '\0';
    return false;
  }
  pending.file = File(descriptor);
  fchmod(descriptor, newFileMode());
  return true;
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

} // namespace

PublishResult publishPendingFile(PendingFile &pending, const char *finalPath) {
  int result;
  if (pending.tempPath[0] == '\0') {
    result = linkNameless(pending, finalPath);
  } else {
    // link() never replaces an existing name, unlike rename().
    result = link(pending.tempPath, finalPath);
  }
  const int linkError = errno;
  const bool closed = closeFile(pending.file);
  if (result != 0)
    return linkError == EEXIST ? PublishResult::Exists : PublishResult::Failed;
  if (!closed) {
    unlink(finalPath);
    return PublishResult::Failed;
  }
  pending.published = true;
  if (pending.tempPath[0] != '\0')
    unlink(pending.tempPath);
  return PublishResult::Published;
}

// ---------------------------------------------------------------------------
// Read-only view

MappedView::~MappedView() {
  if (base != nullptr)
    munmap(const_cast<std::uint8_t *>(base), static_cast<std::size_t>(length));
}

bool mapFile(const File &file, std::uint64_t length, MappedView &view) {
  if (length == 0 || length > SIZE_MAX)
    return false;
  void *address =
      mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_SHARED, fd(file), 0);
  if (address == MAP_FAILED)
    return false;
  view.base = static_cast<const std::uint8_t *>(address);
  view.length = length;
  return true;
}

std::span<const std::uint8_t> mapRange(MappedView &view, std::uint64_t offset, std::size_t size) {
  if (view.base == nullptr || offset > view.length || view.length - offset < size)
    return {};
  return {view.base + offset, size};
}

// ---------------------------------------------------------------------------
// Console

void waitForKey() {
  const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty == -1)
    return; // no controlling terminal: no wait
  File owner(tty);
  termios saved;
  if (tcgetattr(tty, &saved) != 0)
    return;
  termios raw = saved;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG | IEXTEN));
  raw.c_iflag &= static_cast<tcflag_t>(~(IXON | ICRNL));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(tty, TCSANOW, &raw) != 0)
    return;

  unsigned char keys[32];
  ssize_t got;
  do {
    got = read(tty, keys, sizeof keys);
  } while (got == -1 && errno == EINTR);
  // An escape sequence (arrow, function key) may arrive in pieces; the rest
  // belongs to the same press.
  if (got > 0 && keys[0] == 0x1b) {
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 1;
    if (tcsetattr(tty, TCSANOW, &raw) == 0) {
      while (read(tty, keys, sizeof keys) > 0) {
      }
    }
  }
  tcsetattr(tty, TCSANOW, &saved);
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
