// The thin layer between the tool and the operating system. One header, one
// implementation file per system (posix.cpp, win32.cpp), chosen by the build,
// and replacement_name.cpp, which both share.
// Nothing outside this folder knows which system it runs on.
//
// Paths are 8-bit text, NUL-terminated. Functions that can fail say how; none
// of them prints anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// ---------------------------------------------------------------------------
// Process

// Called once, first thing in main. On POSIX a write past the file size
// limit (RLIMIT_FSIZE) then fails with EFBIG, which the tool reports like a
// full disk, instead of ending the process with SIGXFSZ; and a standard
// descriptor (0, 1, 2) that was closed when the process started is taken by
// /dev/null, opened the wrong way round (0 for writing, 1 and 2 for reading)
// so that what the run reads or writes there fails instead of vanishing: no
// file the run opens can become its standard output and take its messages.
// On Windows, where no file can take a standard handle's place, a missing
// handle is noted. False if a closed descriptor could not be taken (no
// /dev/null, no descriptor left): the run must not go on.
bool setUpProcess();

// The standard streams the tool writes to.
enum class StandardStream { Output, Errors };

// True if the stream was closed (POSIX) or its handle missing (Windows) when
// the process started: nothing written to it reaches anyone.
bool standardStreamMissing(StandardStream stream);

// ---------------------------------------------------------------------------
// Errors

// The reason the system gave for the last failed call of this thread, as
// 8-bit text without a trailing newline or period ("No space left on device";
// strerror on POSIX, FormatMessage in the active code page on Windows, or
// in UTF-8 once useUtf8Text was called, cut at a whole character). Take
// it right after the failing call: later calls, a cleanup included, may
// change it. "Unknown error" style text when the system kept no reason.
struct SystemError {
  char text[256] = {};
};
SystemError lastSystemError();

// These functions, when they fail, leave their reason for lastSystemError,
// also where no system call failed (a path that does not fit, say: they set
// a code that says so), and keep it through the cleanup they do themselves:
// resolveFullPath, currentDirectory, lockFile, tryLockFile (Failed),
// fileLength, readAt,
// writeAllAt, kernelCopy (-1), truncateFile, syncFile, closeFile,
// publishPendingFile (Failed), replacePendingFile, realFilePath,
// createReplacementFile (Failed, OwnerNotKept), writeStandardOutput
// (Failed). The others leave no
// reason that a message could show.

// Sets "path too long" (ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE) as the
// reason of the last failed call, for a caller whose own length check failed.
void setPathTooLong();

// Sets "bad file descriptor" (EBADF, ERROR_INVALID_HANDLE) as the reason of
// the last failed call, for a write to a standard stream that was missing.
void setStreamMissing();

// True if the last failed write to standard output failed because the
// reader of its pipe has gone (Windows: ERROR_NO_DATA, ERROR_BROKEN_PIPE,
// ERROR_PIPE_NOT_CONNECTED), which ends the run without a word. Always false
// on POSIX, where SIGPIPE ends the process first, and a process started with
// SIGPIPE ignored gets EPIPE, a failure like any other.
bool lastFailureWasReaderGone();

// Sets "no such character in the code page" (EILSEQ,
// ERROR_NO_UNICODE_TRANSLATION) as the reason of the last failed call, for an
// argument that programArguments found inexact.
void setNotInCodePage();

// ---------------------------------------------------------------------------
// The command line

// One argument of the program in the 8-bit text that the calls of this layer
// take. exact is false where the argument holds a character that this text
// can't express: the text then has '?' in its place and names another file,
// so it must not be used as a path.
struct ProgramArgument {
  char *text;
  bool exact;
};

// The program's arguments, argv[0] included, from main's argc and argv. On
// POSIX these are argv itself, every one exact. On Windows they are read again
// from the wide command line and converted to the ANSI code page without the
// best-fit mapping of the runtime's argv (which turns "Ł" into "L"); called
// again after useUtf8Text, to UTF-8, where every one is exact. The texts of
// every call live to the end of the process and may be changed in place.
std::span<ProgramArgument> programArguments(int argc, char **argv);

// True if the last failed call of this thread failed because the disk (or
// the user's quota) is full, so that the same call may succeed once other
// files have given their room back. Take it right after the failing call.
bool lastFailureWasNoSpace();

// True if the last failed call of this thread failed because the process (or
// the whole system) holds as many files open as it may, so that the same
// call may succeed once other files are closed. Take it right after the
// failing call.
bool lastFailureWasTooManyFiles();

