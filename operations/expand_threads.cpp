// Expand mode on several threads: the same lines, messages, key waits and
// tree as on one thread, with the files of the next entries created and
// written by a pool of workers (pool.h) while this thread keeps the order.
// This room owns the table of entries in flight and the rules of when a file
// may get its name ahead of its turn; the pool does not know what an item
// is, and the workers print nothing.
//
// Creating, writing and closing a file costs the file system the same fixed
// work whatever its size, and that work runs side by side on several
// processors. So worker threads create the nameless files of the next few
// entries and write their bytes, while this thread, the only one that prints
// or waits for a key, keeps the order: it makes the folders, runs the
// existence test, hands entries out, and takes each back in directory order
// to print its lines.
//
// A file gets its name only once its bytes are on disk (expand_flush.cpp):
// the entries written in order are flushed a batch at a time while the
// workers write the next ones, and then named. Names are given in the
// serial run's order where the order can show: a file whose entry may have
// the name of an entry before it in flight (mayNameOneFile) is named by this
// thread in its turn; the others are named by whichever thread gets to them
// first once their batch is on disk. So a name listed twice, a file in the
// way and a full disk come out as in a serial run.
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
// nothing else under way, so that the same entries fit as in a serial run;
// so is one that could not be made for want of descriptors, after which
// fewer entries are in flight.

#include "operations/expand_threads.h"

#include <algorithm>
#include <cstring>

