// Win32 implementation of the platform layer, for a 32-bit console program.
//
// Paths are 8-bit text in the layer's text code page: the active (ANSI) code
// page, as the archive's names are, until useUtf8Text makes it UTF-8 for the
// rest of the run. Every call that takes or gives a path goes to the wide
// (*W) services, converting by that code page; before useUtf8Text the
// conversion is the one the ANSI (*A) services would make, so a run that
// never calls it behaves as the ANSI services behave, down to their limit of
// MAX_PATH characters. The temporary files use the long form of the wide
// services, as their names may not fit that limit. File positions are 64-bit
// throughout; nothing here is limited to 2 GiB.
#include "platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <deque>
#include <iterator>
#include <new>
#include <string>
#include <vector>

// Arguments are paths and must reach main as typed: no wildcard expansion by
// the runtime's start-up code.
extern "C" {
int _dowildcard = 0;
}

namespace platform {

namespace {

// The code page of the 8-bit text this layer takes and gives: CP_ACP, or
// CP_UTF8 from useUtf8Text on. Set once, before any other thread starts.
UINT TextCodePage = CP_ACP;

bool utf8Text() { return TextCodePage == CP_UTF8; }

bool OutputMissing = false;
bool ErrorsMissing = false;

bool handleMissing(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  return handle == nullptr || handle == INVALID_HANDLE_VALUE;
}

} // namespace

bool setUpProcess() {
  OutputMissing = handleMissing(STD_OUTPUT_HANDLE);
  ErrorsMissing = handleMissing(STD_ERROR_HANDLE);
  return true;
}

bool standardStreamMissing(StandardStream stream) {
  return stream == StandardStream::Output ? OutputMissing : ErrorsMissing;
}

std::uint32_t systemCodePage() { return GetACP(); }

void setStreamMissing() { SetLastError(ERROR_INVALID_HANDLE); }

bool lastFailureWasReaderGone() {
  // Windows says ERROR_NO_DATA for a pipe whose reader has gone, Wine
  // ERROR_PIPE_NOT_CONNECTED.
  const DWORD code = GetLastError();
  return code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED;
}

namespace {

// The system's text for code in UTF-8, cut at a whole character where it is
// longer than text takes. 0 where the system has no text for it.
std::size_t utf8SystemText(DWORD code, std::span<char> text) {
  wchar_t wide[sizeof SystemError::text];
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                     wide, static_cast<DWORD>(std::size(wide)), nullptr);
  if (length == 0)
    return 0;
  // Up to three bytes for each unit (a pair of surrogates takes four for two).
  char utf8[3 * std::size(wide)];
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), utf8,
                                       static_cast<int>(sizeof utf8), nullptr, nullptr);
  std::size_t end = size > 0 ? static_cast<std::size_t>(size) : 0;
  if (end >= text.size()) {
    end = text.size() - 1;
    while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80)
      --end; // a byte inside the character that would be cut
  }
  std::memcpy(text.data(), utf8, end);
  text[end] = '\0';
  return end;
}

} // namespace

SystemError lastSystemError() {
  const DWORD code = GetLastError();
  SystemError error;
  const std::size_t length =
      utf8Text() ? utf8SystemText(code, error.text)
                 : FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, error.text, sizeof error.text, nullptr);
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

void setPathTooLong() { SetLastError(ERROR_FILENAME_EXCED_RANGE); }

void setNotInCodePage() { SetLastError(ERROR_NO_UNICODE_TRANSLATION); }

// ---------------------------------------------------------------------------
// The command line

namespace {

// Converts wide text to the text code page the way the file services convert
// it back: no best-fit mapping, so that every character either comes out as
// itself or is reported. False if a character has no exact form in the code
// page; the text then holds the code page's default character in its place.
bool toText(const wchar_t *wide, int wideLength, std::string &text) {
  // A UTF-8 code page takes neither the flag nor the default-character test;
  // it expresses every character, and fails only on a lone surrogate.
  const bool utf8 = utf8Text() || GetACP() == CP_UTF8;
  const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
  BOOL usedDefault = FALSE;
  BOOL *usedDefaultOut = utf8 ? nullptr : &usedDefault;
  const int size = WideCharToMultiByte(TextCodePage, flags, wide, wideLength, nullptr, 0, nullptr,
                                       usedDefaultOut);
  text.assign(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
  if (size > 0)
    WideCharToMultiByte(TextCodePage, flags, wide, wideLength, text.data(), size, nullptr,
                        usedDefaultOut);
  return size > 0 && !usedDefault;
}

// Every call's texts and lists stay: the arguments of an earlier call live
// on after a later one (a deque's elements never move as it grows).
std::deque<std::string> ArgumentTexts;
std::deque<std::vector<ProgramArgument>> ArgumentLists;

} // namespace

std::span<ProgramArgument> programArguments(int argc, char **argv) {
  std::vector<ProgramArgument> &Arguments = ArgumentLists.emplace_back();
  int count = 0;
  wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) {
    // Without the wide command line the runtime's arguments are all there
    // is; nothing tells which of them were mapped to other characters.
    for (int i = 0; i < argc; ++i)
      Arguments.push_back({argv[i], true});
    return Arguments;
  }
  for (int i = 0; i < count; ++i) {
    std::string &text = ArgumentTexts.emplace_back();
    const bool exact =
        wide[i][0] == L'\0' || toText(wide[i], static_cast<int>(std::wcslen(wide[i])), text);
    Arguments.push_back({text.data(), exact});
  }
  LocalFree(wide);
  return Arguments;
}

// ---------------------------------------------------------------------------
// Paths

const char kPathSeparator = '\\';

// In UTF-8 every byte after the first of a character is above 0x7F: none
// can be taken for a separator, so each byte may be stepped over alone.
std::size_t characterLength(std::string_view text, std::size_t position) {
  if (utf8Text())
    return 1;
  return position + 1 < text.size() && IsDBCSLeadByte(static_cast<BYTE>(text[position])) ? 2 : 1;
}