// ---------------------------------------------------------------------------
// Text in code pages
//
// An archive's names are bytes in the code page of the system that made it.
// Read in a code page the user names (a Windows code page identifier: 932
// for Shift-JIS, 65001 for UTF-8), they become the text this layer's calls
// take once useUtf8Text was called: UTF-8.

// The code page the system reads 8-bit names in without one being named:
// 65001 (UTF-8) on POSIX, where names are bytes that programs show as UTF-8;
// the ANSI code page on Windows.
std::uint32_t systemCodePage();

// True if decodeText can read names in the code page: at least 437, 850,
// 852, 866, 874, 932, 936, 949, 950, 1250 to 1258 and 65001, in both builds.
bool codePageKnown(std::uint32_t codePage);

// Appends the UTF-8 form of bytes, read in codePage, to out. Windows' own
// table for the code page (MultiByteToWideChar with MB_ERR_INVALID_CHARS) is
// what both builds read: the POSIX build gives the same text for every byte
// and every double-byte sequence (glibc's iconv, with its differences from
// that table mended). False, with out cut back to its length before the
// call, where the bytes are no text in it: a byte the code page has no
// character for, or a lead byte without a valid second byte. A NUL byte
// reads as U+0000; codePage must be one codePageKnown accepts.
bool decodeText(std::uint32_t codePage, std::string_view bytes, std::string &out);

// From here on, the 8-bit text of every call of this layer, paths and the
// program's arguments included, is UTF-8. Nothing to do on POSIX, whose
// calls take bytes, shown as UTF-8. On Windows every path goes to the
// system's wide calls as UTF-16, whatever the ANSI code page; the arguments
// are read again from the wide command line; the letters of file names
// compare by the file system's Unicode rules; and writeConsoleText takes
// over the console. Called once by the front end, before anything else of
// this layer but setUpProcess, and only where the user named a code page.
void useUtf8Text();

// The length of text as the system measures a path against its limit:
// bytes on POSIX; on Windows UTF-16 units once useUtf8Text was called,
// bytes before. Text that does not convert counts its bytes.
std::size_t pathUnits(std::string_view text);

enum class ConsoleWrite { Written, NoConsole, Failed };

// Writes text (UTF-8) to the stream where it is a console that needs its
// characters given to it (Windows, once useUtf8Text was called: the console's
// wide output, so that every character shows whatever the console's code
// page). NoConsole where the stream is no such console (always on POSIX, and
// on Windows before useUtf8Text): the caller writes the bytes as they are.
// Failed with the reason for lastSystemError.
ConsoleWrite writeConsoleText(StandardStream stream, std::string_view text);

// True where writeConsoleText may take the stream's text: a caller that
// formats text for a stream asks this once, not for each line.
bool consoleTakesText(StandardStream stream);

// ---------------------------------------------------------------------------
// Paths

// The length of the well-formed UTF-8 sequence that starts at
// text[position] (position < text.size()): no overlong form, no surrogate,
// nothing past U+10FFFF, which is what Windows rejects as well; 0 where
// none starts there. Shared by both systems' files (utf8.cpp).
std::size_t utf8SequenceLength(std::string_view text, std::size_t position);

// The separator that joins path levels on this system ('/' or '\\').
extern const char kPathSeparator;

// The length in bytes of the character that starts at text[position]
// (position < text.size()): 2 for the first byte of a double-byte character
// of the ANSI code page whose second byte is there (Windows with a code page
// such as 932, before useUtf8Text), 1 otherwise and always on POSIX and in
// UTF-8, where no byte after a character's first can be a separator. Scans for separators step by
// it, so that a second byte of 0x5C is never taken for a backslash.
std::size_t characterLength(std::string_view text, std::size_t position);

// The length in bytes of the character that starts at text[position]
// (position < text.size()) as a person reads the text of a name, which a
// NAME's '?' stands for: on POSIX a UTF-8 sequence, whatever the locale (a
// byte that starts no valid sequence, or one cut short, is a character of
// its own); on Windows characterLength's, a double-byte character of the
// ANSI code page, and after useUtf8Text the UTF-8 sequence, as on POSIX. No separator is ever a
// byte inside such a character.
std::size_t textCharacterLength(std::string_view text, std::size_t position);