namespace {

// Whether an entry may be handed out: from the second entry on, once the
// table of entries in flight is there (made now if need be). The first is
// written here, as on one thread, so that a run with one file to write (a
// restore of one file) makes no table and starts no worker.
bool mayHandOut(ThreadedRun &Run) {
  if (!Run.firstWritten) {
    Run.firstWritten = true;
    return false;
  }
  if (!Run.slots) {
    Run.slots.reset(new (std::nothrow) Slot[Run.window]);
    // No thread is started yet, and each entry in flight holds a file open.
    platform::reserveOpenFiles(Run.window + kOtherOpenFiles);
  }
  return Run.slots != nullptr;
}

// Hands out the entry whose path has the name key key; meetsInFlight says
// whether an entry in flight may have that name.
void handOut(ThreadedRun &Run, std::uint32_t index, const char *path, std::uint64_t key,
             bool meetsInFlight, const EntryData &data, bool inNewFolder, bool onRunFileSystem) {
  startWorkers(Run, path);
  const std::uint64_t ticket = nextTicket(Run.pool);
  Slot &slot = slotOf(Run, ticket);
  slot.index = index;
  std::snprintf(slot.path, sizeof slot.path, "%s", path);
  slot.data = data;
  slot.inNewFolder = inNewFolder;
  slot.onRunFileSystem = onRunFileSystem;
  slot.nameKey = key;
  slot.folderKey.store(nameKey(std::string_view(path, folderPartLength(path))),
                       std::memory_order_relaxed);
  slot.mayNameEarly = !meetsInFlight;
  rememberName(Run.names, slot.nameKey);
  slot.created = false;
  slot.createMustGoAlone = false;
  slot.deferred = false;
  slot.written = WriteResult::Failed;
  slot.flushFailed = false;
  slot.flushedOnWrite = false;
  slot.named.reset();
  slot.namedMustGoAlone = false;
  slot.nameState.store(4 * ticket + kNameOpen);
  handOutItem(Run.pool);
}

// Throws away every entry handed out and not taken back, once its worker is
// done with it: its file never gets a name, unless it has one already.
void dropInFlight(ThreadedRun &Run) {
  const std::uint64_t end = nextTicket(Run.pool);
  settleFlusher(Run, end);
  for (std::uint64_t t = oldestInFlight(Run.pool); t < end; ++t) {
    Slot &slot = slotOf(Run, t);
    waitForItem(Run.pool, t);
    forgetName(Run.names, slot.nameKey);
    if (!takeName(slot, t) && slot.named == platform::PublishResult::Published)
      Run.namedEarly.emplace(slot.index, NamedFile{slot.path, slot.data.sizesDiffer});
    slot.pending.reset();
  }
  while (oldestInFlight(Run.pool) < end)
    takeBackItem(Run.pool);
}

// Whether the oldest entry in flight can be taken back without a wait: it
// is written and its bytes are on disk, or it is to be written again alone.
bool oldestReady(ThreadedRun &Run) {
  const std::uint64_t ticket = oldestInFlight(Run.pool);
  if (!itemIsDone(Run.pool, ticket))
    return false;
  if (ticket < Run.flusher.flushed.load())
    return true;
  return mustGoAlone(slotOf(Run, ticket));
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
GoOn takeBack(ThreadedRun &Run) {
  const std::uint64_t ticket = oldestInFlight(Run.pool);
  Slot &slot = slotOf(Run, ticket);
  waitForItem(Run.pool, ticket);
  // A disk found full while other files were being written may have room
  // for this one alone, as in a serial run.
  bool alone = mustGoAlone(slot);
  if (!alone)
    waitFlushed(Run, ticket);
  // Nobody else names the file from here on; it may have its name already.
  const bool early = !takeName(slot, ticket);
  forgetName(Run.names, slot.nameKey);
  takeBackItem(Run.pool);
  char path[kPathBufferSize];
  std::snprintf(path, sizeof path, "%s", slot.path);
  const EntryData data = slot.data;
  const bool inNewFolder = slot.inNewFolder;
  const GoOn again{true, slot.index + 1};

  if (!alone && slot.created && slot.written == WriteResult::Written && !slot.flushFailed) {
    std::optional<platform::PublishResult> named = slot.named;
    if (!early) {
      named = platform::publishPendingFile(*slot.pending, path);
      if (*named == platform::PublishResult::Failed) {
        slot.why = platform::lastSystemError();
        slot.namedMustGoAlone =
            platform::lastFailureWasNoSpace() || platform::lastFailureWasTooManyFiles();
      } else if (*named == platform::PublishResult::Published && !slot.onRunFileSystem) {
        namedOnOtherFileSystem(path);
      }
    }
    switch (*named) {
    case platform::PublishResult::Published:
      slot.pending.reset();
      if (data.sizesDiffer)
        reportSizesDiffer();
      reportWritten(path);
      return {};
    case platform::PublishResult::Exists:
      slot.pending.reset();
      // Where the existence test found nothing, the warning came before the
      // bytes were written.
      if (!inNewFolder && data.sizesDiffer)
        reportSizesDiffer();
      if (platform::probePath(path) == platform::PathKind::Blocked) {
        reportCantCreate(path);
        return {};
      }
      // A restore does not wait: the entries in flight go on as they are.
      if (restoreRun() != nullptr) {
        reportExisting(path);
        return {};
      }
      dropInFlight(Run);
      reportExisting(path);
      return again;
    case platform::PublishResult::Failed:
      alone = slot.namedMustGoAlone;
      slot.pending.reset();
      if (alone)
        break;
      if (data.sizesDiffer)
        reportSizesDiffer();
      reportCantWrite(path, slot.why.text);
      return {};
    }
  }
  if (alone) {
    dropInFlight(Run);
    writeEntry(path, data, std::nullopt, &Run.probeFolder);
    return again;
  }
  slot.pending.reset();
  if (!slot.created) {
    reportCantCreate(path, slot.why.text);
  } else {
    if (data.sizesDiffer)
      reportSizesDiffer();
    if (slot.written == WriteResult::CutShort)
      reportDataPastEnd(path);
    else
      reportCantWrite(path, slot.why.text);
  }
  return {};
}

// Takes back every entry in flight. Stops early when the rest was thrown
// away.
GoOn takeBackAll(ThreadedRun &Run) {
  while (itemsInFlight(Run.pool) > 0) {
    const GoOn next = takeBack(Run);
    if (next.restart)
      return next;
  }
  return {};
}

// Whether an entry in flight may name the same file as a path of this key.
bool keyMeetsInFlight(ThreadedRun &Run, std::uint64_t key) {
  return itemsInFlight(Run.pool) > 0 && keyMayBeInFlight(Run.names, key);
}

// Whether text, whose name key is key, may name the file of an entry in
// flight.
bool pathMeetsInFlight(ThreadedRun &Run, std::string_view text, std::uint64_t key) {
  if (!keyMeetsInFlight(Run, key))
    return false;
  for (std::uint64_t t = oldestInFlight(Run.pool); t < nextTicket(Run.pool); ++t)
    if (mayNameOneFile(slotOf(Run, t).path, text))
      return true;
  return false;
}

// Whether a folder of path's folder part (below root) may have the name of
// an entry in flight.
bool foldersMeetInFlight(ThreadedRun &Run, const char *root, const char *path) {
  const std::string_view text(path);
  for (std::size_t end = std::strlen(root); end < text.size(); ++end)
    if (platform::isPathSeparator(text[end]) &&
        pathMeetsInFlight(Run, text.substr(0, end), nameKey(text.substr(0, end))))
      return true;
  return false;
}

void forgetProbeFolder(ThreadedRun &Run) {
  platform::closeFile(Run.probeFolder);
  Run.probeFolderTried = false;
}

// The existence test of path, whose folder part is folderLength long: in
// lastFolder, held open, where path lies in it.
platform::PathKind probeEntry(ThreadedRun &Run, const char *path, std::size_t folderLength) {
  if (folderLength == 0 || folderLength != Run.lastFolderLength)
    return platform::probePath(path);
  if (!Run.probeFolderTried && Run.mayHoldProbeFolder) {
    Run.probeFolderTried = true;
    char folder[kPathBufferSize];
    std::snprintf(folder, sizeof folder, "%.*s", static_cast<int>(folderLength), path);
    Run.probeFolder = platform::openFolderForProbes(folder);
  }
  if (!Run.probeFolder.isOpen())
    return platform::probePath(path);
  return platform::probeName(Run.probeFolder, path + folderLength, path);
}

void expandThreaded(ThreadedRun &Run, const char *root, std::uint32_t count) {
  char path[kPathBufferSize];
  std::uint32_t i = 0;
  for (;;) {
    // A key wait may have changed the tree: the last folder is looked at
    // again.
    if (Run.lastFolderKeyWaits != keyWaits()) {
      Run.lastFolderLength = 0;
      forgetProbeFolder(Run);
      Run.lastFolderKeyWaits = keyWaits();
    }
    // Take back, in order, what is written; wait when the window is full or
    // nothing is left to hand out.
    const bool full =
        itemsInFlight(Run.pool) >= Run.fileRoom.load() ||
        (Run.temporaryNames.load() && itemsInFlight(Run.pool) >= kMaxTemporaryNames) ||
        (i == count && itemsInFlight(Run.pool) > 0);
    if (itemsInFlight(Run.pool) > 0)
      sealDone(Run, false);
    if (itemsInFlight(Run.pool) > 0 && (full || oldestReady(Run))) {
      const GoOn next = takeBack(Run);
      if (next.restart)
        i = next.from;
      continue;
    }
    if (i == count)
      break;

    if (!Run.namedEarly.empty() && Run.namedEarly.begin()->first == i) {
      GoOn next = takeBackAll(Run);
      if (next.restart) {
        i = next.from;
        continue;
      }
      const NamedFile &named = Run.namedEarly.begin()->second;
      if (named.sizesDiffer)
        reportSizesDiffer();
      reportWritten(named.path.c_str());
      Run.namedEarly.erase(Run.namedEarly.begin());
      ++i;
      continue;
    }
    // A message for this entry comes after the lines of those in flight;
    // when they end in a key wait, the entries after that one come first and
    // this one is looked at again in its turn.
    GoOn next;
    auto takeBackFirst = [&next, &Run] {
      next = takeBackAll(Run);
      return !next.restart;
    };
    PreparedEntry prepared;
    const bool ready = prepareEntry(root, i, path, prepared, takeBackFirst);
    if (next.restart) {
      i = next.from;
      continue;
    }
    if (!ready) {
      ++i;
      continue;
    }
    const EntryData &data = prepared.data;
    // A restore knows from the folder's listing what was there: a file that
    // is there needs nothing, not even its folders, and is counted at once,
    // ahead of the entries in flight. Where they are thrown away and done
    // again, this entry is passed again and counted no second time.
    const Before before = prepared.before;
    if (before == Before::File) {
      if (i >= Run.presentCountedEnd)
        reportExisting(path);
      Run.presentCountedEnd = std::max(Run.presentCountedEnd, i + 1);
      ++i;
      continue;
    }
    // Its folders are made and its file fails in its turn, as on one thread.
    if (before == Before::Folder || prepared.namesNoFile) {
      next = takeBackAll(Run);
      if (next.restart) {
        i = next.from;
        continue;
      }
      if (prepared.namesNoFile)
        makeParentDirectories(path);
      reportCantCreate(path);
      ++i;
      continue;
    }
    const std::size_t folderLength = folderPartLength(path);
    bool inNewFolder = Run.lastFolderNew;
    bool onRunFileSystem = Run.lastFolderOnRunFileSystem;
    if (folderLength == 0 || folderLength != Run.lastFolderLength ||
        std::memcmp(path, Run.lastFolder, folderLength) != 0) {
      if (itemsInFlight(Run.pool) > 0 && !parentDirectoriesKnown(path) &&
          foldersMeetInFlight(Run, root, path)) {
        next = takeBackAll(Run);
        if (next.restart) {
          i = next.from;
          continue;
        }
      }
      makeParentDirectories(path);
      inNewFolder = folderIsNew(path);
      onRunFileSystem = folderOnRunFileSystem(path);
      Run.lastFolderLength = 0;
      forgetProbeFolder(Run);
      if (folderLength > 0 && parentDirectoriesKnown(path)) {
        std::memcpy(Run.lastFolder, path, folderLength);
        Run.lastFolderLength = folderLength;
        Run.lastFolderNew = inNewFolder;
        Run.lastFolderOnRunFileSystem = onRunFileSystem;
      }
    }
    const std::uint64_t key = nameKey(path);
    const bool meetsInFlight = pathMeetsInFlight(Run, path, key);
    // An entry that is not handed out is written here, as on one thread.
    std::optional<platform::PathKind> found;
    if (inNewFolder) {
      if (mayHandOut(Run)) {
        handOut(Run, i++, path, key, meetsInFlight, data, true, onRunFileSystem);
        continue;
      }
    } else if (!meetsInFlight) {
      // The existence test may run ahead of the entries in flight unless one
      // of them may have this name; a file found is reported in its turn.
      found = before == Before::Missing ? platform::PathKind::Missing
                                        : probeEntry(Run, path, folderLength);
      if (*found == platform::PathKind::Missing) {
        // The first file missing in a folder that was there: the entries
        // after it in an empty folder need no test of their own.
        if (folderFoundEmpty(path) && Run.lastFolderLength == folderLength)
          Run.lastFolderNew = true;
        if (mayHandOut(Run)) {
          handOut(Run, i++, path, key, false, data, false, onRunFileSystem);
          continue;
        }
      }
    }
    // Otherwise the entry is written here once those in flight are done: the
    // existence test then sees the tree as the entries before this one left
    // it. What it found before still holds: no entry in flight has this
    // name, and the user had no key wait to change the tree meanwhile.
    next = takeBackAll(Run);
    if (next.restart) {
      i = next.from;
      continue;
    }
    writeEntry(path, data, found, &Run.probeFolder);
    ++i;
  }
}

} // namespace

bool expandInParallel(const char *root, std::uint32_t count) {
  const std::unique_ptr<ThreadedRun> owned(new (std::nothrow) ThreadedRun);
  if (!owned)
    return false;
  ThreadedRun &Run = *owned;
  Run.lastFolderKeyWaits = keyWaits();
  // Each entry in flight holds a file open: the window is what the process
  // may open besides the files it has open now and room for others. Where
  // there is no such room, one file is written at a time, and no folder is
  // held open beside it.
  const unsigned files = platform::openableFiles(kMaxWindow + kOtherOpenFiles);
  const unsigned others = std::clamp(files / 4, kFewestOtherOpenFiles, kOtherOpenFiles);
  Run.window = files > others ? std::min(files - others, kMaxWindow) : 1;
  Run.mayHoldProbeFolder = files > others;
  Run.fileRoom = Run.window;
  // This thread keeps a processor: it has work of its own for every entry,
  // and writes entries too while it would otherwise wait. With one
  // processor it writes them all, and the flusher's waits for the disk
  // take none.
  const unsigned workers = std::min(expandProcessors() - 1, kMaxExpandWorkers);
  preparePool(Run.pool, PoolWork{&Run, doItem, beginRun, endRun, idleWork}, workers, Run.window,
              kMaxRun);
  expandThreaded(Run, root, count);
  stopPool(Run.pool);
  stopFlusher(Run);
  return true;
}
