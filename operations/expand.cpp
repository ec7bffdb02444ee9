// Expand mode: every entry of the archive out into a folder tree.
#include "operations/operations.h"

#include <cstdio>
#include <optional>

namespace {

// The archive, held open (and share-locked) from openArchiveView to the end of
// the run, and the view of its bytes through which the directory is read.
platform::File ArchiveFile;
std::optional<platform::MappedView> ArchiveView;
std::uint64_t ArchiveLength = 0;

// The header and the entries it declares, checked to lie inside the file.
std::span<const std::uint8_t> Directory;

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
// while the run went on) or a read failed.
std::span<const std::uint8_t> archiveBytes(std::uint64_t offset, std::size_t count) {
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
    if (got <= 0)
      break;
    BufferedLength += static_cast<std::size_t>(got);
  }
  if (BufferedLength < count)
    return {};
  return {PieceBuffer, count};
}

// Writes an entry's bytes into out. False if the archive ended early or a
// read or write failed.
bool writeEntryData(const platform::File &out, std::uint64_t offset, std::uint64_t size) {
  if (size >= kReserveMinimum)
    platform::reserveSpace(out, size);
  std::uint64_t written = 0;
  while (written < size) {
    const std::size_t piece =
        size - written < kPieceSize ? static_cast<std::size_t>(size - written) : kPieceSize;
    const auto bytes = archiveBytes(offset + written, piece);
    if (bytes.empty() || !platform::writeAllAt(out, written, bytes))
      return false;
    written += piece;
  }
  return true;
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
    std::printf("Can't lock dir file %s\n", ArchivePath);
    return 0;
  }
  if (!platform::fileLength(ArchiveFile, ArchiveLength)) {
    std::printf("Can't open dir file %s\n", ArchivePath);
    return 0;
  }
  if (ArchiveLength < archive::kHeaderSize) {
    std::printf("Dir file %s is too short\n", ArchivePath);
    return 0;
  }
  if (!platform::mapFile(ArchiveFile, ArchiveLength, ArchiveView.emplace())) {
    std::printf("Can't map dir file %s\n", ArchivePath);
    return 0;
  }
  const auto header = platform::mapRange(*ArchiveView, 0, archive::kHeaderSize);
  const auto count = archive::entryCount(header);
  if (!count) {
    std::printf("Can't map dir file %s\n", ArchivePath);
    return 0;
  }
  // Every declared entry must lie inside the file before any of them is used.
  const std::uint64_t needed = archive::directoryLength(*count);
  if (needed > ArchiveLength) {
    std::printf("Dir file %s is too short\n", ArchivePath);
    return 0;
  }
  Directory = platform::mapRange(*ArchiveView, 0, static_cast<std::size_t>(needed));
  if (Directory.empty()) {
    std::printf("Can't map dir file %s\n", ArchivePath);
    return 0;
  }
  return 1;
}

void closeArchiveView() {
  forgetBufferedBytes();
  Directory = {};
  ArchiveView.reset();
  ArchiveFile = platform::File();
  ArchiveLength = 0;
}

void expandAll(const char *root) {
  const std::uint32_t count = *archive::entryCount(Directory);
  char path[kMaxPathLength];
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto entry = *archive::entryAt(Directory, i);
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
    case EntryPathResult::TooLong:
      std::printf("Path too long %s%.*s\n", root, static_cast<int>(name->size()), name->data());
      continue;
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
  if (!writeEntryData(pending.file, archive::dataOffset(entry), archive::dataSize(entry))) {
    warnOnce();
    std::printf("Can't write file %s\n", path);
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
    warnOnce();
    std::printf("Can't write file %s\n", path);
    break;
  }
  return 0;
}
