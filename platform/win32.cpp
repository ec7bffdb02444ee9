// Win32 implementation of the platform layer, for a 32-bit console program.
//
// Every call goes to the ANSI (*A) services, so paths are 8-bit text in the
// active code page, as the archive's names are. File positions are 64-bit
// throughout; nothing here is limited to 2 GiB.
#include "platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// Arguments are paths and must reach main as typed: no wildcard expansion by
// the runtime's start-up code.
extern "C" {
int _dowildcard = 0;
}

namespace platform {

SystemError lastSystemError() {
  const DWORD code = GetLastError();
  SystemError error;
  const DWORD length =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                     error.text, sizeof error.text, nullptr);
  if (length == 0) {
    std::snprintf(error.text, sizeof error.text, "Error %lu", static_cast<unsigned long>(code));
  } else {
    // The system's texts end in a period and CR LF; a message goes on
    // behind them on the same line.
    std::size_t end = length;
    while (end > 0 && (error.text[end - 1] == '\r' || error.text[end - 1] == '\n' ||
                       error.text[end - 1] == ' ' || error.text[end - 1] == '.'))
      --end;
    error.text[end] = '\0';
  }
  SetLastError(code);
  return error;
}

const char kPathSeparator = '\\';

bool lastFailureWasNoSpace() {
  const DWORD code = GetLastError();
  return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL;
}

// Win32 takes either slash between levels.
bool isPathSeparator(char c) { return c == '\\' || c == '/'; }

// Names are used as they stand: both of their slashes already separate levels.
void toNativeSeparators(std::span<char>) {}

namespace {

char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equalsIgnoringCase(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size())
    return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (upperAscii(text[i]) != upper[i])
      return false;
  }
  return true;
}

// Win32 opens the device itself for these names in any folder, whatever
// follows a '.' or ':' and with spaces before it: "nul.txt", "Com1 .log" and
// "aux:" all name a device. CONIN$ and CONOUT$ are the console's own.
bool isDeviceName(std::string_view level) {
  std::string_view base = level.substr(0, level.find_first_of(".:"));
  while (!base.empty() && base.back() == ' ')
    base.remove_suffix(1);
  for (const char *device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (equalsIgnoringCase(base, device))
      return true;
  }
  if (base.size() == 4 && base[3] >= '1' && base[3] <= '9')
    return equalsIgnoringCase(base.substr(0, 3), "COM") ||
           equalsIgnoringCase(base.substr(0, 3), "LPT");
  return false;
}

// ".." followed only by dots and spaces. Win32 drops the trailing dots and
// spaces of a path's last level and a trailing dot of the levels before it,
// so such a level never stands for a file or folder of its own name: it ends
// up as ".." or as no level at all (Wine, for one, turns "...\x" into "..\x").
bool reducesToParent(std::string_view level) {
  if (level.size() <= 2 || !level.starts_with(".."))
    return false;
  return level.find_first_not_of(". ", 2) == std::string_view::npos;
}

} // namespace

bool levelIsReserved(std::string_view level) {
  return reducesToParent(level) || isDeviceName(level);
}

bool currentDirectory(std::span<char> out) {
  if (out.empty())
    return false;
  const DWORD length = GetCurrentDirectoryA(static_cast<DWORD>(out.size()), out.data());
  // On success the length excludes the NUL; a result that does not fit
  // reports the size it needs instead.
  if (length == 0 || length >= out.size()) {
    out[0] = '\0';
    return false;
  }
  return true;
}

bool resolveFullPath(const char *path, std::span<char> out) {
  if (out.empty())
    return false;
  out[0] = '\0';
  // GetFullPathNameA refuses an empty name; it stands for the current
  // directory.
  if (path[0] == '\0')
    return currentDirectory(out);
  const DWORD length = GetFullPathNameA(path, static_cast<DWORD>(out.size()), out.data(), nullptr);
  if (length == 0 || length >= out.size()) {
    out[0] = '\0';
    return false;
  }
  return true;
}

