// Expand mode: every entry of the archive out into a folder tree.
#include "operations/operations.h"

#include <cstdio>

namespace {

// The archive, held open (and share-locked) from openArchiveView to the end of
// the run, and its length when it was opened.
platform::File ArchiveFile;
std::uint64_t ArchiveLength = 0;
std::uint32_t EntryCount = 0;

// The directory is read from the file a window of entries at a time, not
// through a mapping of the file: another program may cut the archive short
// while the run goes on (during a key wait, say), and a mapped page past the
// new end would then fault. A read just comes up short, and only the entries
// that were really read are used. The window also bounds the memory the
// directory takes, whatever entryCount says. WindowCount entries from
// WindowFirst are in the window.
constexpr std::uint32_t kWindowEntries = 4096;
std::uint8_t WindowBuffer[kWindowEntries * archive::kEntrySize];
std::uint32_t WindowFirst = 0;
std::uint32_t WindowCount = 0;

enum class EntryRead { Ok, CutShort, Failed };

// Entry `index` (below EntryCount), from the window or read into it now.
// CutShort: the file now ends before the entry; Failed: the read failed.
EntryRead directoryEntry(std::uint32_t index, archive::ConstEntry &entry) {
  if (index < WindowFirst || index - WindowFirst >= WindowCount) {
    const std::uint32_t wanted =
        EntryCount - index < kWindowEntries ? EntryCount - index : kWindowEntries;
    const std::span<std::uint8_t> window(WindowBuffer, std::size_t{wanted} * archive::kEntrySize);
    const std::uint64_t start = archive::directoryLength(index);
    WindowFirst = index;
    WindowCount = 0;
    std::size_t filled = 0;
    std::int64_t got = 1;
    while (filled < window.size()) {
      got = platform::readAt(ArchiveFile, start + filled, window.subspan(filled));
      if (got <= 0)
        break;
      filled += static_cast<std::size_t>(got);
    }
    WindowCount = static_cast<std::uint32_t>(filled / archive::kEntrySize);
    if (WindowCount == 0)
      return got < 0 ? EntryRead::Failed : EntryRead::CutShort;
  }
  const std::size_t at = std::size_t{index - WindowFirst} * archive::kEntrySize;
  entry = archive::ConstEntry(WindowBuffer + at, archive::kEntrySize);
  return EntryRead::Ok;
}

void forgetWindow() {
  WindowFirst = 0;
  WindowCount = 0;
}

// Entries go out a piece at a time through this buffer: read from the
// archive file, written with one write. Reading into a buffer costs less than
// mapping the pieces into the view (filling and dropping page tables, a fault
// every few pages), and the memory used stays this buffer whatever the
// archive's size. Writes of a few hundred KiB let the kernel fill the new
// file's page cache in large pieces; from 2 MiB on, writes measured several
// times slower (the kernel then looks for huge pages to put them in).
constexpr std::size_t kPieceSize = 512u << 10;
std::uint8_t PieceBuffer[kPieceSize];

// Entries at least this long have their room set aside before the first
// write; for shorter ones the extra call costs more than it saves.
constexpr std::uint64_t kReserveMinimum = 1u << 20;

// The bytes of the archive that PieceBuffer holds: BufferedLength of them
// from BufferedOffset. Entries mostly lie one behind the other in the file, so
// a read that goes on from where the last one ended fills the whole buffer,
// and the short entries that follow come from there without a read of their
// own. A read elsewhere takes only what it needs.
std::uint64_t BufferedOffset = 0;
std::size_t BufferedLength = 0;
std::uint64_t LastReadEnd = UINT64_MAX;

void forgetBufferedBytes() {
  BufferedOffset = 0;
  BufferedLength = 0;
  LastReadEnd = UINT64_MAX;
}

// count (at most kPieceSize) bytes of the archive from offset, read now or
// found in the buffer. Empty if the archive ended early (it was cut short
// while the run went on) or a read failed; why then says which.
std::span<const std::uint8_t> archiveBytes(std::uint64_t offset, std::size_t count,
                                           platform::SystemError &why) {
  const bool sequential = offset == LastReadEnd;
  LastReadEnd = offset + count;
  if (offset >= BufferedOffset && offset - BufferedOffset <= BufferedLength &&
      BufferedLength - (offset - BufferedOffset) >= count)
    return {PieceBuffer + (offset - BufferedOffset), count};

  std::size_t wanted = count;
  if (sequential && offset < ArchiveLength && ArchiveLength - offset > count)
    wanted = ArchiveLength - offset < kPieceSize ? static_cast<std::size_t>(ArchiveLength - offset)
                                                 : kPieceSize;
  BufferedOffset = offset;
  BufferedLength = 0;
  while (BufferedLength < wanted) {
    const std::int64_t got = platform::readAt(
        ArchiveFile, offset + BufferedLength,
        std::span<std::uint8_t>(PieceBuffer + BufferedLength, wanted - BufferedLength));
    if (got < 0) {
      why = platform::lastSystemError();
      break;
    }
    if (got == 0) {
      // The entry was checked to lie inside the file as it was opened.
      std::snprintf(why.text, sizeof why.text, "%s", kArchiveShrank);
      break;
    }
    BufferedLength += static_cast<std::size_t>(got);
  }
  if (BufferedLength < count)
    return {};
  return {PieceBuffer, count};
}

enum class DataWrite { Written, CutShort, Failed };

// Writes an entry's bytes into out. CutShort: the archive now ends before the
// entry's last byte (another program cut it short during the run); Failed: a
// read or write failed, and why says which.
DataWrite writeEntryData(const platform::File &out, std::uint64_t offset, std::uint64_t size,
                         platform::SystemError &why) {
  if (size >= kReserveMinimum)
    platform::reserveSpace(out, size);
  std::uint64_t written = 0;
  while (written < size) {
    const std::size_t piece =
        size - written < kPieceSize ? static_cast<std::size_t>(size - written) : kPieceSize;
    const auto bytes = archiveBytes(offset + written, piece, why);
    if (bytes.empty()) {
      std::uint64_t length = 0;
      return platform::fileLength(ArchiveFile, length) && length < offset + size
                 ? DataWrite::CutShort
                 : DataWrite::Failed;
    }
    if (!platform::writeAllAt(out, written, bytes)) {
      why = platform::lastSystemError();
      return DataWrite::Failed;
    }
    written += piece;
  }
  return DataWrite::Written;
}

} // namespace

