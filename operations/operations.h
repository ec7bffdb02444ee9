// Expand mode and group mode, and the module-level state they share with the
// command line front end.
#pragma once

#include "archive/layout.h"
#include "platform/platform.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// Every path the tool forms fits in this many bytes, NUL included.
inline constexpr std::size_t kMaxPathLength = 260;
inline constexpr std::size_t kCopyChunkSize = 65'536;

// Set up once by the front end before a mode runs: the archive's full path,
// and the extract folder's full path, which always ends in a separator.
extern char ArchivePath[kMaxPathLength];
extern char ExtractRoot[kMaxPathLength];

// Expand mode. openArchiveView opens and maps ArchivePath and checks that the
// header and the entries it declares lie inside the file: 1 when ready, 0
// after a message. expandAll then writes every entry below root.
int openArchiveView();
void expandAll(const char *root);

// Unmaps and closes the archive of openArchiveView. The tool runs one mode
// per process and leaves this to its end; a caller that expands several
// archives in one process (a fuzzer) calls it between them.
void closeArchiveView();

// Group mode: appends every present file below ExtractRoot to ArchivePath and
// writes the directory back. 1 when the directory was written back (and is on
// disk), 0 after a message.
int updateArchive();

// The output path of compact mode, set up by the front end like ArchivePath.
extern char OutputPath[kMaxPathLength];

// Update mode: as group mode, but a file whose bytes equal its entry's is
// left alone. 1 when every present file was appended or found unchanged and
// the directory is back on disk, 0 otherwise (after its messages).
int updateChanged();

// What list mode found.
enum class ListResult {
  Sound,   // the archive was read, no entry is damaged, and (given a folder)
           // update mode would append nothing and fail on nothing
  Changed, // as Sound, but update mode would append at least one file
  Failed,  // the archive or the folder could not be read, an entry is
           // damaged, or a file update mode would need can't be read
};

// List mode: one line per entry of ArchivePath, with each file's state below
// ExtractRoot when withFolder.
ListResult listArchive(bool withFolder);

// Compact mode: ArchivePath written again to OutputPath without the bytes no
// entry points at. 1 when the new archive is in place, 0 after a message.
int compactArchive();

// Removes the temporary files that an interrupted compaction in place of the
// archive left beside it (see platform::kReplacementSuffix), and nothing
// else. Only for a run that holds the archive's exclusive lock, so that no
// other run of the tool is writing one of them.
void removeLeftoverReplacements();

// --- The directory area, shared by the modes that read it whole ---------------

enum class ArchiveAccess {
  Update,        // read and written, exclusive lock (group, update)
  ReadExclusive, // only read, exclusive lock (compact, which replaces the file)
  ReadShared,    // only read, shared lock (list)
};

// Takes the lock of platform::lockFile on the archive ArchivePath names.
// Where another run holds it, first says on standard error that this run
// waits for it, then waits. False after a failure (lastSystemError says why).
bool lockArchive(const platform::File &archive, platform::LockKind kind);

// Opens ArchivePath and takes its lock, then reads the directory area and
// refuses an archive shorter than it or with more entries than it holds. 1
// when the area is ready in directoryArea(), 0 after a message.
int openDirectoryArea(ArchiveAccess access);
std::span<std::uint8_t> directoryArea();
platform::File &directoryFile();

// The archive's length: as opened, plus what appendToArchive added since.
std::uint64_t archiveLength();

enum class AppendResult { Appended, PastLimit, Failed };

// Appends size bytes of source to the end of the archive and points entry
// at them. PastLimit: they would end past the 4 GiB limit, nothing was done;
// Failed: the copy failed (`reason` says why) and the archive is cut back.
AppendResult appendToArchive(const platform::File &source, std::uint64_t size, archive::Entry entry,
                             platform::SystemError &reason);

enum class Comparison { Same, Differs, Failed };

// Whether the file `source`, size bytes long, holds exactly the bytes that
// entry points at in the open archive (archiveLength bytes long). Failed: the
// file could not be read (`reason` says why).
Comparison compareWithEntry(const platform::File &source, std::uint64_t size,
                            archive::ConstEntry entry, std::uint64_t archiveLength,
                            platform::SystemError &reason);

// Flushes the appended bytes, writes the directory area back and flushes
// and closes the archive. 1 when all of it is on disk, 0 after a message.
int writeDirectoryBack();

// --- Pieces of the modes, shared by both and open to tests --------------------

enum class EntryPathResult { Ok, Unsafe, TooLong };

