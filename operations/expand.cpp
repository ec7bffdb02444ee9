// Expand mode: every entry of the archive out into a folder tree.
#include "operations/names_in_flight.h"
#include "operations/operations.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>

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
// WindowFirst are in the window. Only the thread that keeps the order reads
// entries.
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

// Entries go out a piece at a time through a buffer: read from the archive
// file, written with one write. Reading into a buffer costs less than
// mapping the pieces into the view (filling and dropping page tables, a fault
// every few pages), and the memory used stays the buffers whatever the
// archive's size. Writes of a few hundred KiB let the kernel fill the new
// file's page cache in large pieces; from 2 MiB on, writes measured several
// times slower (the kernel then looks for huge pages to put them in).
constexpr std::size_t kPieceSize = 512u << 10;
std::uint8_t PieceBuffer[kPieceSize];

// Entries at least this long have their room set aside before the first
// write; for shorter ones the extra call costs more than it saves.
constexpr std::uint64_t kReserveMinimum = 1u << 20;

// A buffer for the archive's bytes and what it holds: bufferedLength bytes
// from bufferedOffset. Entries mostly lie one behind the other in the file, so
// a read that goes on from where the last one ended fills the whole buffer,
// and the short entries that follow come from there without a read of their
// own. A read elsewhere takes only what it needs, and no read goes on past
// readAheadEnd, the end of the bytes its thread is about to write. Each
// thread that writes entries has one of its own.
struct ArchiveReader {
  std::uint8_t *buffer = nullptr;
  std::uint64_t bufferedOffset = 0;
  std::size_t bufferedLength = 0;
  std::uint64_t lastReadEnd = UINT64_MAX;
  std::uint64_t readAheadEnd = UINT64_MAX;
};

ArchiveReader MainReader{PieceBuffer};

void forgetBufferedBytes(ArchiveReader &reader) {
  reader.bufferedOffset = 0;
  reader.bufferedLength = 0;
  reader.lastReadEnd = UINT64_MAX;
}

// count (at most kPieceSize) bytes of the archive from offset, read now or
// found in the buffer. Empty if the archive ended early (it was cut short
// while the run went on) or a read failed; why then says which.
std::span<const std::uint8_t> archiveBytes(ArchiveReader &reader, std::uint64_t offset,
                                           std::size_t count, platform::SystemError &why) {
  const bool sequential = offset == reader.lastReadEnd;
  reader.lastReadEnd = offset + count;
  if (offset >= reader.bufferedOffset && offset - reader.bufferedOffset <= reader.bufferedLength &&
      reader.bufferedLength - (offset - reader.bufferedOffset) >= count)
    return {reader.buffer + (offset - reader.bufferedOffset), count};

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
  if (reader.bufferedLength < count)
    return {};
  return {reader.buffer, count};
}

// Where an entry's bytes are, as the directory gives them.
struct EntryData {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  bool sizesDiffer = false;
};

EntryData dataOf(archive::ConstEntry entry) {
  return {archive::dataOffset(entry), archive::dataSize(entry),
          archive::dataSize(entry) != archive::secondSize(entry)};
}

// How writing an entry's bytes ended. CutShort: the archive now ends before
// the entry's last byte (another program cut it short during the run);
// Failed: a read or write failed; NoSpace: a write found the disk full.
enum class WriteResult { Written, CutShort, Failed, NoSpace };

// Writes count bytes of the archive from offset into out at outOffset. why
// says what failed where the result is not Written.
WriteResult writeRange(ArchiveReader &reader, const platform::File &out, std::uint64_t offset,
                       std::uint64_t count, std::uint64_t outOffset, platform::SystemError &why) {
  std::uint64_t written = 0;
  while (written < count) {
    const std::size_t piece =
        count - written < kPieceSize ? static_cast<std::size_t>(count - written) : kPieceSize;
    const auto bytes = archiveBytes(reader, offset + written, piece, why);
    if (bytes.empty()) {
      std::uint64_t length = 0;
      return platform::fileLength(ArchiveFile, length) && length < offset + count
                 ? WriteResult::CutShort
                 : WriteResult::Failed;
    }
    if (!platform::writeAllAt(out, outOffset + written, bytes)) {
      why = platform::lastSystemError();
      return platform::lastFailureWasNoSpace() ? WriteResult::NoSpace : WriteResult::Failed;
    }
    written += piece;
  }
  return WriteResult::Written;
}

// Writes an entry's bytes into out, as writeRange does.
WriteResult writeEntryData(ArchiveReader &reader, const platform::File &out, const EntryData &data,
                           platform::SystemError &why) {
  if (data.size >= kReserveMinimum)
    platform::reserveSpace(out, data.size);
  return writeRange(reader, out, data.offset, data.size, 0, why);
}

// How many processors the process may use, once the run has asked.
unsigned Processors = 1;

// An entry at least this long is written by several threads at once, each
// its own part of the file: one thread moves bytes from the page cache at
// a fraction of what the memory can do.
constexpr std::uint64_t kSplitMinimum = 64u << 20;
constexpr unsigned kMaxParts = 8;

struct Part {
  const platform::File *out = nullptr;
  std::uint64_t offset = 0; // in the archive
  std::uint64_t count = 0;
  std::uint64_t outOffset = 0;
  std::unique_ptr<std::uint8_t[]> buffer;
  platform::Thread thread;
  WriteResult result = WriteResult::Failed;
  platform::SystemError why;
};

void writePart(void *context) {
  Part &part = *static_cast<Part *>(context);
  ArchiveReader reader{part.buffer.get()};
  part.result = writeRange(reader, *part.out, part.offset, part.count, part.outOffset, part.why);
}

