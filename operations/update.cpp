// Update mode: group mode for the files that changed. A file whose bytes are
// those its entry points at already is left alone.
#include "operations/operations.h"

#include <cstdio>
#include <cstring>

namespace {

// The file and the archive are compared a piece of this size at a time.
constexpr std::size_t kComparePiece = 256u << 10;
std::uint8_t FilePiece[kComparePiece];
std::uint8_t ArchivePiece[kComparePiece];

// The archive's length before the run: an entry's current bytes lie there
// or nowhere.
std::uint64_t StartLength = 0;

unsigned AppendedCount = 0;
unsigned UnchangedCount = 0;
bool AnyFailed = false;

// Reads buffer.size() bytes at offset: the count read, short only at the
// file's end, or -1 on an error.
std::int64_t readFully(const platform::File &file, std::uint64_t offset,
                       std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const std::int64_t got = platform::readAt(file, offset + filled, buffer.subspan(filled));
    if (got < 0)
      return -1;
    if (got == 0)
      break;
    filled += static_cast<std::size_t>(got);
  }
  return static_cast<std::int64_t>(filled);
}

// A path made from an archive name, as messages show it.
const char *shownPath(const char *path) {
  static char shown[kShownTextLength];
  return shownText(path, shown);
}

void reportFailedAppend(const char *path, const platform::SystemError &reason) {
  std::printf("Can't append file %s: %s\n", shownPath(path), reason.text);
  AnyFailed = true;
}

void updateEntryFile(const char *path, archive::Entry entry) {
  const platform::File source = platform::openForReading(path);
  if (!source.isOpen()) {
    const auto reason = platform::lastSystemError();
    // A file that is there but won't open is an edit that can't be taken in;
    // a folder in its place is no file, as in group mode.
    if (platform::probePath(path) != platform::PathKind::Missing && !platform::isDirectory(path))
      reportFailedAppend(path, reason);
    return;
  }
  std::uint64_t size = 0;
  if (!platform::fileLength(source, size)) {
    reportFailedAppend(path, platform::lastSystemError());
    return;
  }
  platform::SystemError reason;
  switch (compareWithEntry(source, size, entry, StartLength, reason)) {
  case Comparison::Same:
    ++UnchangedCount;
    return;
  case Comparison::Failed:
    reportFailedAppend(path, reason);
    return;
  case Comparison::Differs:
    break;
  }
  switch (appendToArchive(source, size, entry, reason)) {
  case AppendResult::Appended:
    ++AppendedCount;
    std::printf("%s\n", shownPath(path));
    break;
  case AppendResult::PastLimit:
    std::printf("File %s would pass the 4 GiB limit, /C makes room\n", shownPath(path));
    AnyFailed = true;
    break;
  case AppendResult::Failed:
    reportFailedAppend(path, reason);
    break;
  }
}

} // namespace

Comparison compareWithEntry(const platform::File &source, std::uint64_t size,
                            archive::ConstEntry entry, std::uint64_t archiveLength,
                            platform::SystemError &reason) {
  // Bytes that are not all in the archive can't be the file's.
  if (size != archive::dataSize(entry) || !archive::dataFits(entry, archiveLength))
    return Comparison::Differs;
  const std::uint64_t offset = archive::dataOffset(entry);
  for (std::uint64_t done = 0; done < size;) {
    const std::size_t piece =
        size - done < kComparePiece ? static_cast<std::size_t>(size - done) : kComparePiece;
    const std::int64_t got = readFully(source, done, std::span(FilePiece, piece));
    if (got < 0) {
      reason = platform::lastSystemError();
      return Comparison::Failed;
    }
    // A file that shrank meanwhile differs; the append then finds out the
    // rest.
    if (static_cast<std::size_t>(got) != piece)
      return Comparison::Differs;
    if (readFully(directoryFile(), offset + done, std::span(ArchivePiece, piece)) !=
            static_cast<std::int64_t>(piece) ||
        std::memcmp(FilePiece, ArchivePiece, piece) != 0)
      return Comparison::Differs;
    done += piece;
  }
  return Comparison::Same;
}

int updateChanged() {
  if (!platform::isDirectory(ExtractRoot)) {
    const auto reason = platform::lastSystemError();
    std::printf("Can't open folder %s: %s\n", ExtractRoot, reason.text);
    return 0;
  }
  if (!openDirectoryArea(ArchiveAccess::Update))
    return 0;
  StartLength = archiveLength();

  const auto area = directoryArea();
  const std::uint32_t count = *archive::entryCount(area);
  char path[kMaxPathLength];
  char shown[kShownTextLength];
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto entry = *archive::entryAt(area, i);
    const auto name = archive::entryName(entry);
    if (!name) {
      std::printf("Bad name in entry %u of %s\n", static_cast<unsigned>(i), ArchivePath);
      continue;
    }
    switch (formEntryPath(ExtractRoot, *name, path)) {
    case EntryPathResult::Ok:
      updateEntryFile(path, entry);
      break;
    case EntryPathResult::Unsafe:
      std::printf("Unsafe path %s%s skipped\n", ExtractRoot, shownText(*name, shown));
      break;
    case EntryPathResult::TooLong:
      std::printf("Path too long %s%s\n", ExtractRoot, shownText(*name, shown));
      break;
    }
  }

  // With nothing appended the directory is as it was read: writing it back
  // and flushing it would change no byte.
  if (AppendedCount > 0 && !writeDirectoryBack())
    return 0;
  std::printf("%u appended, %u unchanged\n", AppendedCount, UnchangedCount);
  return AnyFailed ? 0 : 1;
}