bool splitFolderPart(const char *path, std::span<char> drive, std::span<char> folder) {
  if (drive.empty() || folder.empty())
    return false;
  drive[0] = '\0';
  folder[0] = '\0';
  // _splitpath_s treats parts that do not fit as a fault of the caller, which
  // goes to the runtime's invalid-parameter handler, so the lengths are
  // checked here first: the drive is "X:" or nothing, the folder part runs to
  // the last slash, the extension from the last dot behind it.
  const std::string_view text(path);
  const std::size_t driveLength = text.size() >= 2 && text[1] == ':' ? 2 : 0;
  const std::size_t lastSlash = text.find_last_of("\\/");
  const std::size_t folderEnd =
      lastSlash == std::string_view::npos || lastSlash < driveLength ? driveLength : lastSlash + 1;
  const std::string_view fileName = text.substr(folderEnd);
  const std::size_t dot = fileName.rfind('.');
  const std::size_t extensionLength = dot == std::string_view::npos ? 0 : fileName.size() - dot;
  if (folderEnd - driveLength >= _MAX_DIR || fileName.size() - extensionLength >= _MAX_FNAME ||
      extensionLength >= _MAX_EXT)
    return false;

  char driveText[_MAX_DRIVE];
  char folderText[_MAX_DIR];
  char nameText[_MAX_FNAME];
  char extensionText[_MAX_EXT];
  if (_splitpath_s(path, driveText, sizeof driveText, folderText, sizeof folderText, nameText,
                   sizeof nameText, extensionText, sizeof extensionText) != 0)
    return false;
  const std::size_t driveSize = std::strlen(driveText);
  const std::size_t folderSize = std::strlen(folderText);
  if (driveSize >= drive.size() || folderSize >= folder.size())
    return false;
  std::memcpy(drive.data(), driveText, driveSize + 1);
  std::memcpy(folder.data(), folderText, folderSize + 1);
  return true;
}

bool makeDirectory(const char *path) { return CreateDirectoryA(path, nullptr) != 0; }

bool isDirectory(const char *path) {
  const DWORD attributes = GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// ---------------------------------------------------------------------------
// Files

namespace {

HANDLE handleOf(const File &file) { return reinterpret_cast<HANDLE>(file.handle); }

std::intptr_t toHandleValue(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

// Nobody is locked out of a file the tool has open, as with the streams of a
// C runtime.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens an existing file and keeps it only if it is a file on a disk: a
// device (CON, a serial port, a pipe) has the same kind of handle and must not
// be taken for one. A directory does not open this way at all.
File openDiskFile(const char *path, DWORD access) {
  File file(toHandleValue(CreateFileA(path, access, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr)));
  if (file.isOpen() && GetFileType(handleOf(file)) != FILE_TYPE_DISK)
    return File();
  return file;
}

OVERLAPPED at(std::uint64_t offset) {
  OVERLAPPED position{};
  position.Offset = static_cast<DWORD>(offset);
  position.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return position;
}

// Largest count handed to one ReadFile or WriteFile.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

} // namespace

File &File::operator=(File &&other) noexcept {
  if (this != &other) {
    if (handle != -1)
      CloseHandle(handleOf(*this));
    handle = other.handle;
    other.handle = -1;
  }
  return *this;
}

File::~File() {
  if (handle != -1)
    CloseHandle(handleOf(*this));
}

File openForReading(const char *path) { return openDiskFile(path, GENERIC_READ); }

File openForUpdate(const char *path) { return openDiskFile(path, GENERIC_READ | GENERIC_WRITE); }

bool lockFile(const File &file, LockKind kind) {
  // Windows enforces byte-range locks on every reader and writer, so the lock
  // is taken on a range far past any byte an archive can hold (its offsets
  // are 32-bit): runs of this tool take turns on it, while the archive's own
  // bytes stay open to everybody.
  OVERLAPPED position = at(std::uint64_t{1} << 62);
  const DWORD flags = kind == LockKind::Exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0;
  return LockFileEx(handleOf(file), flags, 0, 1, 0, &position) != 0;
}

bool fileLength(const File &file, std::uint64_t &length) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(handleOf(file), &size) || size.QuadPart < 0)
    return false;
  length = static_cast<std::uint64_t>(size.QuadPart);
  return true;
}

