// The steps of expand mode that the run on one thread and the run on many
// share: an entry's path and checks, one entry written from start to end on
// the calling thread, and the message and key wait for a file in the way.
// Only expand mode's own files include this.
#pragma once

#include "operations/archive_reader.h"
#include "operations/copy.h"
#include "operations/directory_area.h"
#include "operations/entry_writer.h"
#include "operations/modes.h"
#include "operations/output.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string_view>

// How many processors the run may use.
unsigned expandProcessors();

// Where a restore knows, before any folder is made, what was at path: the
// file is there (counted present), a folder is in its way, or nothing was.
enum class Before { Unknown, Missing, File, Folder };

// A restore run (restore.cpp): expand's work for the entries whose files
// are missing. Set up around expandAll with setRestoreRun; null for expand.
struct RestoreRun {
  void *context = nullptr;
  // Whether entry `index`, named name (nullopt: its name field holds no
  // NUL), is one to put back; named says whether a NAME picked it, so that a
  // name that can't be used counts as failed.
  bool (*picks)(void *context, std::uint32_t index, std::optional<std::string_view> name,
                bool &named) = nullptr;
  // What was at path before the run began, as the listing of its folder
  // says (Missing where the folder was not there either).
  Before (*before)(void *context, const char *path) = nullptr;
  unsigned restored = 0;
  unsigned present = 0;
  unsigned failed = 0;
};
void setRestoreRun(RestoreRun *run);
RestoreRun *restoreRun();

// What a run says of one entry's outcome, and counts where it restores:
// the file written, a file in the way (expand: the message and a key wait
// where there is a console; every real wait, in which the user may have
// changed the tree, counts in keyWaits()), and the ways it could not be.
void reportWritten(const char *path);
void reportExisting(const char *path);
// reason: the system's, where a call failed (else a probe found a folder in
// the way).
void reportCantCreate(const char *path, const char *reason = nullptr);
void reportCantWrite(const char *path, const char *reason);
void reportDataPastEnd(const char *path);
void reportSizesDiffer();
void countFailed();
std::uint64_t keyWaits();

// Remembers that a file on another file system than the run's got its
// name at path, so that its folder's file system is flushed at the end of
// the run. Any thread.
void namedOnOtherFileSystem(const char *path);

// What the restore run knows of path before any folder is made; Unknown for
// expand.
Before lookBefore(const char *path);

// An entry that prepareEntry let through: where its bytes are, what a
// restore knows was at its path before the run (Unknown for expand), and
// whether its name names no file (see EntryPathResult::NamesNoFile).
struct PreparedEntry {
  EntryData data;
  Before before = Before::Unknown;
  bool namesNoFile = false;
};

// Forms entry i's path into path and checks that it can be written. False
// when it can't: then, if beforeMessage() agrees, after the entry's message.
// The checks make no change on disk. Expand lets a name that names no file
// through, to make its folders and fail to create its file as its steps
// do; a restore refuses it as it refuses an unsafe name.
template <typename BeforeMessage>
inline bool prepareEntry(const char *root, std::uint32_t i, std::span<char, kPathBufferSize> path,
                         PreparedEntry &prepared, BeforeMessage beforeMessage) {
  static const std::uint8_t kNoEntry[archive::kEntrySize] = {};
  archive::ConstEntry entry(kNoEntry, archive::kEntrySize);
  switch (directoryEntry(i, entry)) {
  case EntryRead::Ok:
    break;
  case EntryRead::CutShort:
    if (beforeMessage()) {
      printMessage("Entry %u lies past the end of dir file %s\n", static_cast<unsigned>(i),
                   ArchivePath);
      countFailed();
    }
    return false;
  case EntryRead::Failed: {
    const auto reason = platform::lastSystemError();
    if (beforeMessage()) {
      printMessage("Can't read entry %u of dir file %s: %s\n", static_cast<unsigned>(i),
                   ArchivePath, reason.text);
      countFailed();
    }
    return false;
  }
  }
  // A restore with NAMEs passes over the entries none of them picks without
  // a word; an unusable name that one picks could not be put back.
  bool named = false;
  RestoreRun *restore = restoreRun();
  const auto name = archive::entryName(entry);
  if (restore != nullptr && !restore->picks(restore->context, i, name, named))
    return false;
  const EntryPathResult result = name ? formEntryPath(root, *name, path) : EntryPathResult::Unsafe;
  prepared.namesNoFile = restore == nullptr && result == EntryPathResult::NamesNoFile;
  if (!name || (result != EntryPathResult::Ok && !prepared.namesNoFile)) {
    if (beforeMessage()) {
      reportUnusableEntry(root, i, name, result);
      if (named)
        countFailed();
    }
    return false;
  }
  // A file that was there is present whatever its entry holds: a restore
  // never reads an entry's bytes for it.
  prepared.before = lookBefore(path.data());
  if (prepared.before != Before::File && !archive::dataFits(entry, openedArchiveLength())) {
    if (beforeMessage())
      reportDataPastEnd(path.data());
    return false;
  }
  prepared.data = dataOf(entry);
  return true;
}

// One entry from start to end on this thread, its bytes flushed before it
// gets its name: the folders are made already. found is what an existence
// test of path found just before, if the caller made one. heldOpen, if not
// null, is a file the caller holds open and lets go where the file can't be
// made for want of descriptors. The caller has no other entry's file open:
// a file that can't be made or named for want of descriptors then fails
// the run (expandAll).
void writeEntry(const char *path, const EntryData &data,
                std::optional<platform::PathKind> found = std::nullopt,
                platform::File *heldOpen = nullptr);

// Expands the count entries of the opened archive below root on several
// threads (expand_threads.cpp). False, with nothing done, where the run's
// memory can't be had.
bool expandInParallel(const char *root, std::uint32_t count);
