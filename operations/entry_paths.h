// Entry paths and what messages show of them, and the making of folders:
// how an entry's name becomes a path below the folder (or is refused), how
// text from an archive is shown, and which folders a run made or found. Used
// by every mode that goes from entries to files.
#pragma once

#include "archive/layout.h"
#include "platform/platform.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// Every path the tool forms or takes is shorter than this, as the system
// measures paths (platform::pathUnits: bytes, or on Windows reading names in
// a code page UTF-16 units).
inline constexpr std::size_t kMaxPathLength = 260;

// The bytes a buffer for such a path needs, NUL included: a UTF-16 unit
// takes up to three bytes of UTF-8.
inline constexpr std::size_t kPathBufferSize = 3 * kMaxPathLength;

// True if path (without its NUL) is shorter than kMaxPathLength as the
// system measures it.
inline bool pathFits(std::string_view path) {
  return path.size() < kPathBufferSize && platform::pathUnits(path) < kMaxPathLength;
}

enum class EntryPathResult { Ok, Unsafe, TooLong, NamesNoFile, NotText };

// Joins root and an archive name into out (kPathBufferSize bytes), turning the
// name's separators into this system's. Unsafe: a level of the name is ".."
// (levels split at either slash) or is reserved by the system; TooLong: the
// joined path does not fit; NamesNoFile: the name's last level is empty or
// "." (it ends in a separator: "x\", "x\.", ""), so the path is that of a
// folder and names no file; NotText: the name is no text in the code page
// the names are read in (name_text.h). name is the archive's bytes, read
// through name_text.h. out holds the path where the result is Ok or
// NamesNoFile, and is empty otherwise.
EntryPathResult formEntryPath(const char *root, std::string_view name,
                              std::span<char, kPathBufferSize> out);

// Text from an archive (a name, or a path made from one) as messages show
// it: each control byte (0x01-0x1F, 0x7F) becomes \xHH, so that a message
// stays one line and no byte of the archive reaches the terminal as a
// command. Other bytes are kept. Returns out's data, NUL-terminated.
inline constexpr std::size_t kShownTextLength = 4 * kPathBufferSize;
const char *shownText(std::string_view text, std::span<char, kShownTextLength> out);

// root and an archive name joined for a message about a path that could not
// be formed (unsafe, too long): the name's separators in this system's form,
// the whole through shownText.
const char *shownJoinedPath(const char *root, std::string_view name,
                            std::span<char, kShownTextLength> out);

// Prints why entry `index` can't be used, in the words every mode uses:
// name is empty where its name field holds no NUL, and result is otherwise
// what formEntryPath refused it for. A name that names no file is refused
// in the words of an unsafe one.
void reportUnusableEntry(const char *root, std::uint32_t index,
                         std::optional<std::string_view> name, EntryPathResult result);

// Forms entry `index`'s path (root and its name) into path, as formEntryPath
// does. False where the entry can't be used (a name that names no file
// included); its message is printed then,
// once beforeMessage() has agreed (a caller may have lines of its own to
// print first).
template <typename BeforeMessage>
bool formEntryPathOrReport(const char *root, std::uint32_t index, archive::ConstEntry entry,
                           std::span<char, kPathBufferSize> path, BeforeMessage beforeMessage) {
  const auto name = archive::entryName(entry);
  const EntryPathResult result = name ? formEntryPath(root, *name, path) : EntryPathResult::Unsafe;
  if (name && result == EntryPathResult::Ok)
    return true;
  if (beforeMessage())
    reportUnusableEntry(root, index, name, result);
  return false;
}
inline bool formEntryPathOrReport(const char *root, std::uint32_t index, archive::ConstEntry entry,
                                  std::span<char, kPathBufferSize> path) {
  return formEntryPathOrReport(root, index, entry, path, [] { return true; });
}

// The length of path's folder part, its last separator included: found
// from the end, or from the start where a double-byte code page requires.
std::size_t folderPartLength(std::string_view path);

// Makes every folder of path's folder part, from the top level down. Folders
// already made in this run are not made again. Returns how many folders were
// made now.
unsigned makeParentDirectories(const char *path);
unsigned createDirectoryChain(const char *drive, const char *folderPart);

// The file system (platform::folderFileSystem's id) that the run's folder
// lies on, whose files are flushed together, where known; it forgets the
// folders known so far.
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