// writeEntryData on this thread, or for a long entry in parts side by side.
WriteResult writeEntryBytes(const platform::File &out, const EntryData &data,
                            platform::SystemError &why) {
  const unsigned parts = Processors < kMaxParts ? Processors : kMaxParts;
  if (parts < 2 || data.size < kSplitMinimum)
    return writeEntryData(MainReader, out, data, why);
  platform::reserveSpace(out, data.size);
  // Parts of whole pieces, so that every write but the last is a full one.
  const std::uint64_t pieces = (data.size + kPieceSize - 1) / kPieceSize;
  const std::uint64_t perPart = (pieces + parts - 1) / parts * kPieceSize;
  Part part[kMaxParts];
  std::uint64_t from = 0;
  for (unsigned i = 0; i < parts; ++i) {
    Part &p = part[i];
    p.out = &out;
    p.outOffset = from;
    p.offset = data.offset + from;
    p.count = data.size - from < perPart ? data.size - from : perPart;
    from += p.count;
    if (i == 0 || p.count == 0)
      continue;
    p.buffer.reset(new (std::nothrow) std::uint8_t[kPieceSize]);
    if (p.buffer)
      platform::startThread(p.thread, writePart, &p);
  }
  // This thread writes the first part, and any part no thread took.
  WriteResult result = WriteResult::Written;
  for (unsigned i = 0; i < parts; ++i) {
    Part &p = part[i];
    if (p.thread.running)
      platform::joinThread(p.thread);
    else
      p.result = p.count == 0 ? WriteResult::Written
                              : writeRange(MainReader, out, p.offset, p.count, p.outOffset, p.why);
    // A full disk, then a cut-short archive, then any other failure: the
    // first of the worst decides.
    const auto rank = [](WriteResult r) {
      return r == WriteResult::NoSpace    ? 3
             : r == WriteResult::CutShort ? 2
             : r == WriteResult::Failed   ? 1
                                          : 0;
    };
    if (rank(p.result) > rank(result)) {
      result = p.result;
      why = p.why;
    }
  }
  return result;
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
  if (!lockArchive(ArchiveFile, platform::LockKind::Shared)) {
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
  forgetBufferedBytes(MainReader);
  forgetWindow();
  ArchiveFile = platform::File();
  ArchiveLength = 0;
  EntryCount = 0;
}

namespace {

// The folder part (up to its last separator) of the last entry handed out
// whose folders were all there, and whether this run made that folder. The
// entries that follow are mostly in the same folder and need none of the
// folders' checks again. Forgotten when the user may have changed the tree.
char LastFolder[kMaxPathLength];
std::size_t LastFolderLength = 0; // none
bool LastFolderNew = false;
bool LastFolderOnRunFileSystem = false;

// What the user sees when a file is in the way: the message, then a wait for
// a key, during which the tree may change.
void reportExisting(const char *path) {
  std::printf("File %s alredy exists\n", path);
  // The message is out before the wait; without a console there is none,
  // and the output goes on in blocks.
  if (!platform::consoleAttached())
    return;
  std::fflush(stdout);
  // Only a real wait gives the user time to change the tree: without one,
  // what the run knows of its folders still holds.
  if (platform::waitForKey()) {
    forgetMadeDirectories();
    LastFolderLength = 0;
  }
}

// The length of path's folder part, its last separator included, found from
// the start as a double-byte code page requires.
std::size_t folderPartLength(std::string_view path) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < path.size(); i += platform::characterLength(path, i))
    if (platform::isPathSeparator(path[i]))
      end = i + 1;
  return end;
}

// Forms entry i's path into path and checks that it can be written. False
// when it can't: then, if beforeMessage() agrees, after the entry's message.
// The checks make no change on disk.
template <typename BeforeMessage>
bool prepareEntry(const char *root, std::uint32_t i, std::span<char, kMaxPathLength> path,
                  EntryData &data, BeforeMessage beforeMessage) {
  archive::ConstEntry entry(WindowBuffer, archive::kEntrySize);
  switch (directoryEntry(i, entry)) {
  case EntryRead::Ok:
    break;
  case EntryRead::CutShort:
    if (beforeMessage())
      std::printf("Entry %u lies past the end of dir file %s\n", static_cast<unsigned>(i),
                  ArchivePath);
    return false;
  case EntryRead::Failed: {
    const auto reason = platform::lastSystemError();
    if (beforeMessage())
      std::printf("Can't read entry %u of dir file %s: %s\n", static_cast<unsigned>(i), ArchivePath,
                  reason.text);
    return false;
  }
  }
  if (!formEntryPathOrReport(root, i, entry, path, beforeMessage))
    return false;
  if (!archive::dataFits(entry, ArchiveLength)) {
    if (beforeMessage())
      std::printf("Data of %s lies past the end of dir file\n", path.data());
    return false;
  }
  data = dataOf(entry);
  return true;
}