int openArchiveView() {
  closeArchiveView();
  ArchiveFile = platform::openForReading(ArchivePath);
  if (!ArchiveFile.isOpen()) {
    std::printf("Can't open dir file %s\n", ArchivePath);
    return 0;
  }
  // A group run in progress finishes before this run reads the directory.
  if (!platform::lockFile(ArchiveFile, platform::LockKind::Shared)) {
    const auto why = platform::lastSystemError();
    std::printf("Can't lock dir file %s: %s\n", ArchivePath, why.text);
    return 0;
  }
  if (!platform::fileLength(ArchiveFile, ArchiveLength)) {
    std::printf("Can't open dir file %s\n", ArchivePath);
    return 0;
  }
  std::uint8_t header[archive::kHeaderSize];
  std::size_t filled = 0;
  while (filled < sizeof header) {
    const std::int64_t got = platform::readAt(
        ArchiveFile, filled, std::span<std::uint8_t>(header + filled, sizeof header - filled));
    if (got < 0) {
      const auto why = platform::lastSystemError();
      std::printf("Can't read dir file %s: %s\n", ArchivePath, why.text);
      return 0;
    }
    if (got == 0)
      break;
    filled += static_cast<std::size_t>(got);
  }
  if (ArchiveLength < archive::kHeaderSize || filled < sizeof header) {
    std::printf("Dir file %s is too short\n", ArchivePath);
    return 0;
  }
  EntryCount = *archive::entryCount(header);
  // Every declared entry must lie inside the file before any of them is used.
  const std::uint64_t needed = archive::directoryLength(EntryCount);
  if (needed > ArchiveLength) {
    std::printf("Dir file %s is too short\n", ArchivePath);
    return 0;
  }
  // Data offsets are 32-bit, so no entry's bytes can lie behind a directory
  // that reaches past 4 GiB: such a count is no directory of this format.
  if (needed > archive::kMaxDataEnd + 1) {
    std::printf("Dir file %s has too many entries\n", ArchivePath);
    return 0;
  }
  return 1;
}

void closeArchiveView() {
  forgetBufferedBytes();
  forgetWindow();
  ArchiveFile = platform::File();
  ArchiveLength = 0;
  EntryCount = 0;
}