std::size_t textCharacterLength(std::string_view text, std::size_t position) {
  if (!utf8Text())
    return characterLength(text, position);
  // A byte that starts no well-formed sequence is a character of its own.
  const std::size_t length = utf8SequenceLength(text, position);
  return length == 0 ? 1 : length;
}

// A code page with double-byte characters lists their first bytes' ranges;
// one without (UTF-8 too, whose later bytes are all above 0x7F) lists none.
bool separatorsEndCharacters() {
  if (utf8Text())
    return true;
  static const bool noLeadBytes = [] {
    CPINFO info;
    return GetCPInfo(CP_ACP, &info) && info.LeadByte[0] == 0 && info.LeadByte[1] == 0;
  }();
  return noLeadBytes;
}

bool lastFailureWasNoSpace() {
  const DWORD code = GetLastError();
  return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL;
}

bool lastFailureWasTooManyFiles() { return GetLastError() == ERROR_TOO_MANY_OPEN_FILES; }

// Win32 takes either slash between levels.
bool isPathSeparator(char c) { return c == '\\' || c == '/'; }

namespace {

// text in UTF-16, converted from the text code page into buffer or, where it
// does not fit there, into spill. Empty for text that does not convert.
std::wstring_view wideName(std::string_view text, std::span<wchar_t> buffer, std::wstring &spill) {
  if (text.empty() || text.size() > INT_MAX)
    return {};
  const int length = static_cast<int>(text.size());
  int got = MultiByteToWideChar(TextCodePage, MB_ERR_INVALID_CHARS, text.data(), length,
                                buffer.data(), static_cast<int>(buffer.size()));
  if (got > 0)
    return {buffer.data(), static_cast<std::size_t>(got)};
  got = MultiByteToWideChar(TextCodePage, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (got <= 0)
    return {};
  spill.assign(static_cast<std::size_t>(got), L'\0');
  got = MultiByteToWideChar(TextCodePage, MB_ERR_INVALID_CHARS, text.data(), length, spill.data(),
                            got);
  return got > 0 ? std::wstring_view(spill.data(), static_cast<std::size_t>(got))
                 : std::wstring_view();
}

} // namespace

bool sameNameText(std::string_view a, std::string_view b) {
  if (a == b)
    return true;
  if (a.empty() || b.empty())
    return false;
  wchar_t bufferA[256];
  wchar_t bufferB[256];
  std::wstring spillA;
  std::wstring spillB;
  const std::wstring_view wideA = wideName(a, bufferA, spillA);
  const std::wstring_view wideB = wideName(b, bufferB, spillB);
  if (wideA.empty() || wideB.empty())
    return false;
  return CompareStringOrdinal(wideA.data(), static_cast<int>(wideA.size()), wideB.data(),
                              static_cast<int>(wideB.size()), TRUE) == CSTR_EQUAL;
}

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

// The digit of COM1 to COM9 and LPT1 to LPT9, which Win32 also takes as the
// superscripts 1, 2 and 3 (bytes B9, B2, B3 in code page 1252): whatever
// bytes stand for them in the text code page.
bool isDeviceDigit(std::string_view text) {
  if (text.size() == 1 && text[0] >= '1' && text[0] <= '9')
    return true;
  wchar_t wide[2];
  const int length = MultiByteToWideChar(TextCodePage, MB_ERR_INVALID_CHARS, text.data(),
                                         static_cast<int>(text.size()), wide, 2);
  return length == 1 && (wide[0] == 0x00B9 || wide[0] == 0x00B2 || wide[0] == 0x00B3);
}

// Win32 opens the device itself for these names in any folder, whatever
// follows a '.' or ':' and with spaces before it: "nul.txt", "Com1 .log" and
// "aux:" all name a device. CONIN$ and CONOUT$ are the console's own. Neither
// '.' nor ':' nor a space is ever the second byte of a double-byte character,
// so the bytes can be searched as they are.
bool isDeviceName(std::string_view level) {
  std::string_view base = level.substr(0, level.find_first_of(".:"));
  while (!base.empty() && base.back() == ' ')
    base.remove_suffix(1);
  for (const char *device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (equalsIgnoringCase(base, device))
      return true;
  }
  if (base.size() >= 4 && isDeviceDigit(base.substr(3)))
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

// A ':' in a level names a stream of the file before it ("a.txt:x" writes
// into a.txt), or a drive.
bool levelIsReserved(std::string_view level) {
  return reducesToParent(level) || isDeviceName(level) || level.find(':') != std::string_view::npos;
}

namespace {

// The longest path the wide services take.
constexpr DWORD kMaxWidePath = 32'768;

// path in wide text, as the ANSI services convert it (no character refused)
// or, in UTF-8, refusing bytes that are no UTF-8, which would otherwise
// become U+FFFD and name another file. False, with the reason, if the
// conversion fails.
bool toWide(const char *path, std::wstring &wide) {
  const DWORD flags = utf8Text() ? MB_ERR_INVALID_CHARS : 0;
  const int size = MultiByteToWideChar(TextCodePage, flags, path, -1, nullptr, 0);
  if (size <= 0)
    return false;
  wide.assign(static_cast<std::size_t>(size), L'\0');
  if (MultiByteToWideChar(TextCodePage, flags, path, -1, wide.data(), size) != size)
    return false;
  wide.pop_back(); // the NUL
  return true;
}

// path in wide text for a wide call that stands in for an ANSI one. The
// ANSI services take no path of more than MAX_PATH characters once
// converted, and the same limit holds in UTF-8, counted in UTF-16 units.
bool pathForCall(const char *path, std::wstring &wide) {
  if (!toWide(path, wide))
    return false;
  if (wide.size() > MAX_PATH) {
    setPathTooLong();
    return false;
  }
  return true;
}

// Wide text from the system in the text code page: as the ANSI services
// give it (characters the code page lacks in their best-fit form) or, in
// UTF-8, exactly. False, with text empty, for wide text that does not
// convert (a lone surrogate in UTF-8).
bool fromWide(std::wstring_view wide, std::string &text) {
  text.clear();
  if (wide.empty())
    return true;
  const DWORD flags = utf8Text() ? WC_ERR_INVALID_CHARS : 0;
  const int length = static_cast<int>(wide.size());
  const int size =
      WideCharToMultiByte(TextCodePage, flags, wide.data(), length, nullptr, 0, nullptr, nullptr);
  if (size <= 0)
    return false;
  text.assign(static_cast<std::size_t>(size), '\0');
  if (WideCharToMultiByte(TextCodePage, flags, wide.data(), length, text.data(), size, nullptr,
                          nullptr) != size) {
    text.clear();
    return false;
  }
  return true;
}

} // namespace

bool currentDirectory(std::span<char> out) {
  if (out.empty())
    return false;
  out[0] = '\0';
  // The size it needs, NUL included; the length without it once written.
  std::wstring wide(GetCurrentDirectoryW(0, nullptr), L'\0');
  if (wide.empty())
    return false;
  const DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(wide.size()), wide.data());
  if (length == 0 || length >= wide.size())
    return false;
  wide.resize(length);
  std::string text;
  if (!fromWide(wide, text)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return false;
  }
  if (text.size() >= out.size()) {
    setPathTooLong();
    return false;
  }
  std::memcpy(out.data(), text.c_str(), text.size() + 1);
  return true;
}

namespace {

// The full path of path as the ANSI services would resolve it, in wide text.
// GetFullPathNameA takes no argument of MAX_PATH characters or more, even one
// whose result is short; the wide service has no such limit.
bool fullWidePath(const char *path, std::wstring &full) {
  std::wstring wide;
  if (!toWide(path, wide))
    return false;
  // An empty name stands for the current directory.
  const wchar_t *name = wide.empty() ? L"." : wide.c_str();
  full.assign(MAX_PATH, L'\0');
  DWORD length = GetFullPathNameW(name, MAX_PATH, full.data(), nullptr);
  // A result that does not fit reports the size it needs, NUL included.
  if (length >= MAX_PATH && length <= kMaxWidePath) {
    full.assign(length, L'\0');
    length = GetFullPathNameW(name, length, full.data(), nullptr);
  }
  if (length == 0)
    return false;
  if (length >= full.size()) {
    setPathTooLong();
    return false;
  }
  full.resize(length);
  return true;
}

} // namespace

namespace {

// A wide path in the text code page into out, NUL-terminated. False, with
// the reason, where a character is not in the code page or the text does not
// fit.
bool textPath(const std::wstring &wide, std::span<char> out) {
  std::string text;
  if (!toText(wide.c_str(), static_cast<int>(wide.size()), text)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return false;
  }
  if (text.size() >= out.size()) {
    setPathTooLong();
    return false;
  }
  std::memcpy(out.data(), text.c_str(), text.size() + 1);
  return true;
}

} // namespace

bool resolveFullPath(const char *path, std::span<char> out) {
  if (out.empty())
    return false;
  out[0] = '\0';
  std::wstring full;
  if (!fullWidePath(path, full))
    return false;
  return textPath(full, out);
}

bool splitFolderPart(const char *path, std::span<char> drive, std::span<char> folder) {
  if (drive.empty() || folder.empty())
    return false;
  drive[0] = '\0';
  folder[0] = '\0';
  // The drive is "X:" or nothing; the folder part runs to the last separator,
  // found a character at a time, since the second byte of a double-byte
  // character may be a backslash.
  const std::string_view text(path);
  const std::size_t driveLength =
      text.size() >= 2 && characterLength(text, 0) == 1 && text[1] == ':' ? 2 : 0;
  std::size_t folderEnd = driveLength;
  for (std::size_t i = driveLength; i < text.size(); i += characterLength(text, i)) {
    if (isPathSeparator(text[i]))
      folderEnd = i + 1;
  }
  if (driveLength >= drive.size() || folderEnd - driveLength >= folder.size())
    return false;
  std::memcpy(drive.data(), path, driveLength);
  drive[driveLength] = '\0';
  std::memcpy(folder.data(), path + driveLength, folderEnd - driveLength);
  folder[folderEnd - driveLength] = '\0';
  return true;
}

bool makeDirectory(const char *path) {
  std::wstring wide;
  return pathForCall(path, wide) && CreateDirectoryW(wide.c_str(), nullptr) != 0;
}

const bool kPathsIgnoreCase = true;

namespace {

// Starts a search for every item in the folder at path ("." and ".." among
// them, except in a drive's root).
HANDLE findInFolder(const char *path, WIN32_FIND_DATAW &found) {
  std::string pattern(path);
  if (pattern.empty() || !isPathSeparator(pattern.back()))
    pattern += '\\';
  pattern += '*';
  std::wstring wide;
  if (!pathForCall(pattern.c_str(), wide))
    return INVALID_HANDLE_VALUE;
  return FindFirstFileW(wide.c_str(), &found);
}

bool isDotOrDotDot(const wchar_t *name) {
  return std::wcscmp(name, L".") == 0 || std::wcscmp(name, L"..") == 0;
}

} // namespace

bool listFolderItems(const char *path,
                     const std::function<void(const char *name, ItemKind kind)> &visit) {
  WIN32_FIND_DATAW found;
  const HANDLE search = findInFolder(path, found);
  if (search == INVALID_HANDLE_VALUE)
    return GetLastError() == ERROR_FILE_NOT_FOUND; // an empty drive root
  // A name that has no form in the text code page (a lone surrogate, which
  // UTF-8 can't carry) can't be opened by any path of it: it is left out,
  // and the listing is incomplete.
  bool allNamed = true;
  std::string name;
  do {
    if (isDotOrDotDot(found.cFileName))
      continue;
    if (!fromWide(found.cFileName, name)) {
      allNamed = false;
      continue;
    }
    const DWORD attributes = found.dwFileAttributes;
    visit(name.c_str(), (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? ItemKind::Other
                        : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? ItemKind::Folder
                                                                         : ItemKind::File);
  } while (FindNextFileW(search, &found));
  const bool complete = GetLastError() == ERROR_NO_MORE_FILES;
  FindClose(search);
  return complete && allNamed;
}

bool listFolder(const char *path,
                const std::function<void(const char *name, bool isFolder)> &visit) {
  return listFolderItems(
      path, [&visit](const char *name, ItemKind kind) { visit(name, kind == ItemKind::Folder); });
}

bool folderIsEmpty(const char *path) {
  WIN32_FIND_DATAW found;
  const HANDLE search = findInFolder(path, found);
  if (search == INVALID_HANDLE_VALUE)
    return GetLastError() == ERROR_FILE_NOT_FOUND; // an empty drive root
  bool empty = true;
  do {
    if (!isDotOrDotDot(found.cFileName)) {
      empty = false;
      break;
    }
  } while (FindNextFileW(search, &found));
  if (empty && GetLastError() != ERROR_NO_MORE_FILES)
    empty = false;
  FindClose(search);
  return empty;
}

namespace {

// GetFileAttributes for a path of the text code page.
DWORD attributesOf(const char *path) {
  std::wstring wide;
  return pathForCall(path, wide) ? GetFileAttributesW(wide.c_str()) : INVALID_FILE_ATTRIBUTES;
}

} // namespace

bool isDirectory(const char *path) {
  const DWORD attributes = attributesOf(path);
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return false;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return true;
  SetLastError(ERROR_DIRECTORY);
  return false;
}

// ---------------------------------------------------------------------------
// Files

namespace {

HANDLE handleOf(const File &file) { return reinterpret_cast<HANDLE>(file.handle); }

std::intptr_t toHandleValue(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

// Nobody is locked out of a file the tool has open, as with the streams of a
// C runtime.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// CreateFile for a path of the text code page, shared with everybody.
HANDLE openPath(const char *path, DWORD access, DWORD flags) {
  std::wstring wide;
  if (!pathForCall(path, wide))
    return INVALID_HANDLE_VALUE;
  return CreateFileW(wide.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
}

// Opens an existing file and keeps it only if it is a file on a disk: a
// device (CON, a serial port, a pipe) has the same kind of handle and must not
// be taken for one. A directory does not open this way at all.
File openDiskFile(const char *path, DWORD access) {
  File file(toHandleValue(openPath(path, access, FILE_ATTRIBUTE_NORMAL)));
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

OpenResult openIfPresent(const char *path, File &file) {
  file = File(toHandleValue(openPath(path, GENERIC_READ, FILE_ATTRIBUTE_NORMAL)));
  if (file.isOpen()) {
    if (GetFileType(handleOf(file)) == FILE_TYPE_DISK)
      return OpenResult::Opened;
    file = File(); // a device, not a file on a disk
    return OpenResult::Missing;
  }
  const DWORD error = GetLastError();
  switch (error) {
  case ERROR_FILE_NOT_FOUND:
  case ERROR_PATH_NOT_FOUND:
  case ERROR_CANT_RESOLVE_FILENAME: // symbolic links that lead round in a circle
    return OpenResult::Missing;
  case ERROR_ACCESS_DENIED: {
    // A folder does not open as a file and says "access denied" too.
    const DWORD attributes = attributesOf(path);
    SetLastError(error);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
               ? OpenResult::Missing
               : OpenResult::Failed;
  }
  default:
    return OpenResult::Failed;
  }
}

bool lockFile(const File &file, LockKind kind) {
  // Windows enforces byte-range locks on every reader and writer, so the lock
  // is taken on a range far past any byte an archive can hold (its offsets
  // are 32-bit): runs of this tool take turns on it, while the archive's own
  // bytes stay open to everybody.
  OVERLAPPED position = at(std::uint64_t{1} << 62);
  const DWORD flags = kind == LockKind::Exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0;
  return LockFileEx(handleOf(file), flags, 0, 1, 0, &position) != 0;
}

TryLockResult tryLockFile(const File &file, LockKind kind) {
  // The same range as lockFile's.
  OVERLAPPED position = at(std::uint64_t{1} << 62);
  const DWORD flags =
      LOCKFILE_FAIL_IMMEDIATELY | (kind == LockKind::Exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  if (LockFileEx(handleOf(file), flags, 0, 1, 0, &position) != 0)
    return TryLockResult::Locked;
  return GetLastError() == ERROR_LOCK_VIOLATION ? TryLockResult::Busy : TryLockResult::Failed;
}

bool fileLength(const File &file, std::uint64_t &length) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(handleOf(file), &size))
    return false;
  if (size.QuadPart < 0) {
    SetLastError(ERROR_INVALID_DATA);
    return false;
  }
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
    if (!WriteFile(handleOf(file), bytes.data(), static_cast<DWORD>(count), &put, &position))
      return false;
    if (put == 0) {
      SetLastError(ERROR_DISK_FULL);
      return false;
    }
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

bool folderFileSystem(const char *path, std::uint64_t &id) {
  if (!isDirectory(path))
    return false;
  // No access is asked for: the handle only serves to read the volume.
  const File folder(toHandleValue(openPath(path, 0, FILE_FLAG_BACKUP_SEMANTICS)));
  BY_HANDLE_FILE_INFORMATION info;
  if (!folder.isOpen() || !GetFileInformationByHandle(handleOf(folder), &info))
    return false;
  id = info.dwVolumeSerialNumber;
  return true;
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

void syncFolderOf(const char *) {}

bool canSyncFileSystems() { return false; }

// Flushing a whole volume takes a handle to the volume, which only an
// administrator may open: each file is flushed by itself.
bool syncFileSystemOf(const File &file) { return syncFile(file); }

void syncFileSystemAt(const char *) {}

// A process may hold as many handles open as its memory allows.
unsigned openableFiles(unsigned wanted) { return wanted; }

void reserveOpenFiles(unsigned) {}

bool closeFile(File &file) {
  if (!file.isOpen())
    return true;
  const HANDLE handle = handleOf(file);
  file.handle = -1;
  return CloseHandle(handle) != 0;
}

PathKind probePath(const char *path) {
  const File file(toHandleValue(openPath(path, GENERIC_READ, FILE_ATTRIBUTE_NORMAL)));
  if (file.isOpen())
    return GetFileType(handleOf(file)) == FILE_TYPE_DISK ? PathKind::File : PathKind::Blocked;
  // A folder does not open as a file, and neither does a file that someone
  // holds open without sharing it or that may not be read: something is
  // there all the same, and nothing may be created in its place.
  return attributesOf(path) == INVALID_FILE_ATTRIBUTES ? PathKind::Missing : PathKind::Blocked;
}

File openFolderForProbes(const char *) { return File(); }

PathKind probeName(const File &, const char *, const char *path) { return probePath(path); }

bool isSameFile(const File &file, const char *path) {
  // No access is asked for: the handle only serves to read the file's
  // identity, so even a file that is locked against reading can be compared.
  const File named(toHandleValue(openPath(path, 0, FILE_FLAG_BACKUP_SEMANTICS)));
  if (!named.isOpen())
    return false;
  BY_HANDLE_FILE_INFORMATION open;
  BY_HANDLE_FILE_INFORMATION other;
  return GetFileInformationByHandle(handleOf(file), &open) &&
         GetFileInformationByHandle(handleOf(named), &other) &&
         open.dwVolumeSerialNumber == other.dwVolumeSerialNumber &&
         open.nFileIndexHigh == other.nFileIndexHigh && open.nFileIndexLow == other.nFileIndexLow;
}

bool realFilePath(const File &file, const char *, std::span<char> out) {
  // The handle knows its file's final path, links and junctions resolved,
  // in the long form ("\\?\C:\..." or "\\?\UNC\server\...").
  std::wstring wide(MAX_PATH, L'\0');
  DWORD length = GetFinalPathNameByHandleW(handleOf(file), wide.data(),
                                           static_cast<DWORD>(wide.size()), FILE_NAME_NORMALIZED);
  if (length >= wide.size() && length <= kMaxWidePath) {
    wide.assign(length, L'\0');
    length = GetFinalPathNameByHandleW(handleOf(file), wide.data(), static_cast<DWORD>(wide.size()),
                                       FILE_NAME_NORMALIZED);
  }
  if (length == 0 || length >= wide.size())
    return false;
  wide.resize(length);
  if (wide.starts_with(L"\\\\?\\UNC\\"))
    wide.replace(0, 8, L"\\\\");
  else if (wide.starts_with(L"\\\\?\\"))
    wide.erase(0, 4);
  return textPath(wide, out);
}

bool linkCount(const File &file, std::uint64_t &count) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handleOf(file), &info))
    return false;
  count = info.nNumberOfLinks;
  return true;
}

bool removeFile(const char *path) {
  std::wstring wide;
  return pathForCall(path, wide) && DeleteFileW(wide.c_str()) != 0;
}

// ---------------------------------------------------------------------------
// Files published whole

namespace {

// A full path in the form that the wide services take at any length: the
// temporary name may not fit in MAX_PATH where the final name just does.
bool longFormPath(const char *path, std::wstring &full) {
  if (!fullWidePath(path, full))
    return false;
  if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\"))
    return true;
  if (full.starts_with(L"\\\\"))
    full.replace(0, 2, L"\\\\?\\UNC\\");
  else
    full.insert(0, L"\\\\?\\");
  return true;
}

// Marks the open file for deletion when its last handle closes, or takes the
// mark back.
bool markForDeletion(HANDLE handle, bool remove) {
  FILE_DISPOSITION_INFO info;
  info.DeleteFile = remove ? TRUE : FALSE;
  return SetFileInformationByHandle(handle, FileDispositionInfo, &info, sizeof info) != 0;
}

// Gives the open file the name target, never replacing a file there.
bool renameOpenFile(HANDLE handle, const std::wstring &target) {
  const std::size_t nameBytes = target.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + nameBytes);
  auto *info = reinterpret_cast<FILE_RENAME_INFO *>(buffer.data());
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(nameBytes);
  std::memcpy(info->FileName, target.c_str(), nameBytes + sizeof(wchar_t));
  return SetFileInformationByHandle(handle, FileRenameInfo, info,
                                    static_cast<DWORD>(buffer.size())) != 0;
}

// The path of the file named name (in the text code page) in the folder of
// path.
std::wstring pathBeside(const std::wstring &path, const char *name) {
  std::wstring result = path.substr(0, path.rfind(L'\\') + 1);
  std::wstring wideName;
  if (toWide(name, wideName))
    result += wideName;
  return result;
}

// Makes the names of temporary files differ between the files of one run and
// between runs. Files are made on several threads at once.
std::atomic<DWORD> TempCounter{0};

// The pending file that removeOnInterrupt watches. A console event runs its
// handler on a thread of its own, while the tool goes on: the lock makes it
// wait while a watched file loses its mark and takes its name, so that the
// process never ends half way through that.
std::atomic<PendingFile *> InterruptPending{nullptr};
SRWLOCK InterruptLock = SRWLOCK_INIT;

BOOL WINAPI endAfterPendingStep(DWORD) {
  AcquireSRWLockExclusive(&InterruptLock);
  ReleaseSRWLockExclusive(&InterruptLock);
  // Not handled: the system's own handler ends the process, and the handle
  // of a file still marked for deletion closes with it.
  return FALSE;
}

// Holds InterruptLock for a scope while a pending file is watched.
struct PendingStep {
  bool held = false;

  PendingStep() {
    if (InterruptPending.load() != nullptr) {
      AcquireSRWLockExclusive(&InterruptLock);
      held = true;
    }
  }
  PendingStep(const PendingStep &) = delete;
  PendingStep &operator=(const PendingStep &) = delete;
  ~PendingStep() {
    if (held)
      ReleaseSRWLockExclusive(&InterruptLock);
  }
};

} // namespace

void removeOnInterrupt(PendingFile *pending) {
  PendingFile *const before = InterruptPending.exchange(pending);
  if (before == nullptr && pending != nullptr)
    SetConsoleCtrlHandler(endAfterPendingStep, TRUE);
  else if (before != nullptr && pending == nullptr)
    SetConsoleCtrlHandler(endAfterPendingStep, FALSE);
}

PendingFile::~PendingFile() {
  // An unpublished file is still marked for deletion: closing it removes it.
  if (file.isOpen())
    closeFile(file);
  if (InterruptPending.load() == this)
    removeOnInterrupt(nullptr);
}

std::uint32_t fileNameHash(std::string_view fileName) {
  std::wstring wide;
  const std::string text(fileName);
  if (!toWide(text.c_str(), wide))
    wide.assign(fileName.begin(), fileName.end());
  if (!wide.empty())
    CharUpperBuffW(wide.data(), static_cast<DWORD>(wide.size()));
  std::uint32_t hash = 2166136261u; // FNV-1a, over both bytes of each character
  for (const wchar_t c : wide) {
    for (const unsigned byte : {static_cast<unsigned>(c) & 0xFFu, static_cast<unsigned>(c) >> 8}) {
      hash ^= byte;
      hash *= 16777619u;
    }
  }
  return hash;
}

namespace {

// Writes a temporary name into pending.tempPath: zk, eight hexadecimal
// digits, .tmp for a new file; for a replacement of the file named
// `replacedName` the name kReplacementMark describes. Each attempt gives
// another.
bool formTemporaryName(PendingFile &pending, const char *replacedName, int attempt) {
  DWORD number = GetCurrentProcessId() * 7919u + GetTickCount() + TempCounter++;
  if (replacedName == nullptr) {
    std::snprintf(pending.tempPath, sizeof pending.tempPath, "zk%08lX.tmp",
                  static_cast<unsigned long>(number));
    return true;
  }
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  char random[kReplacementRandomLength] = {};
  number = number * 2654435761u + static_cast<DWORD>(attempt);
  for (std::size_t i = 0; i < kReplacementRandomLength; ++i) {
    random[i] = kAlphabet[number % (sizeof kAlphabet - 1)];
    number = number / (sizeof kAlphabet - 1) + (number << 27) * 2654435761u;
  }
  const std::string name = replacementName(replacedName, std::string_view(random, sizeof random));
  const int written = std::snprintf(pending.tempPath, sizeof pending.tempPath, "%s", name.c_str());
  return written > 0 && static_cast<std::size_t>(written) < sizeof pending.tempPath;
}

// A new file beside finalPath under a temporary name (formTemporaryName),
// opened with `access` (and DELETE, which lets the handle mark and rename
// it) and with `attributes`, and marked for deletion before the first byte
// is written, so that no way of ending the process leaves it behind. full
// is finalPath in its long form.
bool createMarkedFile(const char *finalPath, DWORD access, DWORD attributes,
                      const char *replacedName, PendingFile &pending, std::wstring &full) {
  pending.tempPath[0] = '\0';
  pending.published = false;
  if (!longFormPath(finalPath, full))
    return false;
  if (full.rfind(L'\\') == std::wstring::npos)
    return false;

  HANDLE handle = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (!formTemporaryName(pending, replacedName, attempt)) {
      pending.tempPath[0] = '\0';
      setPathTooLong();
      return false;
    }
    handle = CreateFileW(pathBeside(full, pending.tempPath).c_str(), access | DELETE, 0, nullptr,
                         CREATE_NEW, attributes, nullptr);
    if (handle != INVALID_HANDLE_VALUE)
      break;
    if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
      break;
  }
  if (handle == INVALID_HANDLE_VALUE) {
    pending.tempPath[0] = '\0';
    return false;
  }
  // Deleting a file takes this very mark, so where it can't be set the file
  // could not be removed either.
  if (!markForDeletion(handle, true)) {
    const DWORD error = GetLastError();
    CloseHandle(handle);
    DeleteFileW(pathBeside(full, pending.tempPath).c_str());
    pending.tempPath[0] = '\0';
    SetLastError(error);
    return false;
  }
  pending.file = File(toHandleValue(handle));
  return true;
}

// True if both SIDs are missing or both are the same SID.
bool sameSid(PSID a, PSID b) { return a == nullptr || b == nullptr ? a == b : EqualSid(a, b) != 0; }

// True if both access lists are missing or hold the same entries.
bool sameAcl(PACL a, PACL b) {
  if (a == nullptr || b == nullptr)
    return a == b;
  return a->AclSize == b->AclSize && std::memcmp(a, b, a->AclSize) == 0;
}

// The owner, group and access list of the file behind handle, and the
// descriptor that holds them (for LocalFree).
struct Security {
  PSID owner = nullptr;
  PSID group = nullptr;
  PACL access = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;

  Security() = default;
  Security(const Security &) = delete;
  Security &operator=(const Security &) = delete;
  ~Security() {
    if (descriptor != nullptr)
      LocalFree(descriptor);
  }
};

DWORD readSecurity(HANDLE handle, Security &security) {
  return GetSecurityInfo(
      handle, SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
      &security.owner, &security.group, &security.access, nullptr, &security.descriptor);
}

// Gives the new file the owner, group and access list of the old one, each
// only where it differs from what the new file got from its folder: giving a
// file away takes a privilege, and an access list that inherits from the
// folder goes on inheriting.
bool takeSecurity(HANDLE from, HANDLE to) {
  Security old;
  DWORD error = readSecurity(from, old);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return false;
  }
  Security now;
  const bool known = readSecurity(to, now) == ERROR_SUCCESS;
  SECURITY_INFORMATION what = 0;
  if (old.owner != nullptr && (!known || !sameSid(old.owner, now.owner)))
    what |= OWNER_SECURITY_INFORMATION;
  if (old.group != nullptr && (!known || !sameSid(old.group, now.group)))
    what |= GROUP_SECURITY_INFORMATION;
  // A file system without access lists (FAT) has none to carry over.
  if (old.access != nullptr && (!known || !sameAcl(old.access, now.access))) {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(old.descriptor, &control, &revision);
    what |= DACL_SECURITY_INFORMATION |
            ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                                : UNPROTECTED_DACL_SECURITY_INFORMATION);
  }
  if (what == 0)
    return true;
  error = SetSecurityInfo(to, SE_FILE_OBJECT, what, old.owner, old.group, old.access, nullptr);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return false;
  }
  return true;
}

} // namespace