// True where no byte after the first of a character can be taken for a
// separator (POSIX; Windows on a code page without double-byte characters,
// UTF-8 among them, and after useUtf8Text): a scan for the last separator may then run backward
// from the end.
bool separatorsEndCharacters();

// True for every byte that this system treats as a level separator in a path.
bool isPathSeparator(char c);

// True if a and b, each of whole characters (see characterLength), are the
// same text as this system compares the letters of file names: byte for
// byte on POSIX; on Windows without case, by the system's own case rules
// for the ANSI code page, or UTF-8 after useUtf8Text (both converted from it
// to UTF-16 and compared as
// CompareStringOrdinal compares without case, the table the file system
// uses), so that 0xC4 equals 0xE4 in code page 1252 and the second byte of a
// double-byte character is never folded on its own. Text that does not
// convert is compared byte for byte.
bool sameNameText(std::string_view a, std::string_view b);

// Rewrites an archive name (levels separated by backslashes) in place into
// this system's form. Only separators change.
void toNativeSeparators(std::span<char> path);

// True for a path level that this system would turn into something other than
// a plain file or folder below its parent (a device name, a level that the
// system reduces to "..", a stream of a file). The caller already rejects a
// level of exactly ".." and control bytes.
bool levelIsReserved(std::string_view level);

// Writes the current directory, NUL-terminated, into out. False if it cannot
// be obtained or does not fit.
bool currentDirectory(std::span<char> out);

// Makes `path` absolute against the current directory and resolves "." and
// ".." levels and repeated separators by text alone (the path need not exist).
// An empty path gives the current directory. A trailing separator of the
// argument is kept. Only the result must fit: the argument may be longer. False
// if the result does not fit in out (with its NUL; the reason is then "path
// too long"), or on Windows holds a character of the current directory that
// the ANSI code page lacks (none is lacking after useUtf8Text but a lone
// surrogate); out then holds an empty string.
bool resolveFullPath(const char *path, std::span<char> out);

// Splits a full path into the drive (empty where the system has none) and the
// folder part, which starts and ends with a separator (the file name is left
// out). False, with both parts empty, if a part does not fit its buffer.
bool splitFolderPart(const char *path, std::span<char> drive, std::span<char> folder);

// Creates one directory. False if it could not be made (it may exist already).
bool makeDirectory(const char *path);

// True if this system takes two paths that differ only in the case of their
// letters for the same file.
extern const bool kPathsIgnoreCase;

// Calls visit with the name of every item in the folder at path ("." and
// ".." left out), in no particular order, and whether it is a folder itself.
// A link to a folder (a symbolic link, a junction) is no folder here, so a
// walk that descends into folders never runs in circles. False if the folder
// can't be read.
bool listFolder(const char *path,
                const std::function<void(const char *name, bool isFolder)> &visit);

// What an item of a folder is, as its folder's listing says: a regular file,
// a directory, or anything else (a symbolic link or junction, a device, a
// FIFO), which a caller that cares looks at more closely.
enum class ItemKind { File, Folder, Other };

// Calls visit with the name and kind of every item in the folder at path
// ("." and ".." left out), in no particular order. False if the folder can't
// be read, or could be read only in part (on Windows after useUtf8Text also
// where a name has no UTF-8 form, a lone surrogate: it is left out).
bool listFolderItems(const char *path,
                     const std::function<void(const char *name, ItemKind kind)> &visit);

// True if path names a folder that holds nothing at all ("." and ".." left
// out). False if it holds something or can't be read.
bool folderIsEmpty(const char *path);

// True if path names an existing directory (following links). On false,
// lastSystemError says why (a path that names something else gives the
// system's "not a directory").
bool isDirectory(const char *path);

// ---------------------------------------------------------------------------
// Files
//
// A File owns one open handle and closes it when it goes out of scope; closing
// explicitly with closeFile reports the result.

struct File {
  std::intptr_t handle = -1;

  File() = default;
  explicit File(std::intptr_t h) : handle(h) {}
  File(const File &) = delete;
  File &operator=(const File &) = delete;
  File(File &&other) noexcept : handle(other.handle) { other.handle = -1; }
  File &operator=(File &&other) noexcept;
  ~File();

  bool isOpen() const { return handle != -1; }
};

// Opens an existing file for reading, shared with other readers and writers.
// Fails (returns a closed File) for a missing file, one that can't be read, a
// directory, or anything that is not a regular file. Never blocks.
File openForReading(const char *path);

