// Update mode: group mode for the files that changed. A file whose bytes are
// those its entry points at already is left alone. Owns the comparison of a
// file with its entry's bytes (also for list mode), done ahead of the run on
// the pool's workers (pool.h); appends through the directory area.
#include "operations/copy.h"
#include "operations/directory_area.h"
#include "operations/modes.h"
#include "operations/output.h"
#include "operations/pool.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// The file and the archive are compared a piece of this size at a time.
constexpr std::size_t kComparePiece = 256u << 10;
std::uint8_t FilePiece[kComparePiece];
std::uint8_t ArchivePiece[kComparePiece];

// Per entry, 1 where the file below the folder was found to hold the entry's
// bytes before the run went through the entries (see findUnchanged).
std::vector<std::uint8_t> FoundSame;

// The archive's length before the run: an entry's current bytes lie there
// or nowhere.
std::uint64_t StartLength = 0;

unsigned AppendedCount = 0;
unsigned UnchangedCount = 0;
unsigned MissingCount = 0;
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
  printMessage("Can't append file %s: %s\n", shownPath(path), reason.text);
  AnyFailed = true;
}

void updateEntryFile(std::uint32_t index, const char *path, archive::Entry entry) {
  // Found unchanged ahead of the run: nothing more to do.
  if (index < FoundSame.size() && FoundSame[index]) {
    ++UnchangedCount;
    return;
  }
  platform::File source;
  switch (platform::openIfPresent(path, source)) {
  case platform::OpenResult::Opened:
    break;
  case platform::OpenResult::Missing:
    // Nothing that is a file (a dangling link, a folder, a FIFO): the entry
    // keeps its bytes, as in group mode.
    ++MissingCount;
    return;
  case platform::OpenResult::Failed:
    // A file that is there but won't open is an edit that can't be taken in.
    reportFailedAppend(path, platform::lastSystemError());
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
    printMessage("%s\n", shownPath(path));
    break;
  case AppendResult::PastLimit:
    printMessage("File %s would pass the 4 GiB limit, /C makes room\n", shownPath(path));
    AnyFailed = true;
    break;
  case AppendResult::Failed:
    reportFailedAppend(path, reason);
    break;
  }
}

// compareWithEntry, through the two buffers given (kComparePiece bytes each).
Comparison compareBytes(const platform::File &source, std::uint64_t size, archive::ConstEntry entry,
                        std::uint64_t archiveLength, platform::SystemError &reason,
                        std::span<std::uint8_t> filePiece, std::span<std::uint8_t> archivePiece) {
  // Bytes that are not all in the archive can't be the file's.
  if (size != archive::dataSize(entry) || !archive::dataFits(entry, archiveLength))
    return Comparison::Differs;
  const std::uint64_t offset = archive::dataOffset(entry);
  for (std::uint64_t done = 0; done < size;) {
    const std::size_t piece =
        size - done < kComparePiece ? static_cast<std::size_t>(size - done) : kComparePiece;
    const std::int64_t got = readFully(source, done, filePiece.first(piece));
    if (got < 0) {
      reason = platform::lastSystemError();
      return Comparison::Failed;
    }
    // A file that shrank meanwhile differs; the append then finds out the
    // rest.
    if (static_cast<std::size_t>(got) != piece)
      return Comparison::Differs;
    if (readFully(directoryFile(), offset + done, archivePiece.first(piece)) !=
            static_cast<std::int64_t>(piece) ||
        std::memcmp(filePiece.data(), archivePiece.data(), piece) != 0)
      return Comparison::Differs;
    done += piece;
  }
  return Comparison::Same;
}

// Comparing a file with its entry's bytes is most of an update run over a
// tree that changed little, and several processors read from the page cache
// side by side. So before the run goes through the entries in order, worker
// threads look for the files that hold their entry's bytes already; the run
// then leaves those alone without opening them again and handles every other
// entry as before, in table order. A file found unchanged and edited before
// the run gets to it counts as edited after the run. Only reads happen here:
// whatever fails is left for the run to find and report.
constexpr unsigned kMaxCompareThreads = 8;
// Entries a thread takes at once: files differ in size, and short runs keep
// every thread busy to the end (32 took 8% longer on the mixed corpus).
constexpr unsigned kCompareRun = 4;
// Entries handed out and not yet taken back, at most.
constexpr unsigned kCompareWindow = 512;