// Marked for deletion until the instant it is renamed.
bool pendingFileOutlivesAKill(const PendingFile &) { return false; }

bool createPendingFile(const char *finalPath, PendingFile &pending) {
  std::wstring full;
  return createMarkedFile(finalPath, GENERIC_WRITE, FILE_ATTRIBUTE_NORMAL, nullptr, pending, full);
}

PublishResult publishPendingFile(PendingFile &pending, const char *finalPath) {
  const PendingStep step;
  std::wstring target;
  if (!pending.file.isOpen() || !longFormPath(finalPath, target))
    return PublishResult::Failed;
  const HANDLE handle = handleOf(pending.file);
  // The mark comes off just before the rename (a marked file can't keep a
  // name on every system) and goes back on if the rename fails. A rename by
  // handle never replaces a file that appeared under the final name in the
  // meantime, and the file stays open, so nobody can put another in its place.
  if (!markForDeletion(handle, false))
    return PublishResult::Failed;
  if (!renameOpenFile(handle, target)) {
    const DWORD error = GetLastError();
    if (!markForDeletion(handle, true)) {
      closeFile(pending.file);
      DeleteFileW(pathBeside(target, pending.tempPath).c_str());
    }
    SetLastError(error);
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? PublishResult::Exists
                                                                       : PublishResult::Failed;
  }
  // The file is complete under its name whatever the close reports.
  pending.published = true;
  closeFile(pending.file);
  return PublishResult::Published;
}

