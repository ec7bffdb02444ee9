// The table of entries in flight that threaded expand shares between its
// order thread (expand_threads.cpp) and its workers (expand_workers.cpp),
// and what each side calls of the other. Only those two files include this.
#pragma once

#include "operations/expand_steps.h"
#include "operations/names_in_flight.h"
#include "operations/pool.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

// Past about eight workers, creating many small files gets slower, not
// faster: the workers then mostly wait for each other in the file system's
// own locks (ext4 on 15 processors: 10 workers took about a tenth longer
// than 8 on 7,213 small files, and as long on larger ones). Each worker
// also has a buffer of kPieceSize, which costs address space in a 32-bit
// process.
constexpr unsigned kMaxExpandWorkers = 8;
static_assert(kMaxExpandWorkers <= kMaxPoolWorkers);
// Entries handed out and not yet taken back, at most: every worker's run of
// entries and the next one, the entries whose bytes are being flushed, and
// those written meanwhile, which wait for the next flush. Each holds an open
// file, so the window is smaller where the process may open fewer, down to
// one entry.
constexpr unsigned kMaxWindow = kMaxPoolWindow;
static_assert(kMaxWindow <= kMaxNamesInFlight);
// Files the run leaves room for besides those of the entries in flight: the
// folder held open for the existence tests in it, the one a test, a
// folder's listing or a key wait opens for a moment, a second file where a
// file's bytes move to a temporary name as it is named, and those the C
// library (or a sanitizer's runtime) opens of its own. A quarter of the
// files the process may open, at least kFewestOtherOpenFiles (the folder and
// one more), at most kOtherOpenFiles.
constexpr unsigned kOtherOpenFiles = 64;
constexpr unsigned kFewestOtherOpenFiles = 2;
// The longest run of entries a worker takes at once: longer than the files
// of most folders.
constexpr unsigned kMaxRun = 32;
// Entries in flight at most where their pending files have temporary names.
// A run killed then leaves at most this many of them, and one for each
// thread that was just making one for an entry further ahead, which it
// removes at once: kMaxTemporaryNames + kMaxExpandWorkers + 1 in all.
constexpr unsigned kMaxTemporaryNames = 16;
// Files a thread names at once, of those whose bytes are on disk: the rest
// of one folder's, at most this many.
constexpr unsigned kNameRun = 64;
// How long the order thread looks again for a file that another thread is
// naming before it gives way to other threads: some microseconds.
constexpr unsigned kNameSpins = 200;
// A batch of written files is flushed once it holds this many files or
// bytes, or when the order thread waits for it.
constexpr unsigned kBatchFiles = 1024;
constexpr std::uint64_t kBatchBytes = 64u << 20;
// A file at least this long starts its way to the disk once written; every
// file does where the run has at least kEarlyWriteBackWorkers workers.
constexpr std::uint64_t kEarlyWriteBack = 1u << 20;
constexpr unsigned kEarlyWriteBackWorkers = 3;

// Who gives an entry's file its name, in Slot::nameState: 4 * ticket plus
// one of these, so that a thread that looks at a slot reused for a later
// ticket finds it is not the one it means.
enum NameState : std::uint64_t {
  kNameOpen = 0,     // nobody yet
  kNameTaken = 1,    // a worker or the flusher is naming it
  kNameGiven = 2,    // they did: the result is in Slot::named
  kNameWithheld = 3, // the order thread took it: only it names the file, or nobody
};

struct Slot {
  // Set when the entry is handed out.
  std::uint32_t index = 0;
  char path[kPathBufferSize] = {};
  EntryData data;
  bool inNewFolder = false; // else the existence test found nothing
  bool onRunFileSystem = false;
  // No entry handed out before this one may have its name, so its file may
  // get its name before theirs.
  bool mayNameEarly = false;
  std::uint64_t nameKey = 0; // of path
  // The name key of path's folder. Read by threads that may find the slot
  // reused for a later ticket meanwhile (nameSome), to whom it is a hint.
  std::atomic<std::uint64_t> folderKey{0};
  // Set by the thread that does the item, before the pool marks it done.
  std::optional<platform::PendingFile> pending;
  bool created = false;
  // The file could not be made for a full disk or for want of descriptors:
  // it may be, alone.
  bool createMustGoAlone = false;
  // Not written by a worker: its file would have been one more temporary
  // name on a file system without nameless files (see writeSlot).
  bool deferred = false;
  WriteResult written = WriteResult::Failed;
  // Set by the flusher before the entry counts as flushed, or by the worker
  // that flushed the file itself (flushedOnWrite).
  bool flushFailed = false;
  bool flushedOnWrite = false;
  std::atomic<std::uint64_t> nameState{0};
  // Set by the thread that took the name (kNameTaken) before kNameGiven.
  std::optional<platform::PublishResult> named;
  // Naming failed for a full disk, or for want of the second file that
  // moving the bytes to a temporary name takes.
  bool namedMustGoAlone = false;
  platform::SystemError why; // of a failed write, flush or name
};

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

