// Expand mode: every entry of the archive out into a folder tree, in table
// order, with a message and a key wait for each file in the way. This room
// keeps what the mode is: the order of the entries, what is printed, the key
// waits, and the choice between one thread and many (expand_threads.cpp). It
// reads the archive through archive_reader.h and writes through
// entry_writer.h; it never touches the archive's file itself.
#include "operations/expand_steps.h"
#include "operations/output.h"

#include "operations/names_in_flight.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

unsigned Processors = 1;
std::uint64_t KeyWaits = 0;
RestoreRun *Restore = nullptr;
// Whether the run gave a file its name: then the names reach the disk
// before it ends.
std::atomic<bool> NamedAny{false};
// Whether a file could not be made or named for want of descriptors while
// it was the only one the run had open: no smaller window is left, and the
// run fails.
bool OutOfFiles = false;
// Folders on other file systems than the run's in which files got their
// names (a file system mounted below the folder), each flushed at the end.
platform::Mutex OtherFoldersMutex;
std::vector<std::string> OtherFolders;

// Sets the run's file system from the nearest folder of root that exists now
// (root itself, or one above it).
void findRunFileSystem(const char *root) {
  setRunFileSystem(std::nullopt);
  char folder[kPathBufferSize];
  std::snprintf(folder, sizeof folder, "%s", root);
  std::uint64_t id = 0;
  for (;;) {
    if (platform::folderFileSystem(folder, id)) {
      setRunFileSystem(id);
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

// Gets the names the run gave to the disk: the run's file system, and each
// other one it named files on, once.
void flushNames(const char *root) {
  if (!NamedAny.load())
    return;
  platform::syncFileSystemAt(root);
  std::vector<std::uint64_t> flushed;
  for (const std::string &folder : OtherFolders) {
    std::uint64_t id = 0;
    if (platform::folderFileSystem(folder.c_str(), id)) {
      if (std::find(flushed.begin(), flushed.end(), id) != flushed.end())
        continue;
      flushed.push_back(id);
    }
    platform::syncFileSystemAt(folder.c_str());
  }
  OtherFolders.clear();
}

void expandSerially(const char *root, std::uint32_t count) {
  char path[kPathBufferSize];
  for (std::uint32_t i = 0; i < count; ++i) {
    PreparedEntry entry;
    if (!prepareEntry(root, i, path, entry, [] { return true; }))
      continue;
    if (entry.namesNoFile) {
      makeParentDirectories(path);
      reportCantCreate(path);
      continue;
    }
    std::optional<platform::PathKind> found;
    switch (entry.before) {
    case Before::File:
      reportExisting(path);
      continue;
    case Before::Folder:
      reportCantCreate(path);
      continue;
    case Before::Missing:
      found = platform::PathKind::Missing;
      break;
    case Before::Unknown:
      break;
    }
    makeParentDirectories(path);
    writeEntry(path, entry.data, found);
  }
}

} // namespace

unsigned expandProcessors() { return Processors; }
std::uint64_t keyWaits() { return KeyWaits; }

void setRestoreRun(RestoreRun *run) { Restore = run; }
RestoreRun *restoreRun() { return Restore; }

void countFailed() {
  if (Restore != nullptr)
    ++Restore->failed;
}

void namedOnOtherFileSystem(const char *path) {
  const std::string_view text(path);
  const std::string folder(text.substr(0, folderPartLength(text)));
  platform::MutexLock hold(OtherFoldersMutex);
  if (OtherFolders.empty() || OtherFolders.back() != folder)
    OtherFolders.push_back(folder.empty() ? std::string(".") : folder);
}

void reportWritten(const char *path) {
  NamedAny.store(true);
  printMessage("%s\n", path);
  if (Restore != nullptr)
    ++Restore->restored;
}

void reportCantCreate(const char *path, const char *reason) {
  if (reason != nullptr)
    printMessage("Can't create file %s: %s\n", path, reason);
  else
    printMessage("Can't create file %s\n", path);
  countFailed();
}

void reportCantWrite(const char *path, const char *reason) {
  printMessage("Can't write file %s: %s\n", path, reason);
  countFailed();
}

void reportDataPastEnd(const char *path) {
  printMessage("Data of %s lies past the end of dir file\n", path);
  countFailed();
}

void reportSizesDiffer() { printMessage("Warning!\n Different sizes!!!\n"); }

Before lookBefore(const char *path) {
  return Restore != nullptr ? Restore->before(Restore->context, path) : Before::Unknown;
}

void reportExisting(const char *path) {
  // Restoring never asks: a file that is there is counted and left alone.
  if (Restore != nullptr) {
    ++Restore->present;
    return;
  }
  printMessage("File %s alredy exists\n", path);
  // The message is out before the wait; without a console there is none,
  // and the output goes on in blocks.
  if (!platform::consoleAttached())
    return;
  flushOutput();
  // Only a real wait gives the user time to change the tree: without one,
  // what the run knows of its folders still holds.
  if (platform::waitForKey()) {
    forgetMadeDirectories();
    ++KeyWaits;
  }
}

namespace {

// Makes the pending file of path, the only file of an entry the run has
// open. Where the process may open no more, heldOpen (a folder the caller
// holds open for its probes) is let go and the file made again. False with
// why set where it can't be made; the run fails where that is for want of
// descriptors.
bool createAlone(const char *path, platform::PendingFile &pending, platform::File *heldOpen,
                 platform::SystemError &why) {
  if (platform::createPendingFile(path, pending))
    return true;
  if (platform::lastFailureWasTooManyFiles() && heldOpen != nullptr && heldOpen->isOpen()) {
    platform::closeFile(*heldOpen);
    if (platform::createPendingFile(path, pending))
      return true;
  }
  why = platform::lastSystemError();
  if (platform::lastFailureWasTooManyFiles())
    OutOfFiles = true;
  return false;
}

} // namespace

void writeEntry(const char *path, const EntryData &data, std::optional<platform::PathKind> found,
                platform::File *heldOpen) {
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
      reportCantCreate(path);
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
  platform::SystemError why;
  if (!createAlone(path, pending, heldOpen, why)) {
    reportCantCreate(path, why.text);
    return;
  }
  // Where the test was left to the publish, the warning waits until it is
  // known that the file was not in the way after all.
  bool warn = data.sizesDiffer;
  auto warnOnce = [&warn] {
    if (warn)
      reportSizesDiffer();
    warn = false;
  };
  if (!inNewFolder)
    warnOnce();
  switch (writeEntryBytes(mainReader(), pending.file, data, Processors, why)) {
  case WriteResult::Written:
    // The bytes reach the disk before the name does.
    if (!platform::syncFile(pending.file)) {
      why = platform::lastSystemError();
      warnOnce();
      reportCantWrite(path, why.text);
      return;
    }
    break;
  case WriteResult::CutShort:
    warnOnce();
    reportDataPastEnd(path);
    return;
  case WriteResult::Failed:
  case WriteResult::NoSpace:
    warnOnce();
    reportCantWrite(path, why.text);
    return;
  }
  switch (platform::publishPendingFile(pending, path)) {
  case platform::PublishResult::Published:
    if (!folderOnRunFileSystem(path))
      namedOnOtherFileSystem(path);
    warnOnce();
    reportWritten(path);
    break;
  case platform::PublishResult::Exists:
    // What the existence test would have said: a folder in the way is no
    // existing file, whether this run made it (an archive may list "f\\x"
    // before "f") or someone else did.
    if (platform::probePath(path) == platform::PathKind::Blocked) {
      reportCantCreate(path);
      break;
    }
    // Otherwise the file is there, listed twice in the archive or made by
    // someone while this one was written; it stays as it is.
    reportExisting(path);
    break;
  case platform::PublishResult::Failed:
    why = platform::lastSystemError();
    // Naming may take a second file (where a nameless file's bytes must
    // move to a temporary name).
    if (platform::lastFailureWasTooManyFiles())
      OutOfFiles = true;
    warnOnce();
    reportCantWrite(path, why.text);
    break;
  }
}

bool expandAll(const char *root) {
  const std::uint32_t count = openedEntryCount();
  Processors = platform::usableProcessorCount();
  KeyWaits = 0;
  NamedAny = false;
  OutOfFiles = false;
  findRunFileSystem(root);
  // With one processor too the threaded run is the one that flushes files
  // a batch at a time; a file written alone is flushed by itself.
  if (count <= 1 || !expandInParallel(root, count))
    expandSerially(root, count);
  flushNames(root);
  return !OutOfFiles;
}

int extractEntry(const char *path, archive::ConstEntry entry) {
  writeEntry(path, dataOf(entry));
  return 0;
}