ReplacementResult createReplacementFile(const char *finalPath, const File &replaced,
                                        PendingFile &pending) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handleOf(replaced), &info))
    return ReplacementResult::Failed;
  constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                          FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  const DWORD attributes =
      (info.dwFileAttributes & kKept) != 0 ? info.dwFileAttributes & kKept : FILE_ATTRIBUTE_NORMAL;
  // The name of the file itself, after the last separator of its path.
  const std::string_view path(finalPath);
  std::size_t start = 0;
  for (std::size_t i = 0; i < path.size(); i += characterLength(path, i)) {
    if (isPathSeparator(path[i]))
      start = i + 1;
  }
  std::wstring full;
  if (!createMarkedFile(finalPath, GENERIC_READ | GENERIC_WRITE | WRITE_DAC | WRITE_OWNER,
                        attributes, finalPath + start, pending, full))
    return ReplacementResult::Failed;
  if (!takeSecurity(handleOf(replaced), handleOf(pending.file))) {
    const DWORD error = GetLastError();
    closeFile(pending.file); // still marked: this removes it
    pending.tempPath[0] = '\0';
    SetLastError(error);
    return ReplacementResult::OwnerNotKept;
  }
  return ReplacementResult::Created;
}

bool replacePendingFile(PendingFile &pending, const char *finalPath, File &replaced) {
  const PendingStep step;
  std::wstring target;
  if (!pending.file.isOpen() || !longFormPath(finalPath, target))
    return false;
  const std::wstring temp = pathBeside(target, pending.tempPath);
  // A file that is open can't be moved, nor one be moved over a file that is
  // open: the new file loses its mark and is closed, complete, under its
  // temporary name, and the old one is let go. The write-through flag makes
  // the move return only once it is on the disk.
  if (!markForDeletion(handleOf(pending.file), false))
    return false;
  if (!closeFile(pending.file)) {
    const DWORD error = GetLastError();
    DeleteFileW(temp.c_str());
    SetLastError(error);
    return false;
  }
  closeFile(replaced);
  if (!MoveFileExW(temp.c_str(), target.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = GetLastError();
    DeleteFileW(temp.c_str());
    SetLastError(error);
    return false;
  }
  pending.published = true;
  return true;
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

bool consoleAttached() {
  static const bool attached = [] {
    const File console(toHandleValue(CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                 OPEN_EXISTING, 0, nullptr)));
    DWORD mode = 0;
    return console.isOpen() && GetConsoleMode(handleOf(console), &mode) != 0;
  }();
  return attached;
}

bool waitForKey() {
  // The second code of a key already pressed: no time for the user to act.
  if (extendedCodePending) {
    extendedCodePending = false;
    return false;
  }
  // The console's own input, whatever standard input has been redirected
  // to. Without a console there is nothing to wait for.
  const File console(toHandleValue(CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                               OPEN_EXISTING, 0, nullptr)));
  if (!console.isOpen())
    return false;
  const HANDLE input = handleOf(console);
  DWORD savedMode = 0;
  if (!GetConsoleMode(input, &savedMode))
    return false;
  // No line input, no echo, and Ctrl+C arrives as a key instead of stopping
  // the process.
  if (!SetConsoleMode(input, 0))
    return false;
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
  return true;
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

void spinPause() { YieldProcessor(); }

void yieldProcessor() { SwitchToThread(); }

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

// ---------------------------------------------------------------------------
// Standard output as data

namespace platform {

void setStandardOutputBinary() {
  std::fflush(stdout);
  _setmode(_fileno(stdout), _O_BINARY);
}

// No call sends a file's bytes to a console, a pipe or a file alike.
std::uint64_t sendToStandardOutput(const File &, std::uint64_t, std::uint64_t) { return 0; }

OutputResult writeStandardOutput(std::span<const std::uint8_t> bytes) {
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  while (!bytes.empty()) {
    // A write's count is a DWORD.
    const DWORD wanted = bytes.size() < (1u << 30) ? static_cast<DWORD>(bytes.size()) : (1u << 30);
    DWORD put = 0;
    if (!WriteFile(output, bytes.data(), wanted, &put, nullptr)) {
      const DWORD code = GetLastError();
      // Windows says ERROR_NO_DATA for a pipe whose reader has gone, Wine
      // ERROR_PIPE_NOT_CONNECTED.
      return code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED
                 ? OutputResult::ReaderGone
                 : OutputResult::Failed;
    }
    if (put == 0) {
      SetLastError(ERROR_WRITE_FAULT);
      return OutputResult::Failed;
    }
    bytes = bytes.subspan(put);
  }
  return OutputResult::Written;
}

} // namespace platform

// ---------------------------------------------------------------------------
// Text in code pages: reading names

namespace platform {

namespace {

// The code pages the tool reads names in: the same list as the POSIX
// build's, so that an archive's option works alike on both, and no other
// code page this Windows may have besides.
constexpr std::uint32_t kReadableCodePages[] = {437,  850,  852,  866,  874,  932,  936,
                                                949,  950,  1250, 1251, 1252, 1253, 1254,
                                                1255, 1256, 1257, 1258, 65001};

bool isAscii(std::string_view bytes) {
  for (const char c : bytes)
    if (static_cast<unsigned char>(c) >= 0x80)
      return false;
  return true;
}

// Appends the UTF-8 of wide to out; false, out as it was, if it has none.
bool appendUtf8(const wchar_t *wide, int units, std::string &out) {
  const int length =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, units, nullptr, 0, nullptr, nullptr);
  if (length <= 0)
    return false;
  const std::size_t start = out.size();
  out.resize(start + static_cast<std::size_t>(length));
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, units, out.data() + start, length,
                          nullptr, nullptr) != length) {
    out.resize(start);
    return false;
  }
  return true;
}

} // namespace

