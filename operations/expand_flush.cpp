// Threaded expand, the flusher's side: a file gets its name only once its
// bytes are on disk, so that a power cut never leaves a file under its name
// that is empty or short. Flushing file by file would cost a journal commit
// for each; instead the entries written in order since the last flush are
// handed to this thread as one batch and flushed together (Linux: one
// syncfs for every file on the run's file system), while the workers go on
// writing the next ones. Where the system has no such call (Windows), each
// worker flushes the files it wrote, and a batch is on disk once its files
// are done. Once a batch is on disk, its files get their
// names: from this thread and from the workers, in any order where no entry
// before one may have its name, and from the order thread in their turn.
//
// A batch ends before the first entry that must be written again alone
// (a full disk, see expand_threads.cpp): no later file is named before
// that entry is done, as in a serial run.
#include "operations/expand_threads.h"

#include <algorithm>

namespace {

bool hasBytesToFlush(const Slot &slot) {
  return slot.created && slot.written == WriteResult::Written && slot.pending;
}

// Gets the bytes of the files of tickets from up to end to the disk: one
// flush of the run's file system for all the files on it, where the system
// has one; each file by itself otherwise.
void flushBatch(ThreadedRun &Run, std::uint64_t from, std::uint64_t end) {
  const bool whole = platform::canSyncFileSystems();
  bool synced = false;
  bool syncedWell = true;
  platform::SystemError why;
  for (std::uint64_t ticket = from; ticket < end; ++ticket) {
    Slot &slot = slotOf(Run, ticket);
    if (!hasBytesToFlush(slot) || slot.flushedOnWrite)
      continue;
    if (whole && slot.onRunFileSystem) {
      if (!synced) {
        synced = true;
        syncedWell = platform::syncFileSystemOf(slot.pending->file);
        if (!syncedWell)
          why = platform::lastSystemError();
      }
      if (!syncedWell) {
        slot.flushFailed = true;
        slot.why = why;
      }
    } else if (!platform::syncFile(slot.pending->file)) {
      slot.flushFailed = true;
      slot.why = platform::lastSystemError();
    }
  }
}

// Names the file of ticket if it may be named out of turn and nobody else
// has taken it; true if this thread did.
bool nameTicket(ThreadedRun &Run, std::uint64_t ticket) {
  Slot &slot = slotOf(Run, ticket);
  std::uint64_t open = 4 * ticket + kNameOpen;
  if (!slot.nameState.compare_exchange_strong(open, 4 * ticket + kNameTaken))
    return false; // the order thread has it
  if (!slot.mayNameEarly || !hasBytesToFlush(slot) || slot.flushFailed) {
    slot.nameState.store(4 * ticket + kNameOpen);
    return false;
  }
  slot.named = platform::publishPendingFile(*slot.pending, slot.path);
  if (*slot.named == platform::PublishResult::Failed) {
    slot.why = platform::lastSystemError();
    slot.namedMustGoAlone =
        platform::lastFailureWasNoSpace() || platform::lastFailureWasTooManyFiles();
  } else if (*slot.named == platform::PublishResult::Published && !slot.onRunFileSystem) {
    namedOnOtherFileSystem(slot.path);
  }
  slot.nameState.store(4 * ticket + kNameGiven);
  return true;
}

// Names a run of files whose bytes are on disk; false when there is none
// left to take. Threads that name files in one folder wait for each
// other's lock on it, and consecutive entries mostly lie in one folder:
// each thread takes the rest of a folder's files (up to kNameRun), so that
// the next takes another folder's.
bool nameSome(ThreadedRun &Run) {
  Flusher &flusher = Run.flusher;
  for (;;) {
    std::uint64_t first = flusher.nameNext.load();
    const std::uint64_t flushed = flusher.flushed.load();
    if (first >= flushed)
      return false;
    const std::uint64_t folder = slotOf(Run, first).folderKey.load(std::memory_order_relaxed);
    std::uint64_t end = first + 1;
    while (end < flushed && end - first < kNameRun &&
           slotOf(Run, end).folderKey.load(std::memory_order_relaxed) == folder)
      ++end;
    if (!flusher.nameNext.compare_exchange_weak(first, end))
      continue;
    for (std::uint64_t ticket = first; ticket < end; ++ticket)
      nameTicket(Run, ticket);
    return true;
  }
}

void flusherBody(void *context) {
  ThreadedRun &Run = *static_cast<ThreadedRun *>(context);
  Flusher &flusher = Run.flusher;
  for (;;) {
    std::uint64_t from = 0;
    std::uint64_t end = 0;
    {
      platform::MutexLock hold(flusher.mutex);
      while (!flusher.stopping && flusher.sealed.load() == flusher.flushed.load())
        platform::waitCondition(flusher.work, flusher.mutex);
      from = flusher.flushed.load();
      end = flusher.sealed.load();
    }
    if (from == end)
      return; // stopping, with nothing in hand
    flushBatch(Run, from, end);
    {
      platform::MutexLock hold(flusher.mutex);
      flusher.flushed.store(end);
      platform::wakeAll(flusher.done);
    }
    // Workers with no entry to write name files meanwhile.
    offerIdleWork(Run.pool);
    // Until the next batch comes, this thread names what is on disk.
    while (flusher.sealed.load() == flusher.flushed.load() && nameSome(Run)) {
    }
  }
}

} // namespace

