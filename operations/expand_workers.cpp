// Threaded expand, the workers' side: each item is one entry whose slot the
// order thread filled. The worker creates a file without a name and writes
// the entry's bytes into it; the file gets its name once its batch is on
// disk (expand_flush.cpp), and a worker names some of those before each
// entry it writes. It prints nothing, waits for no key and makes no folder.
#include "operations/expand_threads.h"

#include <algorithm>
#include <new>

namespace {

// Whether ticket lies too far ahead of the oldest entry in flight to have a
// temporary name now.
bool tooFarForATemporaryName(ThreadedRun &Run, std::uint64_t ticket) {
  return Run.temporaryNames.load() && ticket - oldestInFlight(Run.pool) >= kMaxTemporaryNames;
}

// Fewer entries in flight from now on, as a file could not be made for
// want of descriptors: those in flight besides this one held theirs open at
// most, and one less than that fits with what else the run opens; one at
// least.
void narrowFileRoom(ThreadedRun &Run) {
  const std::uint64_t inFlight = itemsInFlight(Run.pool);
  const unsigned room = inFlight > 2 ? static_cast<unsigned>(inFlight - 2) : 1;
  unsigned now = Run.fileRoom.load();
  while (room < now && !Run.fileRoom.compare_exchange_weak(now, room)) {
  }
}

void writeSlot(ThreadedRun &Run, Slot &slot, std::uint64_t ticket, ArchiveReader &reader) {
  slot.deferred = tooFarForATemporaryName(Run, ticket);
  if (slot.deferred)
    return;
  slot.pending.emplace();
  slot.created = platform::createPendingFile(slot.path, *slot.pending);
  if (!slot.created) {
    // A full disk or the process's table of files may have room for this
    // file alone, once the others are done.
    const bool tooManyFiles = platform::lastFailureWasTooManyFiles();
    slot.createMustGoAlone = tooManyFiles || platform::lastFailureWasNoSpace();
    slot.why = platform::lastSystemError();
    if (tooManyFiles)
      narrowFileRoom(Run);
    slot.pending.reset();
    return;
  }
  // A temporary name where none was expected (a file system mounted below
  // the folder) limits the entries in flight from then on; those handed out
  // before, too far ahead, are written in their turn by the order thread.
  if (platform::pendingFileOutlivesAKill(*slot.pending)) {
    Run.temporaryNames.store(true);
    if (tooFarForATemporaryName(Run, ticket)) {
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
  // Where no call flushes a whole file system, each file is flushed by the
  // thread that wrote it, side by side with the others, rather than one
  // after the other by the flusher.
  if (!platform::canSyncFileSystems()) {
    slot.flushedOnWrite = true;
    if (!platform::syncFile(slot.pending->file)) {
      slot.flushFailed = true;
      slot.why = platform::lastSystemError();
    }
    return;
  }
  // The flush of its batch then has less left to wait for. With few
  // processors a small file waits for the flush: its bytes go to the disk
  // with the batch's, in few requests rather than one each, which costs
  // less processor time (one processor: a fifth of the run).
  if (slot.data.size >= kEarlyWriteBack || Run.pool.wanted >= kEarlyWriteBackWorkers)
    platform::startWriteBack(slot.pending->file, 0, slot.data.size);
}

} // namespace

void doItem(void *owner, std::uint64_t ticket, unsigned lane) {
  ThreadedRun &Run = runOf(owner);
  nameFlushed(Run);
  writeSlot(Run, slotOf(Run, ticket), ticket, readerOf(Run, lane));
}

// Reads for the tickets from first to end go no further than their bytes,
// until the run ends.
void beginRun(void *owner, unsigned lane, std::uint64_t first, std::uint64_t end) {
  ThreadedRun &Run = runOf(owner);
  ArchiveReader &reader = readerOf(Run, lane);
  reader.readAheadEnd = 0;
  for (std::uint64_t ticket = first; ticket < end; ++ticket) {
    const EntryData &data = slotOf(Run, ticket).data;
    reader.readAheadEnd = std::max(reader.readAheadEnd, data.offset + data.size);
  }
}

void endRun(void *owner, unsigned lane) { readerOf(runOf(owner), lane).readAheadEnd = UINT64_MAX; }

bool idleWork(void *owner) { return nameFlushed(runOf(owner)); }

// Starts the workers as the entry whose path is firstPath is handed out:
// over a tree that is there already, every entry is found in its turn and
// none is.
void startWorkers(ThreadedRun &Run, const char *firstPath) {
  if (Run.pool.started)
    return;
  // Whether files have temporary names in this folder is known before a
  // worker makes one, so that the same entries are deferred on every run: a
  // pending file made here and dropped at once tells.
  {
    platform::PendingFile probe;
    if (platform::createPendingFile(firstPath, probe) && platform::pendingFileOutlivesAKill(probe))
      Run.temporaryNames = true;
  }
  // The slots' pages are first written here, before there are other
  // threads: a first write once they run costs every processor a flush of
  // its address translations.
  for (std::size_t slot = 0; slot < Run.pool.window; ++slot)
    Run.slots[slot].path[0] = '\0';
  unsigned lanes = 0;
  while (lanes < Run.pool.wanted) {
    Run.buffers[lanes].reset(new (std::nothrow) std::uint8_t[kPieceSize]);
    if (!Run.buffers[lanes])
      break;
    Run.readers[lanes] = ArchiveReader{Run.buffers[lanes].get()};
    ++lanes;
  }
  Run.pool.wanted = lanes;
  startPoolWorkers(Run.pool);
  startFlusher(Run);
}