std::int64_t readAt(const File &file, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  const std::size_t count = buffer.size() < kMaxTransfer ? buffer.size() : kMaxTransfer;
  OVERLAPPED position = at(offset);
  DWORD got = 0;
  if (!ReadFile(handleOf(file), buffer.data(), static_cast<DWORD>(count), &got, &position)) {
    // A read from an explicit position at or past the end reports the end
    // as an error.
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  }
  return static_cast<std::int64_t>(got);
}

bool writeAllAt(const File &file, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::size_t count = bytes.size() < kMaxTransfer ? bytes.size() : kMaxTransfer;
    OVERLAPPED position = at(offset);
    DWORD put = 0;
    if (!WriteFile(handleOf(file), bytes.data(), static_cast<DWORD>(count), &put, &position) ||
        put == 0)
      return false;
    bytes = bytes.subspan(put);
    offset += put;
  }
  return true;
}

// Win32 has no copy between two open files; the caller moves the bytes.
std::int64_t kernelCopy(const File &, std::uint64_t, const File &, std::uint64_t, std::uint64_t) {
  return -2;
}

void reserveSpace(const File &file, std::uint64_t length) {
  // The allocation size, not the end of file: the file still grows only with
  // the writes.
  FILE_ALLOCATION_INFO info;
  info.AllocationSize.QuadPart = static_cast<LONGLONG>(length);
  SetFileInformationByHandle(handleOf(file), FileAllocationInfo, &info, sizeof info);
}

// Win32 has no write-back that starts without waiting for it.
void startWriteBack(const File &, std::uint64_t, std::uint64_t) {}

bool truncateFile(const File &file, std::uint64_t length) {
  LARGE_INTEGER position;
  position.QuadPart = static_cast<LONGLONG>(length);
  return SetFilePointerEx(handleOf(file), position, nullptr, FILE_BEGIN) &&
         SetEndOfFile(handleOf(file));
}

bool syncFile(const File &file) { return FlushFileBuffers(handleOf(file)) != 0; }

bool closeFile(File &file) {
  if (!file.isOpen())
    return true;
  const HANDLE handle = handleOf(file);
  file.handle = -1;
  return CloseHandle(handle) != 0;
}

PathKind probePath(const char *path) {
  const File file(toHandleValue(CreateFileA(path, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                            FILE_ATTRIBUTE_NORMAL, nullptr)));
  if (file.isOpen())
    return GetFileType(handleOf(file)) == FILE_TYPE_DISK ? PathKind::File : PathKind::Blocked;
  // A folder does not open as a file, and neither does a file that someone
  // holds open without sharing it or that may not be read: something is
  // there all the same, and nothing may be created in its place.
  return GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES ? PathKind::Missing
                                                             : PathKind::Blocked;
}

// ---------------------------------------------------------------------------
// Files published whole

namespace {

// The length of the folder part of path, up to and including its last slash.
std::size_t folderLength(std::string_view path) {
  const std::size_t slash = path.find_last_of("\\/");
  return slash == std::string_view::npos ? 0 : slash + 1;
}

// GetTempFileNameA adds a name of 10 characters ("zkXXXX.tmp") and takes
// no folder longer than this.
constexpr std::size_t kMaxTempFolderLength = MAX_PATH - 14;
constexpr char kTempPrefix[] = "zk";

} // namespace

bool pendingFileHoldsFinalName(const char *finalPath) {
  return folderLength(finalPath) > kMaxTempFolderLength;
}

PendingFile::~PendingFile() {
  if (file.isOpen())
    closeFile(file);
  if (!published && tempPath[0] != '\0')
    DeleteFileA(tempPath);
}

bool createPendingFile(const char *finalPath, PendingFile &pending) {
  pending.tempPath[0] = '\0';
  pending.published = false;
  const std::string_view text(finalPath);
  const std::size_t folderSize = folderLength(text);
  if (folderSize == 0 || folderSize >= sizeof pending.tempPath)
    return false;

  if (folderSize <= kMaxTempFolderLength) {
    char folder[MAX_PATH];
    std::memcpy(folder, finalPath, folderSize);
    folder[folderSize] = '\0';
    // The name is made unique and the empty file created in one call.
    if (GetTempFileNameA(folder, kTempPrefix, 0, pending.tempPath) == 0) {
      pending.tempPath[0] = '\0';
      return false;
    }
    pending.file =
        File(toHandleValue(CreateFileA(pending.tempPath, GENERIC_WRITE, 0, nullptr,
                                       TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)));
    return pending.file.isOpen(); // the destructor removes the empty file
  }

  // A folder so deep that no temporary name fits beside the file: write the
  // file under its own name, created new so that nothing is replaced, and
  // remove it again unless it is published.
  if (text.size() >= sizeof pending.tempPath)
    return false;
  pending.file = File(toHandleValue(CreateFileA(finalPath, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                                FILE_ATTRIBUTE_NORMAL, nullptr)));
  if (!pending.file.isOpen())
    return false;
  std::memcpy(pending.tempPath, finalPath, text.size() + 1);
  return true;
}

