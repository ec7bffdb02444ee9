/*
 * Holds one archive open and serves its directory entries and data bytes from two kinds of buffer,
 * an entry window and the piece buffer of an ArchiveReader. openArchiveView has to succeed first:
 * it takes the lock, measures the file and checks the entry count that the later reads rely on.
 * What directoryEntry and archiveBytes hand out points into those buffers, so it holds only until
 * a later call refills them.
 */
#include "operations/archive_reader.h"
#include "operations/output.h"

#include "operations/copy.h"
#include "operations/directory_area.h"
#include "operations/modes.h"

#include <algorithm>
#include <cstdio>

namespace {

// The archive, held open (and share-locked) from openArchiveView to the end of
// the run, and its length when it was opened.
platform::File ArchiveFile;
std::uint64_t ArchiveLength = 0;
std::uint32_t EntryCount = 0;

// WindowCount entries from WindowFirst are in the window.
std::uint8_t WindowBuffer[kWindowEntries * archive::kEntrySize];
std::uint32_t WindowFirst = 0;
std::uint32_t WindowCount = 0;

} // namespace

EntryRead directoryEntry(std::uint32_t index, archive::ConstEntry &entry, std::uint32_t readAhead) {
  // The first test keeps the subtraction from wrapping; a WindowCount of 0 makes every index miss.
  if (index < WindowFirst || index - WindowFirst >= WindowCount) {
    const std::uint32_t most = std::clamp(readAhead, 1u, kWindowEntries);
    // Needs index < EntryCount, or the subtraction wraps. With 10 entries, index 8 and most 4,
    // wanted is 2.
    const std::uint32_t wanted = EntryCount - index < most ? EntryCount - index : most;
    const std::span<std::uint8_t> window(WindowBuffer, std::size_t{wanted} * archive::kEntrySize);
    const std::uint64_t start = archive::directoryLength(index);
    WindowFirst = index;
    // Cleared before the read, so a failed one leaves no old entries marked as present.
    WindowCount = 0;
    std::size_t filled = 0;
    std::int64_t got = 1;
    while (filled < window.size()) {
      got = platform::readAt(ArchiveFile, start + filled, window.subspan(filled));
      if (got <= 0)
        break;
      filled += static_cast<std::size_t>(got);
    }
    // A partly read entry is dropped: 300 bytes give 2 entries of 128. An error behind at least
    // one whole entry goes unreported here and shows when a missing entry is asked for.
    WindowCount = static_cast<std::uint32_t>(filled / archive::kEntrySize);
    if (WindowCount == 0)
      return got < 0 ? EntryRead::Failed : EntryRead::CutShort;
  }
  const std::size_t at = std::size_t{index - WindowFirst} * archive::kEntrySize;
  entry = archive::ConstEntry(WindowBuffer + at, archive::kEntrySize);
  return EntryRead::Ok;
}

namespace {

void forgetWindow() {
  WindowFirst = 0;
  WindowCount = 0;
}

std::uint8_t PieceBuffer[kPieceSize];
ArchiveReader MainReader{PieceBuffer};

} // namespace

const platform::File &openedArchive() { return ArchiveFile; }
std::uint64_t openedArchiveLength() { return ArchiveLength; }
std::uint32_t openedEntryCount() { return EntryCount; }

ArchiveReader &mainReader() { return MainReader; }

void forgetBufferedBytes(ArchiveReader &reader) {
  reader.bufferedOffset = 0;
  reader.bufferedLength = 0;
  // No real offset equals this value, so the next read does not count as sequential and fetches
  // just what it needs.
  reader.lastReadEnd = UINT64_MAX;
}