bool codePageKnown(std::uint32_t codePage) {
  for (const std::uint32_t known : kReadableCodePages)
    if (known == codePage)
      return IsValidCodePage(codePage) != 0;
  return false;
}

bool decodeText(std::uint32_t codePage, std::string_view bytes, std::string &out) {
  // Every code page of the list reads 00 to 7F as ASCII.
  if (isAscii(bytes)) {
    out.append(bytes);
    return true;
  }
  if (bytes.size() > static_cast<std::size_t>(INT_MAX / 2))
    return false;
  // Every byte reads as one UTF-16 unit at most in these code pages, UTF-8
  // too (a surrogate pair takes four bytes): a name's units fit on the
  // stack, a longer text gets room of its own.
  wchar_t onStack[512];
  std::wstring onHeap;
  wchar_t *wide = onStack;
  if (bytes.size() > std::size(onStack)) {
    onHeap.resize(bytes.size());
    wide = onHeap.data();
  }
  const int length = static_cast<int>(bytes.size());
  const int units =
      MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data(), length, wide, length);
  return units > 0 && appendUtf8(wide, units, out);
}

} // namespace platform

// ---------------------------------------------------------------------------
// Text in code pages: the system's side

namespace platform {

void useUtf8Text() { TextCodePage = CP_UTF8; }

std::size_t pathUnits(std::string_view text) {
  if (!utf8Text() || text.empty() || text.size() > INT_MAX)
    return text.size();
  const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                        static_cast<int>(text.size()), nullptr, 0);
  return units > 0 ? static_cast<std::size_t>(units) : text.size();
}