PublishResult publishPendingFile(PendingFile &pending, const char *finalPath) {
  // A file that is open can't be renamed; and bytes whose close failed are
  // not published.
  if (!closeFile(pending.file))
    return PublishResult::Failed;
  if (std::strcmp(pending.tempPath, finalPath) == 0) {
    pending.published = true;
    return PublishResult::Published;
  }
  // Without MOVEFILE_REPLACE_EXISTING the move never replaces a file that
  // appeared under the final name in the meantime.
  if (!MoveFileExA(pending.tempPath, finalPath, MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = GetLastError();
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? PublishResult::Exists
                                                                       : PublishResult::Failed;
  }
  pending.published = true;
  return PublishResult::Published;
}

// ---------------------------------------------------------------------------
// Read-only view
//
// A 32-bit process has no room to map a large archive whole, so only the
// ranges asked for are mapped, each in a view of its own.

namespace {

std::uint64_t allocationGranularity() {
  static const std::uint64_t granularity = [] {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<std::uint64_t>(info.dwAllocationGranularity);
  }();
  return granularity;
}

} // namespace

MappedView::~MappedView() {
  // Views still mapped keep the mapping alive until they are unmapped or the
  // process ends.
  if (mapping != 0)
    CloseHandle(reinterpret_cast<HANDLE>(mapping));
}

bool mapFile(const File &file, std::uint64_t length, MappedView &view) {
  if (length == 0)
    return false;
  const HANDLE mapping = CreateFileMappingA(handleOf(file), nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr)
    return false;
  view.mapping = reinterpret_cast<std::intptr_t>(mapping);
  view.length = length;
  return true;
}

std::span<const std::uint8_t> mapRange(MappedView &view, std::uint64_t offset, std::size_t size) {
  if (view.mapping == 0 || offset > view.length || view.length - offset < size)
    return {};
  if (size == 0)
    return {};
  // A view must start at a multiple of the allocation granularity.
  const std::uint64_t start = offset & ~(allocationGranularity() - 1);
  const auto lead = static_cast<std::size_t>(offset - start);
  if (size > SIZE_MAX - lead)
    return {};
  const void *address =
      MapViewOfFile(reinterpret_cast<HANDLE>(view.mapping), FILE_MAP_READ,
                    static_cast<DWORD>(start >> 32), static_cast<DWORD>(start), lead + size);
  if (address == nullptr)
    return {};
  return {static_cast<const std::uint8_t *>(address) + lead, size};
}

// ---------------------------------------------------------------------------
// Console

namespace {

// The second code of an extended key (an arrow, a function key) is still to
// be read; it ends the next wait at once.
bool extendedCodePending = false;

// Keys that change other keys or lock a mode, but yield no code of their own.
bool isModifierKey(WORD key) {
  switch (key) {
  case VK_SHIFT:
  case VK_CONTROL:
  case VK_MENU:
  case VK_LSHIFT:
  case VK_RSHIFT:
  case VK_LCONTROL:
  case VK_RCONTROL:
  case VK_LMENU:
  case VK_RMENU:
  case VK_LWIN:
  case VK_RWIN:
  case VK_CAPITAL:
  case VK_NUMLOCK:
  case VK_SCROLL:
    return true;
  default:
    return false;
  }
}

// With processed input off, Ctrl+C reaches the wait as a key. Some consoles
// raise it as a signal all the same (Wine's, on a terminal that keeps its
// signal keys); while the tool waits, that signal must not stop it either.
BOOL WINAPI ignoreCtrlC(DWORD event) { return event == CTRL_C_EVENT ? TRUE : FALSE; }

} // namespace

void waitForKey() {
  if (extendedCodePending) {
    extendedCodePending = false;
    return;
  }
  // The console's own input, whatever standard input has been redirected
  // to. Without a console there is nothing to wait for.
  const File console(toHandleValue(CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                               OPEN_EXISTING, 0, nullptr)));
  if (!console.isOpen())
    return;
  const HANDLE input = handleOf(console);
  DWORD savedMode = 0;
  if (!GetConsoleMode(input, &savedMode))
    return;
  // No line input, no echo, and Ctrl+C arrives as a key instead of stopping
  // the process.
  if (!SetConsoleMode(input, 0))
    return;
  SetConsoleCtrlHandler(ignoreCtrlC, TRUE);
  for (;;) {
    INPUT_RECORD record;
    DWORD got = 0;
    if (!ReadConsoleInputA(input, &record, 1, &got))
      break;
    if (got == 0 || record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown)
      continue;
    const KEY_EVENT_RECORD &key = record.Event.KeyEvent;
    if (key.uChar.AsciiChar != 0)
      break; // a character, Ctrl+C (3) included
    if (isModifierKey(key.wVirtualKeyCode))
      continue;
    // A key without a character yields a lead code, which ends this wait,
    // and the key's own code, which is left for the next one.
    extendedCodePending = true;
    break;
  }
  SetConsoleCtrlHandler(ignoreCtrlC, FALSE);
  SetConsoleMode(input, savedMode);
}

} // namespace platform