enum class OpenResult {
  Opened,  // the file is open for reading
  Missing, // nothing is there, or nothing that is a regular file once symbolic
           // links are followed (a dangling link, a folder, a FIFO, a device)
  Failed,  // a file is there but can't be opened: no permission, or (Windows)
           // another program holds it open without sharing it for reading;
           // lastSystemError() says why
};

// Opens path for reading as openForReading does, and tells a file that is
// not there from one that is there but can't be opened.
OpenResult openIfPresent(const char *path, File &file);

// Opens an existing regular file for reading and writing without truncating
// it. Fails for a missing file, one that can't be written, or a directory.
File openForUpdate(const char *path);

enum class LockKind { Shared, Exclusive };

// Takes an advisory lock on the whole file, waiting until it is granted. Other
// runs of this tool take the same lock; other programs are not locked out.
bool lockFile(const File &file, LockKind kind);

enum class TryLockResult {
  Locked, // the lock is taken, as lockFile would take it
  Busy,   // another holder's lock is in the way; nothing was taken
  Failed, // the lock can't be taken at all; lastSystemError() says why
};

// Takes the lock of lockFile only if that needs no wait (flock with LOCK_NB;
// LockFileEx with LOCKFILE_FAIL_IMMEDIATELY). Never blocks.
TryLockResult tryLockFile(const File &file, LockKind kind);

// The file's current length in bytes; false if it can't be read.
bool fileLength(const File &file, std::uint64_t &length);

// Reads up to buffer.size() bytes at offset. Returns the count read (0 at end
// of file), or -1 on an error. EINTR is retried.
std::int64_t readAt(const File &file, std::uint64_t offset, std::span<std::uint8_t> buffer);

// Writes all of bytes at offset, retrying short writes and EINTR. False on an
// error (disk full, file size limit); part of the bytes may then be written.
// A write that takes no byte at all counts as a full disk.
bool writeAllAt(const File &file, std::uint64_t offset, std::span<const std::uint8_t> bytes);

// Copies `count` bytes from src at srcOffset to dst at dstOffset inside the
// kernel where the system offers it. Returns the count copied, which is short
// only if src ended early; -1 on an error; -2 if the kernel can't copy between
// these two files at all (nothing was copied; the caller falls back to read
// and write).
std::int64_t kernelCopy(const File &src, std::uint64_t srcOffset, const File &dst,
                        std::uint64_t dstOffset, std::uint64_t count);

// Tells the system that file, still empty, is about to receive length bytes,
// so that it can set their room aside in one step. Only a hint: it changes
// neither the file's contents nor the outcome of the writes that follow, and
// does nothing where the system has no such call.
void reserveSpace(const File &file, std::uint64_t length);

// If path names a directory (following links), true, with the identity of
// the file system it lies on in id: two folders with the same id are on one
// file system (device, volume), whatever is mounted where. False, with the
// reason of isDirectory, if it names no directory or can't be looked at.
bool folderFileSystem(const char *path, std::uint64_t &id);

// Asks the system to start writing length bytes of file from offset to the
// disk now, without waiting for it. Only a hint: syncFile is still what makes
// them durable; it just has less left to wait for. Does nothing where the
// system has no such call.
void startWriteBack(const File &file, std::uint64_t offset, std::uint64_t length);

// Cuts the file back (or extends it) to length.
bool truncateFile(const File &file, std::uint64_t length);

// Flushes the file's data and size to the disk. A failure is not retried.
bool syncFile(const File &file);

// Flushes the folder that holds path, so that a name given in it reaches the
// disk, as far as the system allows (some file systems can't flush a folder:
// the name is there all the same, so nothing is reported). Nothing on
// Windows, whose file systems journal a name with its move.
void syncFolderOf(const char *path);

// Whether syncFileSystemOf flushes the whole file system that holds a file
// in one call (Linux: syncfs). Elsewhere it flushes that file alone, and
// a caller with many files flushes each.
bool canSyncFileSystems();

// Flushes everything written to the file system that holds file, by any
// program, names included: with canSyncFileSystems(), one call for every
// file written on it so far. Otherwise syncFile. False if a write-back
// failed (lastSystemError says why).
bool syncFileSystemOf(const File &file);

// Flushes the file system that holds folder, as syncFileSystemOf does, so
// that the names given in it reach the disk. Nothing where the system can't
// (Windows, whose file systems journal a name with its move).
void syncFileSystemAt(const char *folder);

