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

// Past about ten workers, creating many small files gets slower, not
// faster: the workers then mostly wait for each other in the file system's
// own locks (ext4: 14 workers took about a tenth longer than 10 on 15
// processors). Each worker also has a buffer of kPieceSize, which costs
// address space in a 32-bit process.
static_assert(kMaxPoolWorkers == 10);
// Entries handed out and not yet taken back, at most: enough for every
// worker's run of entries and the next one, while the entries of the slowest
// run wait to be taken back.
constexpr unsigned kMaxWindow = kMaxPoolWindow;
// The longest run of entries a worker takes at once: longer than the files
// of most folders.
constexpr unsigned kMaxRun = 32;
// Entries in flight at most where their pending files have temporary names.
// A run killed then leaves at most this many of them, and one for each
// thread that was just making one for an entry further ahead, which it
// removes at once: kMaxTemporaryNames + kMaxPoolWorkers + 1 in all.
constexpr unsigned kMaxTemporaryNames = 16;
// How long a worker that has written a file looks again, with a pause in
// between, for the entries before it to be written, so that it can name its
// file itself: some tens of microseconds.
constexpr unsigned kNameWaitSpins = 500;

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
  // Set by the thread that does the item, before the pool marks it done.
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
// Everything a threaded run keeps: the pool, the table of entries in
// flight (ticket t in slot t % window) and what the workers read of it,
// then what only this thread uses. The mode owns one and hands it to the
// pool as its owner.
struct ThreadedRun {
  WorkPool pool;
  // Made with the first entry handed out: a run that hands none out (over
  // a tree that is there, or restoring one file) never touches its pages.
  std::unique_ptr<Slot[]> slots;
  bool firstWritten = false; // the first entry to write is written by the order thread
  std::unique_ptr<std::uint8_t[]> buffers[kMaxPoolWorkers];
  ArchiveReader readers[kMaxPoolWorkers];
  // Set once a pending file has to have a temporary name (the file system
  // has no nameless files): from then on at most kMaxTemporaryNames entries
  // are in flight, as each may leave its temporary name behind if the run is
  // killed.
  std::atomic<bool> temporaryNames{false};
  // Set while the oldest entry, taken back, was not written in full: until
  // it is done (written again alone, for a full disk), no later file takes
  // its name before its turn, as it may take that entry's room.
  std::atomic<bool> holdEarlyNames{false};

  std::map<std::uint32_t, NamedFile> namedEarly;
  // What the room of the run's file system at the start of the run leaves for
  // entries whose files may have their names before those of the entries ahead
  // of them are written: bytes, and files and folders (inodes). Entries in
  // folders on another file system (one mounted below the extract folder), or
  // where the run could not measure the room, take none of it: their files
  // get their names in order.
  platform::FileSystemRoom roomForAnyOrder;
  NamesInFlight names; // of the entries in flight
  // The folder part (up to its last separator) of the last entry handed out
  // whose folders were all there, and whether this run made that folder. The
  // entries that follow are mostly in the same folder and need none of the
  // folders' checks again. Forgotten after a key wait.
  char lastFolder[kMaxPathLength] = {};
  std::size_t lastFolderLength = 0; // none
  bool lastFolderNew = false;
  bool lastFolderOnRunFileSystem = false;
  std::uint64_t lastFolderKeyWaits = 0;
};

inline ThreadedRun &runOf(void *owner) { return *static_cast<ThreadedRun *>(owner); }

inline Slot &slotOf(ThreadedRun &Run, std::uint64_t ticket) {
  return Run.slots[static_cast<std::size_t>(ticket % Run.pool.window)];
}

inline ArchiveReader &readerOf(ThreadedRun &Run, unsigned lane) {
  return lane == kOwnerLane ? mainReader() : Run.readers[lane];
}

// The pool's work (expand_workers.cpp): create, write and, where the rules
// allow, name the file of one entry.
void doItem(void *owner, std::uint64_t ticket, unsigned lane);
void beginRun(void *owner, unsigned lane, std::uint64_t first, std::uint64_t end);
void endRun(void *owner, unsigned lane);

// Starts the workers as the entry whose path is firstPath is handed out.
void startWorkers(ThreadedRun &Run, const char *firstPath);