void startFlusher(ThreadedRun &Run) {
  Flusher &flusher = Run.flusher;
  flusher.stopping = false;
  if (!platform::startThread(flusher.thread, flusherBody, &Run))
    flusher.thread.running = false;
}

void stopFlusher(ThreadedRun &Run) {
  Flusher &flusher = Run.flusher;
  if (!flusher.thread.running)
    return;
  {
    platform::MutexLock hold(flusher.mutex);
    flusher.stopping = true;
    platform::wakeAll(flusher.work);
  }
  platform::joinThread(flusher.thread);
}

void sealDone(ThreadedRun &Run, bool now) {
  Flusher &flusher = Run.flusher;
  if (flusher.sealed.load() != flusher.flushed.load())
    return; // a batch is in hand
  std::uint64_t scan = std::max(flusher.scan, oldestInFlight(Run.pool));
  const std::uint64_t end = nextTicket(Run.pool);
  while (scan < end && itemIsDone(Run.pool, scan) && !mustGoAlone(slotOf(Run, scan))) {
    flusher.scanBytes += slotOf(Run, scan).data.size;
    ++scan;
  }
  flusher.scan = scan;
  const std::uint64_t sealed = flusher.sealed.load();
  if (scan <= sealed)
    return;
  // Each flush costs the file system a commit of its journal whatever it
  // carries: a batch waits for more unless the order thread waits for it.
  if (!now && scan - sealed < kBatchFiles && flusher.scanBytes < kBatchBytes)
    return;
  flusher.scanBytes = 0;
  if (!flusher.thread.running) {
    // No thread to hand it to: this one flushes.
    flushBatch(Run, flusher.sealed.load(), scan);
    flusher.sealed.store(scan);
    flusher.flushed.store(scan);
    return;
  }
  platform::MutexLock hold(flusher.mutex);
  flusher.sealed.store(scan);
  platform::wakeOne(flusher.work);
}

void waitFlushed(ThreadedRun &Run, std::uint64_t ticket) {
  Flusher &flusher = Run.flusher;
  while (flusher.flushed.load() <= ticket) {
    sealDone(Run, false);
    if (flusher.flushed.load() > ticket)
      return;
    // The entries after it are written meanwhile, to go with this batch or
    // the next: a batch goes before it is full only once this thread has
    // no entry left to write (on one processor, only then).
    if (doSomeItems(Run.pool))
      continue;
    sealDone(Run, true);
    if (flusher.flushed.load() > ticket)
      return;
    platform::MutexLock hold(flusher.mutex);
    while (flusher.flushed.load() <= ticket && flusher.sealed.load() != flusher.flushed.load())
      platform::waitCondition(flusher.done, flusher.mutex);
  }
}

void settleFlusher(ThreadedRun &Run, std::uint64_t end) {
  Flusher &flusher = Run.flusher;
  platform::MutexLock hold(flusher.mutex);
  while (flusher.sealed.load() != flusher.flushed.load())
    platform::waitCondition(flusher.done, flusher.mutex);
  // No thread takes a ticket to name from here on: nameNext moves first, so
  // that one that finds flushed moved finds nameNext moved too, and its
  // compare-exchange from an older value fails.
  flusher.nameNext.store(std::max(flusher.nameNext.load(), end));
  flusher.sealed.store(end);
  flusher.flushed.store(end);
  flusher.scan = end;
  flusher.scanBytes = 0;
}

bool nameFlushed(ThreadedRun &Run) { return nameSome(Run); }

bool takeName(Slot &slot, std::uint64_t ticket) {
  // The thread that is naming it takes some microseconds, unless the system
  // has put it aside (one processor): then this one gives way.
  for (unsigned spin = 0;; ++spin) {
    std::uint64_t open = 4 * ticket + kNameOpen;
    if (slot.nameState.compare_exchange_strong(open, 4 * ticket + kNameWithheld))
      return true;
    if (open == 4 * ticket + kNameGiven)
      return false;
    if (spin < kNameSpins)
      platform::spinPause();
    else
      platform::yieldProcessor();
  }
}