void expandAll(const char *root) {
  char path[kMaxPathLength];
  for (std::uint32_t i = 0; i < EntryCount; ++i) {
    archive::ConstEntry entry(WindowBuffer, archive::kEntrySize);
    switch (directoryEntry(i, entry)) {
    case EntryRead::Ok:
      break;
    case EntryRead::CutShort:
      std::printf("Entry %u lies past the end of dir file %s\n", static_cast<unsigned>(i),
                  ArchivePath);
      continue;
    case EntryRead::Failed: {
      const auto reason = platform::lastSystemError();
      std::printf("Can't read entry %u of dir file %s: %s\n", static_cast<unsigned>(i), ArchivePath,
                  reason.text);
      continue;
    }
    }
    const auto name = archive::entryName(entry);
    if (!name) {
      std::printf("Bad name in entry %u of %s\n", static_cast<unsigned>(i), ArchivePath);
      continue;
    }
    switch (formEntryPath(root, *name, path)) {
    case EntryPathResult::Ok:
      break;
    case EntryPathResult::Unsafe: {
      char shown[kShownTextLength];
      std::printf("Unsafe path %s%s skipped\n", root, shownText(*name, shown));
      continue;
    }
    case EntryPathResult::TooLong: {
      char shown[kShownTextLength];
      std::printf("Path too long %s\n", shownJoinedPath(root, *name, shown));
      continue;
    }
    }
    if (!archive::dataFits(entry, ArchiveLength)) {
      std::printf("Data of %s lies past the end of dir file\n", path);
      continue;
    }
    makeParentDirectories(path);
    extractEntry(path, entry);
  }
}

namespace {

// What the user sees when a file is in the way: the message, then a wait for
// a key, during which the tree may change.
void reportExisting(const char *path) {
  std::printf("File %s alredy exists\n", path);
  std::fflush(stdout);
  platform::waitForKey();
  forgetMadeDirectories();
}

} // namespace

int extractEntry(const char *path, archive::ConstEntry entry) {
  // In a folder this run created, the existence test could only find a file
  // that the run wrote itself (an archive may list a name twice) or that
  // another program wrote meanwhile. The publish below never replaces a
  // file and finds both, so there the test is left to it.
  const bool inNewFolder = folderIsNew(path);
  if (!inNewFolder) {
    switch (platform::probePath(path)) {
    case platform::PathKind::File:
      reportExisting(path);
      return 0;
    case platform::PathKind::Blocked:
      std::printf("Can't create file %s\n", path);
      return 0;
    case platform::PathKind::Missing:
      break;
    }
  }

  // The bytes go to a file that appears under its name only when complete, so
  // no run, however it ends, leaves a partial file that a later run would
  // take for an existing one.
  platform::PendingFile pending;
  if (!platform::createPendingFile(path, pending)) {
    std::printf("Can't create file %s\n", path);
    return 0;
  }
  // Where the test was left to the publish, the warning waits until it is
  // known that the file was not in the way after all.
  bool warn = archive::dataSize(entry) != archive::secondSize(entry);
  auto warnOnce = [&warn] {
    if (warn)
      std::printf("Warning!\n Different sizes!!!\n");
    warn = false;
  };
  if (!inNewFolder)
    warnOnce();
  platform::SystemError why;
  switch (writeEntryData(pending.file, archive::dataOffset(entry), archive::dataSize(entry), why)) {
  case DataWrite::Written:
    break;
  case DataWrite::CutShort: {
    warnOnce();
    char shown[kShownTextLength];
    std::printf("Data of %s lies past the end of dir file\n", shownText(path, shown));
    return 0;
  }
  case DataWrite::Failed:
    warnOnce();
    std::printf("Can't write file %s: %s\n", path, why.text);
    return 0;
  }
  switch (platform::publishPendingFile(pending, path)) {
  case platform::PublishResult::Published:
    warnOnce();
    std::printf("%s\n", path);
    break;
  case platform::PublishResult::Exists:
    // What the existence test would have said: a folder in the way is no
    // existing file.
    if (inNewFolder && platform::probePath(path) == platform::PathKind::Blocked) {
      std::printf("Can't create file %s\n", path);
      break;
    }
    // Otherwise the file is there, listed twice in the archive or made by
    // someone while this one was written; it stays as it is.
    reportExisting(path);
    break;
  case platform::PublishResult::Failed:
    why = platform::lastSystemError();
    warnOnce();
    std::printf("Can't write file %s: %s\n", path, why.text);
    break;
  }
  return 0;
}