// Joins root and an archive name into out (kMaxPathLength bytes), turning the
// name's separators into this system's. Unsafe: a level of the name is ".."
// (levels split at either slash) or is reserved by the system; TooLong: the
// joined path does not fit. out is empty unless the result is Ok.
EntryPathResult formEntryPath(const char *root, std::string_view name,
                              std::span<char, kMaxPathLength> out);

// Text from an archive (a name, or a path made from one) as messages show
// it: each control byte (0x01-0x1F, 0x7F) becomes \xHH, so that a message
// stays one line and no byte of the archive reaches the terminal as a
// command. Other bytes are kept. Returns out's data, NUL-terminated.
inline constexpr std::size_t kShownTextLength = 4 * kMaxPathLength;
const char *shownText(std::string_view text, std::span<char, kShownTextLength> out);

// root and an archive name joined for a message about a path that could not
// be formed (unsafe, too long): the name's separators in this system's form,
// the whole through shownText.
const char *shownJoinedPath(const char *root, std::string_view name,
                            std::span<char, kShownTextLength> out);

// Prints why entry `index` can't be used, in the words every mode uses:
// name is empty where its name field holds no NUL, and result is otherwise
// what formEntryPath refused it for.
void reportUnusableEntry(const char *root, std::uint32_t index,
                         std::optional<std::string_view> name, EntryPathResult result);

// Forms entry `index`'s path (root and its name) into path, as formEntryPath
// does. False where the entry can't be used; its message is printed then,
// once beforeMessage() has agreed (a caller may have lines of its own to
// print first).
template <typename BeforeMessage>
bool formEntryPathOrReport(const char *root, std::uint32_t index, archive::ConstEntry entry,
                           std::span<char, kMaxPathLength> path, BeforeMessage beforeMessage) {
  const auto name = archive::entryName(entry);
  const EntryPathResult result = name ? formEntryPath(root, *name, path) : EntryPathResult::Unsafe;
  if (name && result == EntryPathResult::Ok)
    return true;
  if (beforeMessage())
    reportUnusableEntry(root, index, name, result);
  return false;
}
inline bool formEntryPathOrReport(const char *root, std::uint32_t index, archive::ConstEntry entry,
                                  std::span<char, kMaxPathLength> path) {
  return formEntryPathOrReport(root, index, entry, path, [] { return true; });
}

// Makes every folder of path's folder part, from the top level down. Folders
// already made in this run are not made again. Returns how many folders were
// made now.
unsigned makeParentDirectories(const char *path);
unsigned createDirectoryChain(const char *drive, const char *folderPart);

// The file system (platform::folderFileSystem's id) whose room a run counts,
// where known; it forgets the folders known so far.
void setRunFileSystem(std::optional<std::uint64_t> id);

// True if the folder that holds path is known to exist in this run and lies
// on the run's file system: no other file system is mounted on it or above
// it below the run's.
bool folderOnRunFileSystem(const char *path);

// True if every folder of path's folder part is known to exist in this run,
// so that makeParentDirectories(path) would make none.
bool parentDirectoriesKnown(const char *path);

// True if the folder that holds path was created by makeParentDirectories
// in this run, or was found empty (folderFoundEmpty) and is not forgotten
// since: what is in it now, this run put there, unless another program
// writes there at the same time.
bool folderIsNew(const char *path);

// Called when a file that path names was found missing in a folder that
// was there before the run: true if that folder, not looked into before in
// this run, is empty now, and from now on counts as new (folderIsNew).
bool folderFoundEmpty(const char *path);

// Forgets the folders made so far (the user may have changed the tree while
// the tool waited for a key).
void forgetMadeDirectories();

// Messages about a failed system call end in ": " and the reason. Where the
// call did not fail but a file read came up short, these say why instead.
inline constexpr char kFileShrank[] = "The file got shorter while it was read";
inline constexpr char kArchiveShrank[] = "The archive got shorter while it was read";

// Copies count bytes from src at srcOffset to dst at dstOffset, inside the
// kernel where possible and otherwise through one kCopyChunkSize buffer.
// False if src ended early or a read or write failed; why then says which.
bool copyBytes(const platform::File &src, std::uint64_t srcOffset, const platform::File &dst,
               std::uint64_t dstOffset, std::uint64_t count, platform::SystemError &why);

int extractEntry(const char *path, archive::ConstEntry entry);
void groupAll(const char *root);
int appendEntryFile(const char *path, archive::Entry entry);