std::span<const std::uint8_t> archiveBytes(ArchiveReader &reader, std::uint64_t offset,
                                           std::size_t count, platform::SystemError &why) {
  // Compared before lastReadEnd moves on. Reads answered from the buffer move it too, so a run of
  // small reads still counts as sequential when it leaves the buffer.
  const bool sequential = offset == reader.lastReadEnd;
  reader.lastReadEnd = offset + count;
  // With 100 bytes buffered from offset 1000, a read at 1040 is served for a count of 60 but not
  // 61. Comparing what remains avoids adding offset and count.
  if (offset >= reader.bufferedOffset && offset - reader.bufferedOffset <= reader.bufferedLength &&
      reader.bufferedLength - (offset - reader.bufferedOffset) >= count)
    return {reader.buffer + (offset - reader.bufferedOffset), count};

  // count must fit the reader's buffer. Only a sequential read is extended, up to kPieceSize and
  // never past readAheadEnd or the archive's end.
  std::size_t wanted = count;
  const std::uint64_t aheadEnd = std::min(ArchiveLength, reader.readAheadEnd);
  if (sequential && offset < aheadEnd && aheadEnd - offset > count)
    wanted =
        aheadEnd - offset < kPieceSize ? static_cast<std::size_t>(aheadEnd - offset) : kPieceSize;
  reader.bufferedOffset = offset;
  reader.bufferedLength = 0;
  while (reader.bufferedLength < wanted) {
    const std::int64_t got =
        platform::readAt(ArchiveFile, offset + reader.bufferedLength,
                         std::span<std::uint8_t>(reader.buffer + reader.bufferedLength,
                                                 wanted - reader.bufferedLength));
    if (got < 0) {
      why = platform::lastSystemError();
      break;
    }
    if (got == 0) {
      // The entry was checked to lie inside the file as it was opened.
      std::snprintf(why.text, sizeof why.text, "%s", kArchiveShrank);
      break;
    }
    reader.bufferedLength += static_cast<std::size_t>(got);
  }
  // A failure in the read-ahead part does not fail the call if the first count bytes arrived. why
  // may then be filled in all the same, so the result's size tells success, not why.
  if (reader.bufferedLength < count)
    return {};
  return {reader.buffer, count};
}

int openArchiveView() {
  closeArchiveView();
  ArchiveFile = platform::openForReading(ArchivePath);
  if (!ArchiveFile.isOpen()) {
    printMessage("Can't open dir file %s\n", ArchivePath);
    return 0;
  }
  // A group run in progress finishes before this run reads the directory.
  if (!lockArchive(ArchiveFile, platform::LockKind::Shared)) {
    const auto why = platform::lastSystemError();
    printMessage("Can't lock dir file %s: %s\n", ArchivePath, why.text);
    return 0;
  }
  // Measured under the lock, since a group run may change the length until it finishes.
  if (!platform::fileLength(ArchiveFile, ArchiveLength)) {
    printMessage("Can't open dir file %s\n", ArchivePath);
    return 0;
  }
  std::uint8_t header[archive::kHeaderSize];
  std::size_t filled = 0;
  while (filled < sizeof header) {
    const std::int64_t got = platform::readAt(
        ArchiveFile, filled, std::span<std::uint8_t>(header + filled, sizeof header - filled));
    if (got < 0) {
      const auto why = platform::lastSystemError();
      printMessage("Can't read dir file %s: %s\n", ArchivePath, why.text);
      return 0;
    }
    if (got == 0)
      break;
    filled += static_cast<std::size_t>(got);
  }
  if (ArchiveLength < archive::kHeaderSize || filled < sizeof header) {
    printMessage("Dir file %s is too short\n", ArchivePath);
    return 0;
  }
  EntryCount = *archive::entryCount(header);
  // Every declared entry must lie inside the file before any of them is used.
  const std::uint64_t needed = archive::directoryLength(EntryCount);
  // Two entries need 64 + 2 * 128 = 320 bytes. The 64-bit sum can't overflow for any 32-bit count.
  if (needed > ArchiveLength) {
    printMessage("Dir file %s is too short\n", ArchivePath);
    return 0;
  }
  // Data offsets are 32-bit, so no entry's bytes can lie behind a directory
  // that reaches past 4 GiB: such a count is no directory of this format.
  if (needed > archive::kMaxDataEnd + 1) {
    printMessage("Dir file %s has too many entries\n", ArchivePath);
    return 0;
  }
  return 1;
}

void closeArchiveView() {
  // Both buffers are looked up by position alone, so without these resets the next archive opened
  // could be answered with this one's bytes. Readers other than MainReader need their own
  // forgetBufferedBytes call.
  forgetBufferedBytes(MainReader);
  forgetWindow();
  ArchiveFile = platform::File();
  ArchiveLength = 0;
  EntryCount = 0;
}