// Lets the process open up to `wanted` more files, besides those it holds
// open now, where the system allows it, and says how many more it may open
// now: `wanted` at most, 0 where it may open none.
unsigned openableFiles(unsigned wanted);

// Makes room for `count` open files in the process's table of them, where
// the system grows it as files are opened: Linux, while several threads
// share the table, stalls every thread that opens a file for each growth
// (until every processor has passed a quiet point, some milliseconds), so
// a process that will open many files on many threads calls this first,
// while it has one. Nothing where there is no such table to grow.
void reserveOpenFiles(unsigned count);

// Closes the file and reports whether the close succeeded.
bool closeFile(File &file);

// What an existence test of a path finds.
enum class PathKind {
  Missing, // nothing there, or nothing that opens as a file for reading
  File,    // something that opens for reading as a file
  Blocked, // a folder (or other object that is no file) is in the way
};

// Tests whether `path` opens as a file for reading. Never blocks.
PathKind probePath(const char *path);

// Opens the folder `path` for the existence tests of the names in it
// (probeName); a closed File where it can't, or where the system has no
// tests relative to a folder.
File openFolderForProbes(const char *path);

// As probePath(path), `path` being `name` in `folder` (from
// openFolderForProbes), without the walk down to the folder again for each
// name where the system can look names up in a folder held open.
PathKind probeName(const File &folder, const char *name, const char *path);

// True if path names the very file that `file` has open (the same file on the
// same volume, whatever the path's spelling), false if it names another file
// or nothing at all.
bool isSameFile(const File &file, const char *path);

// The path of the file that `file` has open, with every symbolic link (and
// junction) resolved: where a replacement for it must go. path is the name
// the caller opened it by. False, with the reason, where the system can't
// tell, the file is no longer found there, or the result does not fit out.
bool realFilePath(const File &file, const char *path, std::span<char> out);

// How many names (hard links) the file that `file` has open has; false if
// the system can't tell.
bool linkCount(const File &file, std::uint64_t &count);

// Removes the file at path (a link itself, not what it names). False if it
// could not be removed.
bool removeFile(const char *path);

// ---------------------------------------------------------------------------
// Files published whole
//
// A PendingFile is written somewhere that is not its final name and appears
// under the final name only once publishPendingFile succeeds, so a run that
// stops half way never leaves a partial file under a final name. Whatever has
// not been published is removed when the PendingFile goes out of scope.
//
// On Windows the file has a temporary name beside the final one (zk, eight
// hexadecimal digits, .tmp; a replacement's: see kReplacementMark) and is marked for deletion
// from its creation until the instant before it is renamed: the system removes it when its handle
// closes, also when the process is killed. Only a kill in that instant leaves
// it, complete, under the temporary name.

// The longest final path a pending file may have, with its NUL: room for
// any path the tool forms (a few hundred bytes at most) and a temporary name
// beside it. Kept small, as a run may hold hundreds of pending files at once.
inline constexpr std::size_t kMaxPendingPath = 512;

struct PendingFile {
  File file;
  // POSIX: the temporary path, empty when the system keeps the file nameless.
  // Windows: the temporary name alone, within the final path's folder.
  char tempPath[kMaxPendingPath] = {};
  bool published = false;

  PendingFile() = default;
  PendingFile(const PendingFile &) = delete;
  PendingFile &operator=(const PendingFile &) = delete;
  ~PendingFile();
};

// Creates a new, empty pending file in the folder of finalPath. False if the
// folder is missing or can't be written, or if the folder's path does not
// fit kMaxPendingPath.
bool createPendingFile(const char *finalPath, PendingFile &pending);

// True if the pending file has a name that a kill of the process would
// leave behind (a temporary name on a POSIX file system without nameless
// files); false for a nameless file, and on Windows, where the system
// removes the file when the process ends.
bool pendingFileOutlivesAKill(const PendingFile &pending);

enum class PublishResult { Published, Exists, Failed };

// Closes the pending file and gives it the name finalPath, never replacing
// anything already there (Exists). On any result but Published the file's
// bytes are gone; after Failed the reason is that of the failed close or
// naming, not of the removal behind it.
PublishResult publishPendingFile(PendingFile &pending, const char *finalPath);

