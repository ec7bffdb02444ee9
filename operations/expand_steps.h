// The steps of expand mode that the run on one thread and the run on many
// share: an entry's path and checks, one entry written from start to end on
// the calling thread, and the message and key wait for a file in the way.
// Only expand mode's own files include this.
#pragma once

#include "operations/archive_reader.h"
#include "operations/copy.h"
#include "operations/directory_area.h"
#include "operations/entry_writer.h"
#include "operations/modes.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string_view>

// How many processors the run may use.
unsigned expandProcessors();

// Prints that the file at path is in the way and waits for a key where there
// is a console. Every real wait (the user may have changed the tree) counts:
// keyWaits() says how many there were in this run.
void reportExisting(const char *path);
std::uint64_t keyWaits();

// The length of path's folder part, its last separator included, found from
// the start as a double-byte code page requires.
inline std::size_t folderPartLength(std::string_view path) {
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
inline bool prepareEntry(const char *root, std::uint32_t i, std::span<char, kMaxPathLength> path,
                         EntryData &data, BeforeMessage beforeMessage) {
  static const std::uint8_t kNoEntry[archive::kEntrySize] = {};
  archive::ConstEntry entry(kNoEntry, archive::kEntrySize);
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
  if (!archive::dataFits(entry, openedArchiveLength())) {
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
                std::optional<platform::PathKind> found = std::nullopt);

// Expands the count entries of the opened archive below root on several
// threads (expand_threads.cpp). False, with nothing done, where the run's
// memory can't be had.
bool expandInParallel(const char *root, std::uint32_t count);