// One entry from start to end on this thread: the folders are made already.
// found is what an existence test of path found just before, if the caller
// made one.
void writeEntry(const char *path, const EntryData &data,
                std::optional<platform::PathKind> found = std::nullopt) {
  // In a folder this run created, the existence test could only find a file
  // that the run wrote itself (an archive may list a name twice) or that
  // another program wrote meanwhile. The publish below never replaces a
  // file and finds both, so there the test is left to it.
  const bool inNewFolder = !found && folderIsNew(path);
  if (!inNewFolder) {
    switch (found ? *found : platform::probePath(path)) {
    case platform::PathKind::File:
      reportExisting(path);
      return;
    case platform::PathKind::Blocked:
      std::printf("Can't create file %s\n", path);
      return;
    case platform::PathKind::Missing:
      if (!found)
        folderFoundEmpty(path);
      break;
    }
  }

  // The bytes go to a file that appears under its name only when complete, so
  // no run, however it ends, leaves a partial file that a later run would
  // take for an existing one.
  platform::PendingFile pending;
  if (!platform::createPendingFile(path, pending)) {
    std::printf("Can't create file %s\n", path);
    return;
  }
  // Where the test was left to the publish, the warning waits until it is
  // known that the file was not in the way after all.
  bool warn = data.sizesDiffer;
  auto warnOnce = [&warn] {
    if (warn)
      std::printf("Warning!\n Different sizes!!!\n");
    warn = false;
  };
  if (!inNewFolder)
    warnOnce();
  platform::SystemError why;
  switch (writeEntryBytes(pending.file, data, why)) {
  case WriteResult::Written:
    break;
  case WriteResult::CutShort:
    warnOnce();
    std::printf("Data of %s lies past the end of dir file\n", path);
    return;
  case WriteResult::Failed:
  case WriteResult::NoSpace:
    warnOnce();
    std::printf("Can't write file %s: %s\n", path, why.text);
    return;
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
}

void expandSerially(const char *root, std::uint32_t count) {
  char path[kMaxPathLength];
  for (std::uint32_t i = 0; i < count; ++i) {
    EntryData data;
    if (!prepareEntry(root, i, path, data, [] { return true; }))
      continue;
    makeParentDirectories(path);
    writeEntry(path, data);
  }
}

// --- Several entries at once --------------------------------------------------
//
// Creating, writing and closing a file costs the file system the same fixed
// work whatever its size, and that work runs side by side on several
// processors. So worker threads create the nameless files of the next few
// entries and write their bytes, while this thread, the only one that prints
// or waits for a key, keeps the order: it makes the folders, runs the
// existence test, hands entries out, and takes each back in directory order
// to print its lines.
//
// Names are given in the serial run's order where the order can show. A
// worker names its file itself only when no entry handed out before it may
// have the same name (mayNameOneFile), and when either the file system had
// room at the start of the run for every entry handed out so far twice over
// (so the order in which they take their room can't decide which of them
// fit) or every entry handed out before it has been written in full.
// Otherwise this thread names it when it takes it back. So a name listed
// twice, a file in the way and a full disk come out as in a serial run.
//
// Each worker takes a run of consecutive entries and writes them one after
// the other, so that the workers mostly write into different folders at any
// one time: giving a file its name locks its folder, and workers naming
// files in one folder would wait for each other.
//
// Folders are made when an entry is handed out, before the files of the
// entries handed out earlier may have their names. That differs from the
// serial order only when a folder to make may have the name of one of those
// entries; such a folder waits until they are all done.
//
// When an entry's file is in the way, the user gets the message and the key
// wait in its place. Of the later entries handed out by then, those whose
// workers named their files keep them and get their lines in their turn; the
// others have no names yet (only their folders may exist), are thrown away
// and are done again after the key, against the tree as it is then. A file
// that could not be written for a full disk is written again alone, with
// nothing else under way, so that the same entries fit as in a serial run.

// Past about ten workers, creating many small files gets slower, not
// faster: the workers then mostly wait for each other in the file system's
// own locks (ext4: 14 workers took about a tenth longer than 10 on 15
// processors). Each worker also has a buffer of kPieceSize, which costs
// address space in a 32-bit process.
constexpr unsigned kMaxWorkers = 10;
// Entries handed out and not yet taken back, at most: enough for every
// worker's run of entries and the next one, while the entries of the slowest
// run wait to be taken back.
constexpr unsigned kMaxWindow = 512;
// The longest run of entries a worker takes at once: longer than the files
// of most folders.
constexpr unsigned kMaxRun = 32;
// Entries in flight at most where their pending files have temporary names.
// A run killed then leaves at most this many of them, and one for each
// thread that was just making one for an entry further ahead, which it
// removes at once: kMaxTemporaryNames + kMaxWorkers + 1 in all.
constexpr unsigned kMaxTemporaryNames = 16;

struct Slot {
  // Set when the entry is handed out.
  std::uint32_t index = 0;
  char path[kMaxPathLength] = {};
  EntryData data;
  bool inNewFolder = false; // else the existence test found nothing
  // No entry handed out before this one may have its name, so its worker may
  // give the file its name without waiting for their turn.
  bool mayNameEarly = false;
  // The room at the start of the run covers this entry and all before it,
  // twice over: its file may have its name before theirs are written.
  bool anyOrder = false;
  std::uint64_t nameKey = 0; // of path
  // Set by the worker before it marks the slot done.
  std::optional<platform::PendingFile> pending;
  bool created = false;
  bool createNoSpace = false;
  // Not written by a worker: its file would have been one more temporary
  // name on a file system without nameless files (see writeSlot).
  bool deferred = false;
  WriteResult written = WriteResult::Failed;
  std::optional<platform::PublishResult> namedEarly; // what the worker's publish gave
  bool namedEarlyNoSpace = false;
  platform::SystemError why; // of a failed write or early publish
  // ticket + 1 once the worker has written the bytes of ticket in full.
  std::atomic<std::uint64_t> writtenTicket{0};
  std::atomic<bool> done{false};
};

struct Workers {
  // Handing an entry out and taking it back costs no system call while the
  // other side is running: the tickets and each slot's done flag are atomic,
  // and a thread with nothing to do looks again for a while before it
  // sleeps. Only then does the other side need the mutex to wake it.
  platform::Mutex mutex;
  platform::Condition work; // workers sleep here until an entry is handed out
  platform::Condition done; // this thread sleeps here until its entry is done
  std::atomic<unsigned> sleepingWorkers{0};
  std::atomic<bool> orderThreadSleeping{false};
  // While this thread sleeps: the ticket whose end wakes it, a few entries
  // past the one it waits for, so that it takes a few back at each wake.
  // The end of a run wakes it too.
  std::atomic<std::uint64_t> wakeTicket{0};
  // Tickets: entries are handed out in turn; ticket t uses slot t % window.
  std::atomic<std::uint64_t> handedOut{0}; // the next ticket to hand out
  std::atomic<std::uint64_t> claimed{0};   // the next ticket a worker takes
  std::atomic<std::uint64_t> takenBack{0}; // the next ticket to take back
  std::atomic<bool> stopping{false};
  // Set while this thread waits for an entry no worker has taken yet: then a
  // worker takes what there is, however few.
  std::atomic<bool> takeAnyRun{false};
  // Set once a pending file had to have a temporary name (the file system
  // has no nameless files): from then on at most kMaxTemporaryNames entries
  // are in flight, as each may leave its temporary name behind if the run is
  // killed.
  std::atomic<bool> temporaryNames{false};
  // Set while the oldest entry, taken back, was not written in full: until
  // it is done (written again alone, for a full disk), no later file takes
  // its name before its turn, as it may take that entry's room.
  std::atomic<bool> holdEarlyNames{false};
  unsigned window = 0;
  unsigned run = 1;    // tickets a worker takes at once, at most
  unsigned wanted = 0; // workers to start
  unsigned count = 0;  // workers started
  bool started = false;
  platform::Thread threads[kMaxWorkers];
  std::unique_ptr<std::uint8_t[]> buffers[kMaxWorkers];
  ArchiveReader readers[kMaxWorkers];
};

Workers Pool;

// The run a thread is writing, one for each worker and the last for this
// thread. Its tickets from next up to end are not taken yet, and a thread
// with nothing else to do may take some of them with a compare-exchange on
// next: so an entry whose writer is slow (or not running at all, on a busy
// machine) holds up only itself, not the rest of its run. next only grows,
// from run to run too (a thread's runs come from `claimed` in turn) and it
// is stored before end, so a compare-exchange from a value read before end
// takes tickets of the run that end belongs to.
struct alignas(64) RunInProgress {
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> end{0};
};
RunInProgress Running[kMaxWorkers + 1];
RunInProgress &OrderThreadRun = Running[kMaxWorkers];
Slot Slots[kMaxWindow];

// How many times a thread with nothing to do looks again, with a pause for
// the processor in between, before it sleeps: a few hundred microseconds
// (a pause takes some tens of nanoseconds), the time of a few entries.
constexpr unsigned kSpins = 8'000;

Slot &slotOf(std::uint64_t ticket) { return Slots[ticket % Pool.window]; }

std::uint64_t inFlight() { return Pool.handedOut.load(std::memory_order_relaxed) - Pool.takenBack; }

// Tickets first to end, handed out and now claimed by one worker.
struct Run {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
};

// A whole run of tickets handed out and not yet claimed, now taken; or
// fewer while this thread waits for one of them or hands out no more; or
// none.
std::optional<Run> claimRun() {
  std::uint64_t first = Pool.claimed.load();
  for (;;) {
    const std::uint64_t out = Pool.handedOut.load();
    if (first >= out)
      return std::nullopt;
    if (out - first < Pool.run && !Pool.takeAnyRun.load() && !Pool.stopping.load())
      return std::nullopt;
    const std::uint64_t end = out - first < Pool.run ? out : first + Pool.run;
    if (Pool.claimed.compare_exchange_weak(first, end))
      return Run{first, end};
  }
}

// True if every entry handed out before ticket has been written in full. A
// slot taken back since holds a later ticket, or none: taken back means
// written.
bool earlierAllWritten(std::uint64_t ticket) {
  if (Pool.holdEarlyNames.load())
    return false;
  for (std::uint64_t t = Pool.takenBack.load(); t < ticket; ++t)
    if (slotOf(t).writtenTicket.load() != t + 1 && t >= Pool.takenBack.load())
      return false;
  // An entry taken back meanwhile that was not written in full is seen
  // here: the hold is set before it is taken back.
  return !Pool.holdEarlyNames.load();
}

// earlierAllWritten, waiting a little for the entries still being written
// (they are mostly about as short as this one): naming the file here is
// cheaper than leaving it to the order thread.
bool earlierAllWrittenSoon(std::uint64_t ticket) {
  for (unsigned spin = 0; spin < kSpins / 16; ++spin) {
    if (earlierAllWritten(ticket))
      return true;
    platform::spinPause();
  }
  return false;
}

// Whether ticket lies too far ahead of the oldest entry in flight to have a
// temporary name now.
bool tooFarForATemporaryName(std::uint64_t ticket) {
  return Pool.temporaryNames.load() && ticket - Pool.takenBack.load() >= kMaxTemporaryNames;
}

void writeSlot(Slot &slot, std::uint64_t ticket, ArchiveReader &reader) {
  slot.deferred = tooFarForATemporaryName(ticket);
  if (slot.deferred)
    return;
  slot.pending.emplace();
  slot.created = platform::createPendingFile(slot.path, *slot.pending);
  if (!slot.created) {
    slot.createNoSpace = platform::lastFailureWasNoSpace();
    slot.pending.reset();
    return;
  }
  // The first temporary name of the run limits the entries in flight from
  // then on; those handed out before, too far ahead, are written in their
  // turn by the order thread.
  if (platform::pendingFileOutlivesAKill(*slot.pending)) {
    Pool.temporaryNames.store(true);
    if (tooFarForATemporaryName(ticket)) {
      slot.pending.reset();
      slot.created = false;
      slot.deferred = true;
      return;
    }
  }
  slot.written = writeEntryData(reader, slot.pending->file, slot.data, slot.why);
  if (slot.written != WriteResult::Written) {
    slot.pending.reset(); // gives its room back at once
    return;
  }
  slot.writtenTicket.store(ticket + 1);
  // Naming the file here spares the order thread its slowest step. It waits
  // for the turn where an entry before this one was not written in full: a
  // full disk must find the same files as in a serial run.
  if (slot.mayNameEarly && (slot.anyOrder || earlierAllWrittenSoon(ticket))) {
    slot.namedEarly = platform::publishPendingFile(*slot.pending, slot.path);
    if (*slot.namedEarly == platform::PublishResult::Failed) {
      slot.why = platform::lastSystemError();
      slot.namedEarlyNoSpace = platform::lastFailureWasNoSpace();
    }
  }
}

// Some of the tickets not yet taken of the run with the most of them: the
// first half, which this thread writes while the run's own thread goes on
// with the rest. None if no run has a ticket left.
std::optional<Run> takeFromOthers() {
  for (;;) {
    RunInProgress *most = nullptr;
    std::uint64_t first = 0;
    std::uint64_t left = 0;
    for (RunInProgress &running : Running) {
      const std::uint64_t next = running.next.load();
      const std::uint64_t end = running.end.load();
      if (next < end && end - next > left) {
        most = &running;
        first = next;
        left = end - next;
      }
    }
    if (most == nullptr)
      return std::nullopt;
    const std::uint64_t taken = (left + 1) / 2;
    if (most->next.compare_exchange_strong(first, first + taken))
      return Run{first, first + taken};
  }
}

void wakeOrderThread() {
  platform::MutexLock hold(Pool.mutex);
  platform::wakeOne(Pool.done);
}

void writeTicket(std::uint64_t ticket, ArchiveReader &reader) {
  Slot &slot = slotOf(ticket);
  writeSlot(slot, ticket, reader);
  slot.done.store(true);
  if (Pool.orderThreadSleeping.load() && ticket >= Pool.wakeTicket.load())
    wakeOrderThread();
}

// Reads for the tickets from first to end go no further than their bytes,
// until readAheadAny.
void readAheadFor(ArchiveReader &reader, std::uint64_t first, std::uint64_t end) {
  reader.readAheadEnd = 0;
  for (std::uint64_t ticket = first; ticket < end; ++ticket) {
    const EntryData &data = slotOf(ticket).data;
    reader.readAheadEnd = std::max(reader.readAheadEnd, data.offset + data.size);
  }
}

void readAheadAny(ArchiveReader &reader) { reader.readAheadEnd = UINT64_MAX; }

// Writes a run this thread claimed, less what others take of it. The end of
// what a thread writes wakes the order thread: it may wait for an entry just
// written, with the entry that would wake it written by another thread
// already.
void writeRun(RunInProgress &running, const Run &run, ArchiveReader &reader) {
  readAheadFor(reader, run.first, run.end);
  running.next.store(run.first);
  running.end.store(run.end);
  for (std::uint64_t ticket = running.next.load(); ticket < run.end;) {
    if (running.next.compare_exchange_weak(ticket, ticket + 1)) {
      writeTicket(ticket, reader);
      ticket = running.next.load();
    }
  }
  readAheadAny(reader);
  if (Pool.orderThreadSleeping.load())
    wakeOrderThread();
}

// Writes tickets taken from another thread's run.
void writeTaken(const Run &run, ArchiveReader &reader) {
  readAheadFor(reader, run.first, run.end);
  for (std::uint64_t ticket = run.first; ticket < run.end; ++ticket)
    writeTicket(ticket, reader);
  readAheadAny(reader);
  if (Pool.orderThreadSleeping.load())
    wakeOrderThread();
}

void workerBody(void *context) {
  auto &reader = *static_cast<ArchiveReader *>(context);
  RunInProgress &running = Running[&reader - Pool.readers];
  for (;;) {
    std::optional<Run> run;
    for (unsigned spin = 0; !run && spin < kSpins && !Pool.stopping.load(); ++spin) {
      run = claimRun();
      if (run)
        break;
      if (const std::optional<Run> taken = takeFromOthers()) {
        writeTaken(*taken, reader);
        spin = 0;
        continue;
      }
      platform::spinPause();
    }
    if (!run) {
      platform::MutexLock hold(Pool.mutex);
      ++Pool.sleepingWorkers;
      // Looked at again after saying so: entries handed out meanwhile
      // either are seen here or find this worker asleep and wake it.
      while (!(run = claimRun()) && !Pool.stopping.load())
        platform::waitCondition(Pool.work, Pool.mutex);
      --Pool.sleepingWorkers;
    }
    if (!run)
      return; // stopping, and nothing left
    writeRun(running, *run, reader);
  }
}

// Entries whose files got their names early, before an entry ahead of them
// ended in a key wait or was written again: by index, the path and whether
// their sizes differ, as their records gave them when they were handed out.
// Their lines are printed in their turn from there, whatever the archive
// holds by then (another program may have cut it short meanwhile); they are
// not written again.
struct NamedFile {
  std::string path;
  bool sizesDiffer = false;
};
std::map<std::uint32_t, NamedFile> NamedEarly;

// Sets the pool up for a run on this many processors. The workers start only
// when the first entry is handed out: over a tree that is there already,
// every entry is found in its turn and none is.
void preparePool(unsigned processors) {
  Pool.stopping = false;
  Pool.handedOut = 0;
  Pool.claimed = 0;
  Pool.takenBack = 0;
  Pool.takeAnyRun = false;
  Pool.temporaryNames = false;
  for (RunInProgress &running : Running) {
    running.next = 0;
    running.end = 0;
  }
  NamedEarly.clear();
  // This thread keeps a processor: it has work of its own for every entry,
  // and writes entries too while it would otherwise wait.
  Pool.wanted = processors - 1 < kMaxWorkers ? processors - 1 : kMaxWorkers;
  Pool.count = 0;
  Pool.started = false;
  Pool.window = kMaxWindow;
  Pool.run = kMaxWindow / (2 * Pool.wanted);
  if (Pool.run > kMaxRun)
    Pool.run = kMaxRun;
  if (Pool.run == 0)
    Pool.run = 1;
}

// Starts the workers, once, as the entry whose path is firstPath is handed
// out. Where none can start, this thread writes every entry itself while it
// waits for it.
void startWorkers(const char *firstPath) {
  if (Pool.started)
    return;
  Pool.started = true;
  // Whether files have temporary names in this folder is known before any
  // is made, so that the same entries are written on the same threads on
  // every run: a pending file made here and dropped at once tells.
  {
    platform::PendingFile probe;
    if (platform::createPendingFile(firstPath, probe) && platform::pendingFileOutlivesAKill(probe))
      Pool.temporaryNames = true;
  }
  // The slots' pages are first written here, before there are other
  // threads: a first write once they run costs every processor a flush of
  // its address translations.
  for (Slot &slot : Slots)
    slot.path[0] = '\0';
  for (unsigned i = 0; i < Pool.wanted; ++i) {
    Pool.buffers[i].reset(new (std::nothrow) std::uint8_t[kPieceSize]);
    if (!Pool.buffers[i])
      break;
    Pool.readers[i] = ArchiveReader{Pool.buffers[i].get()};
    if (!platform::startThread(Pool.threads[i], workerBody, &Pool.readers[i]))
      break;
    ++Pool.count;
  }
}

void stopWorkers() {
  {
    platform::MutexLock hold(Pool.mutex);
    Pool.stopping = true;
    platform::wakeAll(Pool.work);
  }
  for (unsigned i = 0; i < kMaxWorkers; ++i) {
    platform::joinThread(Pool.threads[i]);
    Pool.buffers[i].reset();
  }
  Pool.count = 0;
}

// What the room of the run's file system at the start of the run leaves for
// entries whose files may have their names before those of the entries ahead
// of them are written: bytes, and files and folders (inodes). Entries in
// folders on another file system (one mounted below the extract folder), or
// where the run could not measure the room, take none of it: their files
// get their names in order.
platform::FileSystemRoom RoomForAnyOrder;

// The names of the entries in flight.
NamesInFlight InFlightNames;

std::uint64_t unclaimed() { return Pool.handedOut.load() - Pool.claimed.load(); }

void wakeAWorker() {
  if (Pool.sleepingWorkers.load() > 0) {
    platform::MutexLock hold(Pool.mutex);
    platform::wakeOne(Pool.work);
  }
}

// What an entry may take of the file system's room at most: its bytes in
// whole blocks of the largest common size, and as much again for its inode,
// its folder's entry and the records that locate its blocks.
std::uint64_t roomFor(const EntryData &data) {
  constexpr std::uint64_t kBlock = 64u << 10;
  return (data.size + kBlock - 1) / kBlock * kBlock + kBlock;
}

// Whether the room left for any order covers an entry of this size, whose
// folders were made for it (foldersMade of them) on the run's file system,
// and takes its room if so. Once an entry does not fit what is left, no
// later one on that file system may go ahead of the entries before it either.
bool takeRoomForAnyOrder(const EntryData &data, bool onRunFileSystem, unsigned foldersMade) {
  if (!onRunFileSystem)
    return false;
  const std::uint64_t bytes = roomFor(data);
  const std::uint64_t files = 1 + std::uint64_t{foldersMade};
  platform::FileSystemRoom &left = RoomForAnyOrder;
  if (bytes > left.bytes || files > left.files) {
    left = {};
    return false;
  }
  left.bytes -= bytes;
  if (left.files != platform::kUnlimitedFiles)
    left.files -= files;
  return true;
}

// Hands out the entry whose path has the name key key; meetsInFlight says
// whether an entry in flight may have that name, anyOrder whether its file
// may have its name before those of the entries ahead of it are written.
void handOut(std::uint32_t index, const char *path, std::uint64_t key, bool meetsInFlight,
             const EntryData &data, bool inNewFolder, bool anyOrder) {
  startWorkers(path);
  Slot &slot = slotOf(Pool.handedOut.load(std::memory_order_relaxed));
  slot.index = index;
  std::snprintf(slot.path, sizeof slot.path, "%s", path);
  slot.data = data;
  slot.inNewFolder = inNewFolder;
  slot.nameKey = key;
  slot.mayNameEarly = !meetsInFlight;
  rememberName(InFlightNames, slot.nameKey);
  slot.anyOrder = anyOrder;
  slot.namedEarly.reset();
  slot.namedEarlyNoSpace = false;
  slot.created = false;
  slot.createNoSpace = false;
  slot.deferred = false;
  slot.written = WriteResult::Failed;
  slot.done.store(false, std::memory_order_relaxed);
  ++Pool.handedOut;
  // Waking a worker costs this thread more than an entry's own work here;
  // a worker is woken for a whole run, once.
  if (unclaimed() % Pool.run == 0)
    wakeAWorker();
}

void waitUntilDone(const Slot &slot, std::uint64_t ticket) {
  if (slot.done.load())
    return;
  // A run shorter than a worker takes is taken at once if this thread waits
  // for one of its entries.
  const bool unclaimedRun = Pool.claimed.load() <= ticket;
  if (unclaimedRun) {
    Pool.takeAnyRun = true;
    wakeAWorker();
  }
  // Rather than wait, this thread writes runs of entries itself while there
  // are any.
  while (!slot.done.load()) {
    if (const std::optional<Run> run = claimRun())
      writeRun(OrderThreadRun, *run, MainReader);
    else if (const std::optional<Run> taken = takeFromOthers())
      writeTaken(*taken, MainReader);
    else
      break;
  }
  for (unsigned spin = 0; spin < kSpins && !slot.done.load(); ++spin)
    platform::spinPause();
  if (!slot.done.load()) {
    // Entries this many past the one awaited are done about as soon.
    constexpr std::uint64_t kWakeBatch = 8;
    const std::uint64_t last = Pool.handedOut.load() - 1;
    Pool.wakeTicket = ticket + kWakeBatch < last ? ticket + kWakeBatch : last;
    platform::MutexLock hold(Pool.mutex);
    Pool.orderThreadSleeping = true;
    while (!slot.done.load())
      platform::waitCondition(Pool.done, Pool.mutex);
    Pool.orderThreadSleeping = false;
  }
  if (unclaimedRun)
    Pool.takeAnyRun = false;
}

bool slotIsDone(const Slot &slot) { return slot.done.load(); }

// Throws away every entry handed out and not taken back, once its worker is
// done with it: its file never gets a name, unless it has one already.
void dropInFlight() {
  const std::uint64_t end = Pool.handedOut.load(std::memory_order_relaxed);
  for (std::uint64_t t = Pool.takenBack; t < end; ++t) {
    Slot &slot = slotOf(t);
    waitUntilDone(slot, t);
    forgetName(InFlightNames, slot.nameKey);
    if (slot.namedEarly == platform::PublishResult::Published)
      NamedEarly.emplace(slot.index, NamedFile{slot.path, slot.data.sizesDiffer});
    slot.pending.reset();
  }
  Pool.takenBack = end;
}

// Where the main loop goes on after an entry is taken back: with the next
// entry to hand out as it was, or again from `from` when the entries after the
// one taken back were thrown away.
struct GoOn {
  bool restart = false;
  std::uint32_t from = 0;
};

// Takes the oldest entry in flight back (it is written) and finishes it as
// writeEntry does.
GoOn takeBack() {
  const std::uint64_t ticket = Pool.takenBack;
  Slot &slot = slotOf(ticket);
  waitUntilDone(slot, ticket);
  forgetName(InFlightNames, slot.nameKey);
  struct Hold {
    bool held;
    ~Hold() {
      if (held)
        Pool.holdEarlyNames = false;
    }
  } hold{!slot.created || slot.written != WriteResult::Written};
  if (hold.held)
    Pool.holdEarlyNames = true;
  ++Pool.takenBack;
  char path[kMaxPathLength];
  std::snprintf(path, sizeof path, "%s", slot.path);
  const EntryData data = slot.data;
  const bool inNewFolder = slot.inNewFolder;
  const GoOn again{true, slot.index + 1};

  // A disk found full while other files were being written may have room
  // for this one alone, as in a serial run.
  bool alone =
      slot.created ? slot.written == WriteResult::NoSpace : slot.createNoSpace || slot.deferred;
  if (!alone && slot.created && slot.written == WriteResult::Written) {
    const bool early = slot.namedEarly.has_value();
    const platform::PublishResult named =
        early ? *slot.namedEarly : platform::publishPendingFile(*slot.pending, path);
    switch (named) {
    case platform::PublishResult::Published:
      slot.pending.reset();
      if (data.sizesDiffer)
        std::printf("Warning!\n Different sizes!!!\n");
      std::printf("%s\n", path);
      return {};
    case platform::PublishResult::Exists:
      slot.pending.reset();
      if (inNewFolder && platform::probePath(path) == platform::PathKind::Blocked) {
        std::printf("Can't create file %s\n", path);
        return {};
      }
      // Where the existence test found nothing, the warning came before the
      // bytes were written.
      if (!inNewFolder && data.sizesDiffer)
        std::printf("Warning!\n Different sizes!!!\n");
      dropInFlight();
      reportExisting(path);
      return again;
    case platform::PublishResult::Failed:
      if (!early)
        slot.why = platform::lastSystemError();
      alone = early ? slot.namedEarlyNoSpace : platform::lastFailureWasNoSpace();
      slot.pending.reset();
      if (alone)
        break;
      if (data.sizesDiffer)
        std::printf("Warning!\n Different sizes!!!\n");
      std::printf("Can't write file %s: %s\n", path, slot.why.text);
      return {};
    }
  }
  if (alone) {
    hold.held = true;
    Pool.holdEarlyNames = true;
    dropInFlight();
    writeEntry(path, data);
    return again;
  }
  if (!slot.created) {
    std::printf("Can't create file %s\n", path);
  } else {
    if (data.sizesDiffer)
      std::printf("Warning!\n Different sizes!!!\n");
    if (slot.written == WriteResult::CutShort)
      std::printf("Data of %s lies past the end of dir file\n", path);
    else
      std::printf("Can't write file %s: %s\n", path, slot.why.text);
  }
  return {};
}

// Takes back every entry in flight. Stops early when the rest was thrown
// away.
GoOn takeBackAll() {
  while (inFlight() > 0) {
    const GoOn next = takeBack();
    if (next.restart)
      return next;
  }
  return {};
}

// Whether an entry in flight may name the same file as a path of this key.
bool keyMeetsInFlight(std::uint64_t key) {
  return inFlight() > 0 && keyMayBeInFlight(InFlightNames, key);
}

// Whether text, whose name key is key, may name the file of an entry in
// flight.
bool pathMeetsInFlight(std::string_view text, std::uint64_t key) {
  if (!keyMeetsInFlight(key))
    return false;
  for (std::uint64_t t = Pool.takenBack; t < Pool.handedOut.load(std::memory_order_relaxed); ++t)
    if (mayNameOneFile(slotOf(t).path, text))
      return true;
  return false;
}

// Whether a folder of path's folder part (below root) may have the name of
// an entry in flight.
bool foldersMeetInFlight(const char *root, const char *path) {
  const std::string_view text(path);
  for (std::size_t end = std::strlen(root); end < text.size(); ++end)
    if (platform::isPathSeparator(text[end]) &&
        pathMeetsInFlight(text.substr(0, end), nameKey(text.substr(0, end))))
      return true;
  return false;
}

void expandInParallel(const char *root, std::uint32_t count) {
  char path[kMaxPathLength];
  std::uint32_t i = 0;
  for (;;) {
    // Take back, in order, what is written; wait when the window is full or
    // nothing is left to hand out.
    const bool full = inFlight() == Pool.window ||
                      (Pool.temporaryNames.load() && inFlight() >= kMaxTemporaryNames) ||
                      (i == count && inFlight() > 0);
    if (inFlight() > 0 && (full || slotIsDone(slotOf(Pool.takenBack)))) {
      const GoOn next = takeBack();
      if (next.restart)
        i = next.from;
      continue;
    }
    if (i == count)
      break;

    if (!NamedEarly.empty() && NamedEarly.begin()->first == i) {
      GoOn next = takeBackAll();
      if (next.restart) {
        i = next.from;
        continue;
      }
      const NamedFile &named = NamedEarly.begin()->second;
      if (named.sizesDiffer)
        std::printf("Warning!\n Different sizes!!!\n");
      std::printf("%s\n", named.path.c_str());
      NamedEarly.erase(NamedEarly.begin());
      ++i;
      continue;
    }
    // A message for this entry comes after the lines of those in flight;
    // when they end in a key wait, the entries after that one come first and
    // this one is looked at again in its turn.
    GoOn next;
    auto takeBackFirst = [&next] {
      next = takeBackAll();
      return !next.restart;
    };
    EntryData data;
    const bool ready = prepareEntry(root, i, path, data, takeBackFirst);
    if (next.restart) {
      i = next.from;
      continue;
    }
    if (!ready) {
      ++i;
      continue;
    }
    const std::size_t folderLength = folderPartLength(path);
    bool inNewFolder = LastFolderNew;
    bool onRunFileSystem = LastFolderOnRunFileSystem;
    unsigned foldersMade = 0;
    if (folderLength == 0 || folderLength != LastFolderLength ||
        std::memcmp(path, LastFolder, folderLength) != 0) {
      if (inFlight() > 0 && !parentDirectoriesKnown(path) && foldersMeetInFlight(root, path)) {
        next = takeBackAll();
        if (next.restart) {
          i = next.from;
          continue;
        }
      }
      foldersMade = makeParentDirectories(path);
      inNewFolder = folderIsNew(path);
      onRunFileSystem = folderOnRunFileSystem(path);
      LastFolderLength = 0;
      if (folderLength > 0 && parentDirectoriesKnown(path)) {
        std::memcpy(LastFolder, path, folderLength);
        LastFolderLength = folderLength;
        LastFolderNew = inNewFolder;
        LastFolderOnRunFileSystem = onRunFileSystem;
      }
    }
    const std::uint64_t key = nameKey(path);
    const bool meetsInFlight = pathMeetsInFlight(path, key);
    if (inNewFolder) {
      handOut(i++, path, key, meetsInFlight, data, true,
              takeRoomForAnyOrder(data, onRunFileSystem, foldersMade));
      continue;
    }
    // The existence test may run ahead of the entries in flight unless one
    // of them may have this name; a file found is reported in its turn.
    std::optional<platform::PathKind> found;
    if (!meetsInFlight) {
      found = platform::probePath(path);
      if (*found == platform::PathKind::Missing) {
        // The first file missing in a folder that was there: the entries
        // after it in an empty folder need no test of their own.
        if (folderFoundEmpty(path) && LastFolderLength == folderLength)
          LastFolderNew = true;
        handOut(i++, path, key, false, data, false,
                takeRoomForAnyOrder(data, onRunFileSystem, foldersMade));
        continue;
      }
    }
    // Otherwise the entry is written here once those in flight are done: the
    // existence test then sees the tree as the entries before this one left
    // it. What it found before still holds: no entry in flight has this
    // name, and the user had no key wait to change the tree meanwhile.
    next = takeBackAll();
    if (next.restart) {
      i = next.from;
      continue;
    }
    writeEntry(path, data, found);
    ++i;
  }
}

// Sets the run's file system and RoomForAnyOrder from the nearest folder of
// root that exists now (root itself, or one above it), half of its room.
void measureRunRoom(const char *root) {
  RoomForAnyOrder = {};
  setRunFileSystem(std::nullopt);
  char folder[kMaxPathLength];
  std::snprintf(folder, sizeof folder, "%s", root);
  std::uint64_t id = 0;
  platform::FileSystemRoom room;
  for (;;) {
    if (platform::folderFileSystem(folder, id)) {
      if (!platform::availableRoom(folder, room))
        return;
      setRunFileSystem(id);
      RoomForAnyOrder.bytes = room.bytes / 2;
      RoomForAnyOrder.files = room.files == platform::kUnlimitedFiles ? room.files : room.files / 2;
      return;
    }
    // Up one level: cut the last one off, keeping the separator before it.
    std::string_view text(folder);
    while (!text.empty() && platform::isPathSeparator(text.back()))
      text.remove_suffix(1);
    const std::size_t cut = folderPartLength(text);
    if (cut == 0 || cut >= std::strlen(folder))
      return;
    folder[cut] = '\0';
  }
}

} // namespace

void expandAll(const char *root) {
  const std::uint32_t count = EntryCount;
  const unsigned processors = platform::usableProcessorCount();
  Processors = processors;
  // Files may have their names out of order while the entries handed out
  // so far would fit twice into the room the file system has now: that of
  // the nearest folder of root that exists, where the folders the run makes
  // will be.
  measureRunRoom(root);
  forgetAllNames(InFlightNames);
  LastFolderLength = 0;
  if (processors > 1 && count > 1) {
    preparePool(processors);
    expandInParallel(root, count);
    stopWorkers();
    return;
  }
  stopWorkers();
  expandSerially(root, count);
}

int extractEntry(const char *path, archive::ConstEntry entry) {
  writeEntry(path, dataOf(entry));
  return 0;
}
