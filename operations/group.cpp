// Group mode, and the directory area read whole that group, update, list
// and compact share (directory_area.h): the archive opened and locked, the
// area read, files appended and entries pointed at them, the area written
// back. Owns the archive these modes have open; prints the messages of
// opening it and of group mode, and reads no entry's file but to append it.
#include "operations/copy.h"
#include "operations/directory_area.h"
#include "operations/modes.h"
#include "operations/output.h"

#include <cstdio>
#include <memory>
#include <new>

namespace {

// The archive, open for update and locked for the whole run, and its length
// as the appends grow it.
platform::File GroupArchive;
std::uint64_t ArchiveEnd = 0;

// The appended bytes from here to ArchiveEnd have not yet been handed to the
// disk's write-back. Handing them over every few MiB lets the disk write them
// while the run goes on appending, so that the flush at the end has little
// left to wait for.
std::uint64_t WriteBackStart = 0;
constexpr std::uint64_t kWriteBackStep = 8u << 20;

// The directory area, read once and written back once; every entry change of
// the run is made here.
std::unique_ptr<std::uint8_t[]> DirectoryStorage;
std::span<std::uint8_t> DirectoryBuffer;

// The archive's length when the run began: what a failed flush cuts it
// back to.
std::uint64_t OriginalLength = 0;

// The write-back below counts on this: the fields group mode changes, bytes
// 104 to 123 of an entry, never straddle a 512-byte sector of the file (nor,
// therefore, a page), so a write of the area that stops at such a boundary,
// by a kill or a power cut, leaves each entry wholly old or wholly new.
constexpr bool changedFieldsStayInOneSector() {
  for (std::size_t i = 0; i < archive::kDirectoryCapacity; ++i) {
    const std::size_t first =
        archive::kHeaderSize + archive::kEntrySize * i + archive::kDataOffsetOffset;
    const std::size_t last =
        archive::kHeaderSize + archive::kEntrySize * i + archive::kSecondSizeOffset + 3;
    if (first / 512 != last / 512)
      return false;
  }
  return true;
}
static_assert(changedFieldsStayInOneSector());

void reportOpenFailure(ArchiveAccess access) {
  if (access == ArchiveAccess::Update) {
    printMessage("Can't update data file %s\n", ArchivePath);
    return;
  }
  const auto reason = platform::lastSystemError();
  printMessage("Can't open dir file %s: %s\n", ArchivePath, reason.text);
}

} // namespace

bool lockArchive(const platform::File &archive, platform::LockKind kind) {
  switch (platform::tryLockFile(archive, kind)) {
  case platform::TryLockResult::Locked:
    return true;
  case platform::TryLockResult::Failed:
    return false;
  case platform::TryLockResult::Busy:
    break;
  }
  // Standard error, so that standard output stays the mode's own lines. A
  // wait can be long (a run at a key wait holds its lock meanwhile), and a
  // run that says nothing looks hung.
  flushOutput();
  printErr("Waiting for dir file %s: another run of zarnik is using it\n", ArchivePath);
  return platform::lockFile(archive, kind);
}

int openDirectoryArea(ArchiveAccess access) {
  // A run that waited for the lock may find that a compaction has put a new
  // file in the old one's place meanwhile: its work belongs in the new one.
  for (int attempt = 0;; ++attempt) {
    GroupArchive = access == ArchiveAccess::Update ? platform::openForUpdate(ArchivePath)
                                                   : platform::openForReading(ArchivePath);
    if (!GroupArchive.isOpen()) {
      reportOpenFailure(access);
      return 0;
    }
    // Runs of this tool over the same archive take turns, so no run reads a
    // directory that another is about to rewrite.
    const auto kind = access == ArchiveAccess::ReadShared ? platform::LockKind::Shared
                                                          : platform::LockKind::Exclusive;
    if (!lockArchive(GroupArchive, kind)) {
      const auto why = platform::lastSystemError();
      printMessage("Can't lock dir file %s: %s\n", ArchivePath, why.text);
      return 0;
    }
    if (attempt >= 100 || platform::isSameFile(GroupArchive, ArchivePath))
      break;
  }
  if (access != ArchiveAccess::ReadShared)
    removeLeftoverReplacements();
  std::uint64_t length = 0;
  if (!platform::fileLength(GroupArchive, length)) {
    reportOpenFailure(access);
    return 0;
  }
  if (length < archive::kDirectoryAreaSize) {
    printMessage("Dir file %s is too short\n", ArchivePath);
    return 0;
  }

  DirectoryStorage.reset(new (std::nothrow) std::uint8_t[archive::kDirectoryAreaSize]);
  if (!DirectoryStorage) {
    printMessage("Not enough memory for dir file %s\n", ArchivePath);
    return 0;
  }
  DirectoryBuffer = std::span<std::uint8_t>(DirectoryStorage.get(), archive::kDirectoryAreaSize);
  std::size_t filled = 0;
  while (filled < DirectoryBuffer.size()) {
    const std::int64_t got =
        platform::readAt(GroupArchive, filled, DirectoryBuffer.subspan(filled));
    if (got <= 0) {
      // The length was checked: a read that finds the end found a file that
      // someone cut short meanwhile.
      platform::SystemError why;
      if (got < 0)
        why = platform::lastSystemError();
      else
        std::snprintf(why.text, sizeof why.text, "%s", kArchiveShrank);
      printMessage("Can't read dir file %s: %s\n", ArchivePath, why.text);
      return 0;
    }
    filled += static_cast<std::size_t>(got);
  }
  if (*archive::entryCount(DirectoryBuffer) > archive::kDirectoryCapacity) {
    printMessage("Dir file %s has too many entries\n", ArchivePath);
    return 0;
  }

  OriginalLength = length;
  ArchiveEnd = length;
  WriteBackStart = length;
  return 1;
}