// ---------------------------------------------------------------------------
// Threads and waits

namespace platform {

static_assert(sizeof(SRWLOCK) <= sizeof(WaitObject::storage));
static_assert(sizeof(CONDITION_VARIABLE) <= sizeof(WaitObject::storage));

namespace {

SRWLOCK *lockOf(Mutex &mutex) {
  return std::launder(reinterpret_cast<SRWLOCK *>(mutex.object.storage));
}

CONDITION_VARIABLE *conditionOf(Condition &condition) {
  return std::launder(reinterpret_cast<CONDITION_VARIABLE *>(condition.object.storage));
}

struct ThreadStart {
  void (*body)(void *);
  void *context;
};

DWORD WINAPI runThread(void *start) {
  const ThreadStart what = *static_cast<ThreadStart *>(start);
  delete static_cast<ThreadStart *>(start);
  what.body(what.context);
  return 0;
}

} // namespace

unsigned usableProcessorCount() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) == 0)
    return 1;
  unsigned count = 0;
  for (; process != 0; process &= process - 1)
    ++count;
  return count > 0 ? count : 1;
}

bool startThread(Thread &thread, void (*body)(void *), void *context) {
  auto *start = new (std::nothrow) ThreadStart{body, context};
  if (start == nullptr)
    return false;
  // A small stack: the bodies keep their buffers on the heap, and a 32-bit
  // process has little address space to spare.
  HANDLE handle = CreateThread(nullptr, 256u << 10, runThread, start,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (handle == nullptr) {
    delete start;
    return false;
  }
  thread.handle = toHandleValue(handle);
  thread.running = true;
  return true;
}

void joinThread(Thread &thread) {
  if (!thread.running)
    return;
  const auto handle = reinterpret_cast<HANDLE>(thread.handle);
  WaitForSingleObject(handle, INFINITE);
  CloseHandle(handle);
  thread.running = false;
}

Mutex::Mutex() { InitializeSRWLock(new (object.storage) SRWLOCK); }
Mutex::~Mutex() = default;
void lockMutex(Mutex &mutex) { AcquireSRWLockExclusive(lockOf(mutex)); }
void unlockMutex(Mutex &mutex) { ReleaseSRWLockExclusive(lockOf(mutex)); }

Condition::Condition() { InitializeConditionVariable(new (object.storage) CONDITION_VARIABLE); }
Condition::~Condition() = default;
void waitCondition(Condition &condition, Mutex &mutex) {
  SleepConditionVariableSRW(conditionOf(condition), lockOf(mutex), INFINITE, 0);
}
void wakeOne(Condition &condition) { WakeConditionVariable(conditionOf(condition)); }
void wakeAll(Condition &condition) { WakeAllConditionVariable(conditionOf(condition)); }

} // namespace platform