// The thread that gets the bytes of the written files to the disk before
// they have their names (expand_flush.cpp). Tickets before sealed are
// written (or failed) and handed to it; before flushed, their bytes are on
// disk (or flushFailed says why not); before nameNext, taken to be named.
struct Flusher {
  platform::Thread thread;
  platform::Mutex mutex;
  platform::Condition work; // the flusher sleeps here
  platform::Condition done; // the order thread sleeps here
  std::atomic<std::uint64_t> sealed{0};
  std::atomic<std::uint64_t> flushed{0};
  std::atomic<std::uint64_t> nameNext{0};
  bool stopping = false; // under mutex
  // The order thread's: the next ticket to look at for sealing, and the
  // bytes of the entries looked at since the last batch.
  std::uint64_t scan = 0;
  std::uint64_t scanBytes = 0;
};

// Everything a threaded run keeps: the pool, the table of entries in
// flight (ticket t in slot t % window) and what the workers read of it,
// then what only this thread uses. The mode owns one and hands it to the
// pool as its owner.
struct ThreadedRun {
  WorkPool pool;
  Flusher flusher;
  // Made with the first entry handed out: a run that hands none out (over
  // a tree that is there, or restoring one file) never touches its pages.
  std::unique_ptr<Slot[]> slots;
  unsigned window = 0;
  // Entries in flight at most from now on: the window, or fewer once a file
  // could not be made for want of descriptors (with as many in flight as
  // did hold theirs open then, less one).
  std::atomic<unsigned> fileRoom{0};
  bool firstWritten = false; // the first entry to write is written by the order thread
  std::unique_ptr<std::uint8_t[]> buffers[kMaxPoolWorkers];
  ArchiveReader readers[kMaxPoolWorkers];
  // Set once a pending file has to have a temporary name (the file system
  // has no nameless files): from then on at most kMaxTemporaryNames entries
  // are in flight, as each may leave its temporary name behind if the run is
  // killed.
  std::atomic<bool> temporaryNames{false};

  std::map<std::uint32_t, NamedFile> namedEarly;
  // A restore's entries below this index that it found present are counted
  // already (see expandThreaded).
  std::uint32_t presentCountedEnd = 0;
  NamesInFlight names; // of the entries in flight
  // The folder part (up to its last separator) of the last entry handed out
  // whose folders were all there, and whether this run made that folder. The
  // entries that follow are mostly in the same folder and need none of the
  // folders' checks again. Forgotten after a key wait.
  char lastFolder[kPathBufferSize] = {};
  std::size_t lastFolderLength = 0; // none
  bool lastFolderNew = false;
  bool lastFolderOnRunFileSystem = false;
  std::uint64_t lastFolderKeyWaits = 0;
  // lastFolder opened for the existence tests in it, once one is needed,
  // where the process may open more files than the one of an entry.
  platform::File probeFolder;
  bool probeFolderTried = false;
  bool mayHoldProbeFolder = true;
};

// Whether a done entry must be written again alone, once nothing else is
// under way: the disk was found full (or its file was deferred) while other
// files were being written. No batch goes past it and no later file gets
// its name before it is done.
inline bool mustGoAlone(const Slot &slot) {
  return slot.created ? slot.written == WriteResult::NoSpace
                      : slot.createMustGoAlone || slot.deferred;
}

inline ThreadedRun &runOf(void *owner) { return *static_cast<ThreadedRun *>(owner); }

inline Slot &slotOf(ThreadedRun &Run, std::uint64_t ticket) {
  return Run.slots[static_cast<std::size_t>(ticket % Run.pool.window)];
}

inline ArchiveReader &readerOf(ThreadedRun &Run, unsigned lane) {
  return lane == kOwnerLane ? mainReader() : Run.readers[lane];
}

// The pool's work (expand_workers.cpp): create and write the file of one
// entry, after naming some whose bytes are on disk.
void doItem(void *owner, std::uint64_t ticket, unsigned lane);
void beginRun(void *owner, unsigned lane, std::uint64_t first, std::uint64_t end);
void endRun(void *owner, unsigned lane);
bool idleWork(void *owner);

// Starts the workers as the entry whose path is firstPath is handed out.
void startWorkers(ThreadedRun &Run, const char *firstPath);

// The flusher (expand_flush.cpp).
void startFlusher(ThreadedRun &Run);
void stopFlusher(ThreadedRun &Run);
// Hands the flusher the entries done in order since those it has, up to the
// first that must be written again alone, if it has nothing in hand and
// they are enough for a batch, or now.
void sealDone(ThreadedRun &Run, bool now);
// Waits until the bytes of ticket (done) are on disk or failed to get there,
// doing entries meanwhile.
void waitFlushed(ThreadedRun &Run, std::uint64_t ticket);
// Waits until the flusher has nothing in hand, then lets it forget every
// ticket before end: those entries are thrown away.
void settleFlusher(ThreadedRun &Run, std::uint64_t end);
// Names a run of files whose bytes are on disk and that may be named out of
// turn, if there are any, on any thread; false if there were none.
bool nameFlushed(ThreadedRun &Run);
// Takes the naming of ticket's file from the other threads: true if nobody
// named it (the order thread may now, or nobody will); false if another
// thread did, with the result in slot.named.
bool takeName(Slot &slot, std::uint64_t ticket);