namespace {

// The stream's handle where it is a console and the layer's text is UTF-8;
// nullptr otherwise.
HANDLE consoleOf(StandardStream stream) {
  if (!utf8Text())
    return nullptr;
  const HANDLE handle =
      GetStdHandle(stream == StandardStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode))
    return nullptr;
  return handle;
}

// Units handed to one WriteConsoleW: consoles have taken only a limited
// buffer at a time.
constexpr std::size_t kConsoleChunk = 8192;

} // namespace

ConsoleWrite writeConsoleText(StandardStream stream, std::string_view text) {
  const HANDLE console = consoleOf(stream);
  if (console == nullptr)
    return ConsoleWrite::NoConsole;
  if (text.empty())
    return ConsoleWrite::Written;
  if (text.size() > INT_MAX) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return ConsoleWrite::Failed;
  }
  // Bytes that are no UTF-8 show as U+FFFD: the console has no other way to
  // show them, and what the text means is never read back from it.
  const int length = static_cast<int>(text.size());
  const int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  if (units <= 0)
    return ConsoleWrite::Failed;
  std::wstring wide(static_cast<std::size_t>(units), L'\0');
  if (MultiByteToWideChar(CP_UTF8, 0, text.data(), length, wide.data(), units) != units)
    return ConsoleWrite::Failed;
  std::wstring_view rest(wide);
  while (!rest.empty()) {
    std::size_t count = rest.size() < kConsoleChunk ? rest.size() : kConsoleChunk;
    // A pair of surrogates goes to the console in one piece.
    if (count < rest.size() && IS_HIGH_SURROGATE(rest[count - 1]))
      --count;
    DWORD put = 0;
    if (!WriteConsoleW(console, rest.data(), static_cast<DWORD>(count), &put, nullptr))
      return ConsoleWrite::Failed;
    if (put == 0) {
      SetLastError(ERROR_WRITE_FAULT);
      return ConsoleWrite::Failed;
    }
    rest.remove_prefix(put < count ? put : count);
  }
  return ConsoleWrite::Written;
}

bool consoleTakesText(StandardStream stream) { return consoleOf(stream) != nullptr; }

} // namespace platform