// The run's entries are the pool's items, by index; each lane compares
// through buffers of its own.
struct CompareRun {
  WorkPool pool;
  std::span<const std::uint8_t> area;
  std::unique_ptr<std::uint8_t[]> buffers[kMaxPoolWorkers]; // the file's piece, the archive's
};

void compareItem(void *owner, std::uint64_t ticket, unsigned lane) {
  const auto &run = *static_cast<const CompareRun *>(owner);
  const std::span<std::uint8_t> filePiece =
      lane == kOwnerLane ? std::span(FilePiece) : std::span(run.buffers[lane].get(), kComparePiece);
  const std::span<std::uint8_t> archivePiece =
      lane == kOwnerLane ? std::span(ArchivePiece)
                         : std::span(run.buffers[lane].get() + kComparePiece, kComparePiece);
  const auto index = static_cast<std::uint32_t>(ticket);
  const auto entry = *archive::entryAt(run.area, index);
  const auto name = archive::entryName(entry);
  char path[kPathBufferSize];
  if (!name || formEntryPath(ExtractRoot, *name, path) != EntryPathResult::Ok)
    return;
  const platform::File source = platform::openForReading(path);
  std::uint64_t size = 0;
  if (!source.isOpen() || !platform::fileLength(source, size))
    return;
  platform::SystemError ignored;
  FoundSame[index] = compareBytes(source, size, entry, StartLength, ignored, filePiece,
                                  archivePiece) == Comparison::Same;
}

// Fills FoundSame for the count entries of area; with one processor the run
// compares as it goes instead.
void findUnchanged(std::span<const std::uint8_t> area, std::uint32_t count) {
  FoundSame.clear();
  const unsigned processors = platform::usableProcessorCount();
  if (processors < 2 || count < 2)
    return;
  const std::unique_ptr<CompareRun> run(new (std::nothrow) CompareRun);
  if (!run)
    return;
  FoundSame.assign(count, 0);
  run->area = area;
  const unsigned threads = processors < kMaxCompareThreads ? processors : kMaxCompareThreads;
  unsigned lanes = 0;
  while (lanes + 1 < threads) {
    run->buffers[lanes].reset(new (std::nothrow) std::uint8_t[2 * kComparePiece]);
    if (!run->buffers[lanes])
      break;
    ++lanes;
  }
  WorkPool &pool = run->pool;
  preparePool(pool, PoolWork{run.get(), compareItem, nullptr, nullptr}, lanes, kCompareWindow,
              kCompareRun);
  startPoolWorkers(pool);
  for (std::uint32_t i = 0; i < count || itemsInFlight(pool) > 0;) {
    if (i < count && itemsInFlight(pool) < pool.window) {
      handOutItem(pool);
      ++i;
      continue;
    }
    waitForItem(pool, oldestInFlight(pool));
    takeBackItem(pool);
  }
  stopPool(pool);
}

} // namespace

Comparison compareWithEntry(const platform::File &source, std::uint64_t size,
                            archive::ConstEntry entry, std::uint64_t archiveLength,
                            platform::SystemError &reason) {
  return compareBytes(source, size, entry, archiveLength, reason, FilePiece, ArchivePiece);
}

int updateChanged() {
  if (!platform::isDirectory(ExtractRoot)) {
    const auto reason = platform::lastSystemError();
    printMessage("Can't open folder %s: %s\n", ExtractRoot, reason.text);
    return 0;
  }
  if (!openDirectoryArea(ArchiveAccess::Update))
    return 0;
  StartLength = archiveLength();

  const auto area = directoryArea();
  const std::uint32_t count = *archive::entryCount(area);
  findUnchanged(area, count);
  char path[kPathBufferSize];
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto entry = *archive::entryAt(area, i);
    if (formEntryPathOrReport(ExtractRoot, i, entry, path))
      updateEntryFile(i, path, entry);
  }

  // With nothing appended the directory is as it was read: writing it back
  // and flushing it would change no byte.
  if (AppendedCount > 0 && !writeDirectoryBack())
    return 0;
  printMessage("%u appended, %u unchanged, %u missing\n", AppendedCount, UnchangedCount,
               MissingCount);
  return AnyFailed ? 0 : 1;
}
