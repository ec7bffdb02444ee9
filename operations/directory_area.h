// The directory area of an archive read whole, for the modes that read or
// rewrite it as one piece (group, update, list, compact): opening and
// locking the archive, appending a file's bytes and pointing an entry at
// them, comparing a file with an entry's bytes, and writing the area back.
#pragma once

#include "archive/layout.h"
#include "platform/platform.h"

#include <cstdint>
#include <span>

enum class ArchiveAccess {
  Update,        // read and written, exclusive lock (group, update)
  ReadExclusive, // only read, exclusive lock (compact, which replaces the file)
  ReadShared,    // only read, shared lock (list)
};

// Takes the lock of platform::lockFile on the archive ArchivePath names.
// Where another run holds it, first says on standard error that this run
// waits for it, then waits. False after a failure (lastSystemError says why).
bool lockArchive(const platform::File &archive, platform::LockKind kind);

// Opens ArchivePath and takes its lock, then reads the directory area and
// refuses an archive shorter than it or with more entries than it holds. 1
// when the area is ready in directoryArea(), 0 after a message.
int openDirectoryArea(ArchiveAccess access);
std::span<std::uint8_t> directoryArea();
platform::File &directoryFile();

// The archive's length: as opened, plus what appendToArchive added since.
std::uint64_t archiveLength();

enum class AppendResult { Appended, PastLimit, Failed };

// Appends size bytes of source to the end of the archive and points entry
// at them. PastLimit: they would end past the 4 GiB limit, nothing was done;
// Failed: the copy failed (`reason` says why) and the archive is cut back.
AppendResult appendToArchive(const platform::File &source, std::uint64_t size, archive::Entry entry,
                             platform::SystemError &reason);

enum class Comparison { Same, Differs, Failed };

// Whether the file `source`, size bytes long, holds exactly the bytes that
// entry points at in the open archive (archiveLength bytes long). Failed: the
// file could not be read (`reason` says why).
Comparison compareWithEntry(const platform::File &source, std::uint64_t size,
                            archive::ConstEntry entry, std::uint64_t archiveLength,
                            platform::SystemError &reason);

// Flushes the appended bytes, writes the directory area back and flushes
// and closes the archive. 1 when all of it is on disk, 0 after a message.
int writeDirectoryBack();

// Removes the temporary files that an interrupted compaction in place of the
// archive left beside it (see platform::kReplacementMark), and nothing else;
// a file that is only named like one stays, and is named in a message. Only
// for a run that holds the archive's exclusive lock, so that no other run of
// the tool is writing one of them.
void removeLeftoverReplacements();