std::span<std::uint8_t> directoryArea() { return DirectoryBuffer; }

platform::File &directoryFile() { return GroupArchive; }

std::uint64_t archiveLength() { return ArchiveEnd; }

int writeDirectoryBack() {
  // The appended bytes reach the disk before any entry points at them, and
  // the directory after it, so a crash at any moment leaves every entry
  // pointing at complete bytes. Even a torn write of the area leaves each
  // entry wholly old or wholly new (see changedFieldsStayInOneSector).
  if (ArchiveEnd != OriginalLength && !platform::syncFile(GroupArchive)) {
    const auto why = platform::lastSystemError();
    platform::truncateFile(GroupArchive, OriginalLength);
    printMessage("Can't write dir file %s: %s\n", ArchivePath, why.text);
    return 0;
  }
  // The reason is the first failure's: the close after a failed write may
  // succeed or fail for its own reason.
  platform::SystemError why;
  bool done =
      platform::writeAllAt(GroupArchive, 0, DirectoryBuffer) && platform::syncFile(GroupArchive);
  if (!done)
    why = platform::lastSystemError();
  if (!platform::closeFile(GroupArchive) && done) {
    why = platform::lastSystemError();
    done = false;
  }
  DirectoryBuffer = {};
  DirectoryStorage.reset();
  if (!done) {
    printMessage("Can't write dir file %s: %s\n", ArchivePath, why.text);
    return 0;
  }
  return 1;
}

int updateArchive() {
  if (!openDirectoryArea(ArchiveAccess::Update))
    return 0;
  // A folder that isn't there is a mistyped path more likely than a tree
  // without files: say so rather than write the directory back unchanged.
  // The archive's own messages come first, as they always have.
  if (!platform::isDirectory(ExtractRoot)) {
    const auto reason = platform::lastSystemError();
    printMessage("Can't open folder %s: %s\n", ExtractRoot, reason.text);
    return 0;
  }
  groupAll(ExtractRoot);
  return writeDirectoryBack();
}

void groupAll(const char *root) {
  const std::uint32_t count = *archive::entryCount(DirectoryBuffer);
  char path[kPathBufferSize];
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto entry = *archive::entryAt(DirectoryBuffer, i);
    const auto name = archive::entryName(entry);
    const EntryPathResult result =
        name ? formEntryPath(root, *name, path) : EntryPathResult::Unsafe;
    // A path that ends at a folder opens no file: that entry keeps its
    // bytes without a word, as one whose file is missing does.
    if (name && (result == EntryPathResult::Ok || result == EntryPathResult::NamesNoFile))
      appendEntryFile(path, entry);
    else
      reportUnusableEntry(root, i, name, result);
  }
}

AppendResult appendToArchive(const platform::File &source, std::uint64_t size, archive::Entry entry,
                             platform::SystemError &reason) {
  const std::uint64_t start = ArchiveEnd;
  if (start > archive::kMaxDataEnd || size > archive::kMaxDataEnd - start)
    return AppendResult::PastLimit;
  if (!copyBytes(source, 0, GroupArchive, start, size, reason)) {
    // Nothing of a failed append stays: the entry is unchanged and the
    // archive goes back to its length before it.
    platform::truncateFile(GroupArchive, start);
    return AppendResult::Failed;
  }
  archive::setDataSize(entry, static_cast<std::uint32_t>(size));
  archive::setSecondSize(entry, static_cast<std::uint32_t>(size));
  archive::setDataOffset(entry, static_cast<std::uint32_t>(start));
  ArchiveEnd = start + size;
  if (ArchiveEnd - WriteBackStart >= kWriteBackStep) {
    platform::startWriteBack(GroupArchive, WriteBackStart, ArchiveEnd - WriteBackStart);
    WriteBackStart = ArchiveEnd;
  }
  return AppendResult::Appended;
}

int appendEntryFile(const char *path, archive::Entry entry) {
  platform::File source;
  switch (platform::openIfPresent(path, source)) {
  case platform::OpenResult::Opened:
    break;
  case platform::OpenResult::Missing:
    return 0; // not present: the entry keeps its bytes
  case platform::OpenResult::Failed: {
    // The user's file is there: skipping it in silence would drop an edit.
    const auto reason = platform::lastSystemError();
    printMessage("Can't append file %s: %s\n", path, reason.text);
    return 0;
  }
  }
  std::uint64_t size = 0;
  if (!platform::fileLength(source, size)) {
    const auto why = platform::lastSystemError();
    printMessage("Can't append file %s: %s\n", path, why.text);
    return 0;
  }
  platform::SystemError reason;
  switch (appendToArchive(source, size, entry, reason)) {
  case AppendResult::Appended:
    printMessage("%s\n", path);
    break;
  case AppendResult::PastLimit:
    printMessage("File %s would pass the 4 GiB limit\n", path);
    break;
  case AppendResult::Failed:
    printMessage("Can't append file %s: %s\n", path, reason.text);
    break;
  }
  return 0;
}