// The temporary name of a file that is to take the place of a file named
// NAME, beside it: "." NAME ".zarnik-replacement-", kReplacementRandomLength
// letters or digits, "-" and kReplacementCheckLength hexadecimal digits (in
// capitals) of a hash of all that comes before them. The file has the name
// from its creation on (or from the instant it is linked into its folder),
// so a file killed empty at its first instant carries it too; and the check
// is what no file that someone else named by hand, or that an earlier
// version of the tool left, carries by chance. The fixed part keeps the
// names of two files' replacements apart (no NAME's replacement can be named
// like another's), so a run that holds a file's lock may remove what an
// earlier run left for that file alone. Where the temporary name would then
// not fit in one path level (255 bytes), NAME stands for its first 210 bytes
// (fewer where a character of the code page would be cut), '~' and eight
// hexadecimal digits of fileNameHash of the whole name.
inline constexpr char kReplacementMark[] = ".zarnik-replacement-";
inline constexpr std::size_t kReplacementRandomLength = 6;
inline constexpr std::size_t kReplacementCheckLength = 8;

// The temporary name (without a folder) of a replacement for the file named
// fileName, with `random` (kReplacementRandomLength letters or digits) as its
// random part.
std::string replacementName(std::string_view fileName, std::string_view random);

enum class ReplacementNameKind {
  Made,     // a replacement's name for this file, its check right
  Unproven, // named like one for this file (or as the tool named them once,
            // "." NAME ".zarnik-" and six letters or digits) without the check
  Other,
};

// What a name found beside the file named fileName is to the file's
// replacements. The file's name is compared as this system compares names
// (sameNameText), so without case on Windows.
ReplacementNameKind replacementNameKind(std::string_view fileName, std::string_view name);

// A hash of a file name that is the same for every spelling of it that this
// system takes for the same name (FNV-1a of its bytes on POSIX; on Windows of
// the name in capitals, over both bytes of each UTF-16 character).
std::uint32_t fileNameHash(std::string_view fileName);

enum class ReplacementResult {
  Created,
  Failed,       // the folder can't be written, or the name does not fit
  OwnerNotKept, // the new file can't have the replaced one's owner and group
                // (Windows: its owner, group and access list); nothing is left
};

// Creates a new, empty pending file that is to take the place of the file
// `replaced` has open, under finalPath (the name of the file itself, not of
// a link to it), in its folder, with the owner, group and permission bits of
// the replaced file (Windows: its security descriptor and its hidden, system
// and archive attributes). Where the folder's file system has nameless files
// (Linux) it has no name until replacePendingFile; otherwise it has its
// temporary name (see kReplacementMark) from the start, and on Windows is
// marked for deletion until the move. The reason of a failure (with Failed
// "path too long" where the temporary name would not fit in the folder) is
// left for lastSystemError.
ReplacementResult createReplacementFile(const char *finalPath, const File &replaced,
                                        PendingFile &pending);

// Gives a nameless pending file its temporary name, then closes it and moves
// it over finalPath in one step (rename; MoveFileExA with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH): at every moment
// finalPath names either the old file or the whole new one.
// `replaced` is the caller's handle of the old file: where the system can't
// replace a file that is open (Windows) it is closed first, which ends its
// lock, and the move then fails if anyone else still has the old file open;
// elsewhere it stays open, and locked, until the caller closes it. The
// caller has made the new bytes durable first; the move itself is then
// flushed as far as the system allows. False if the move failed: finalPath
// is unchanged and the temporary file is gone.
bool replacePendingFile(PendingFile &pending, const char *finalPath, File &replaced);

// Has the temporary file of `pending` (one at a time; nullptr ends the
// watch) removed if a signal that ends the process arrives before the file is
// published or has replaced the old one (SIGINT, SIGTERM, SIGHUP, SIGQUIT;
// on Windows Ctrl+C, Ctrl+Break and the closing of the console); the process
// then ends as the signal asks. A signal during publishPendingFile or
// replacePendingFile waits until that is done. A signal the process was
// started to ignore stays ignored. The watch ends by itself when `pending`
// goes out of scope.
void removeOnInterrupt(PendingFile *pending);

// ---------------------------------------------------------------------------
// Threads and waits
//
// Plain threads, a mutex and a condition to wait on. None of them allocates;
// none of them fails once constructed, except startThread.

// How many processors this process may run on (its affinity mask), at
// least 1.
unsigned usableProcessorCount();

// A thread started by startThread. It must be joined before it goes away.
struct Thread {
  std::intptr_t handle = 0;
  bool running = false;

  Thread() = default;
  Thread(const Thread &) = delete;
  Thread &operator=(const Thread &) = delete;
};

// Runs body(context) on a new thread. False if the system refused; the
// thread then never runs. Whatever the layer keeps for itself is settled
// before the first thread starts, so its calls may be made from any thread.
bool startThread(Thread &thread, void (*body)(void *), void *context);

// Waits until the thread's body has returned.
void joinThread(Thread &thread);

// Tells the processor that the caller is looking at memory in a loop until
// another thread changes it: the processor then spends less while it spins,
// and a virtual machine's host may run another processor meanwhile. Takes
// some tens of nanoseconds.
void spinPause();

// Lets the system run another thread on this processor, if one is ready:
// for a wait on a thread that may not be running.
void yieldProcessor();

// Storage for a system lock or condition object, set up in place.
struct alignas(8) WaitObject {
  unsigned char storage[64];
};

// A mutex that is not recursive.
struct Mutex {
  WaitObject object;

  Mutex();
  Mutex(const Mutex &) = delete;
  Mutex &operator=(const Mutex &) = delete;
  ~Mutex();
};
void lockMutex(Mutex &mutex);
void unlockMutex(Mutex &mutex);

// Holds a mutex for a scope.
struct MutexLock {
  Mutex &mutex;
  explicit MutexLock(Mutex &m) : mutex(m) { lockMutex(mutex); }
  MutexLock(const MutexLock &) = delete;
  MutexLock &operator=(const MutexLock &) = delete;
  ~MutexLock() { unlockMutex(mutex); }
};

// A condition threads wait on while they hold a mutex. waitCondition lets
// the mutex go while it waits and holds it again when it returns; it may
// return without a wake, so the caller tests its condition in a loop.
struct Condition {
  WaitObject object;

  Condition();
  Condition(const Condition &) = delete;
  Condition &operator=(const Condition &) = delete;
  ~Condition();
};
void waitCondition(Condition &condition, Mutex &mutex);
void wakeOne(Condition &condition);
void wakeAll(Condition &condition);

// ---------------------------------------------------------------------------
// Standard output as data

// For a mode whose standard output carries an entry's bytes: from here on
// what writeStandardOutput writes reaches standard output unchanged. On
// Windows the runtime's stdout is set to binary mode too, so that nothing
// turns "\n" into "\r\n" or stops at 0x1A; nothing to do on POSIX.
void setStandardOutputBinary();

enum class OutputResult {
  Written,
  ReaderGone, // Windows: the reader of the pipe has closed it (ERROR_NO_DATA,
              // ERROR_BROKEN_PIPE, ERROR_PIPE_NOT_CONNECTED); the caller
              // ends without a message
  Failed,     // lastSystemError() says why
};

// Writes all of bytes to standard output (descriptor 1; the standard output
// handle, with WriteFile), retrying short writes and EINTR. On POSIX a
// closed pipe ends the process with SIGPIPE, as it ends any program started
// with SIGPIPE at its default; started with SIGPIPE ignored, the write fails
// with EPIPE (Failed, "Broken pipe"), as cat reports it.
OutputResult writeStandardOutput(std::span<const std::uint8_t> bytes);

// Sends up to count bytes of src from offset to standard output inside the
// kernel where the system offers it (sendfile on Linux, to a pipe, a file,
// a terminal or /dev/null alike), without a copy through the program.
// Returns how many it sent. Fewer than count where it stopped: src ended
// early, the kernel can't send to what standard output is (a file open for
// appending, say), or a call failed; the caller writes the rest itself with
// writeStandardOutput, and meets whatever stopped the kernel with its own
// message. A closed pipe ends the process with SIGPIPE as
// writeStandardOutput does. Sends nothing on Windows.
std::uint64_t sendToStandardOutput(const File &src, std::uint64_t offset, std::uint64_t count);

// ---------------------------------------------------------------------------
// Console

// Waits for one key press on the console (the terminal itself, never standard
// input), without echo and with the keyboard's signal keys read as plain keys.
// A key that sends several codes counts as one press. Returns at once when no
// console is attached. Flush standard output before calling. True if it
// waited for the user (the console was there), so that the user may have
// changed files meanwhile; false if it returned at once for want of a
// console, or with the second code of a key pressed before.
bool waitForKey();

// True if waitForKey has a console to wait on. Looked for once: a process
// that has no console when it starts gets none later by itself.
bool consoleAttached();

} // namespace platform
