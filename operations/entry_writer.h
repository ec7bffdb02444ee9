// Writing one entry's bytes from the archive into one file that the caller
// has made (a pending file, named only when complete): in pieces through a
// thread's own buffer, and a long entry in parts on several threads at once.
//
// Owns the pieces and the parts; knows nothing of names, folders, messages
// or the order of entries. Reads the archive through archive_reader.h.
#pragma once

#include "operations/archive_reader.h"

#include <cstdint>

// Where an entry's bytes are, as the directory gives them.
struct EntryData {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  bool sizesDiffer = false;
};

EntryData dataOf(archive::ConstEntry entry);

// How writing an entry's bytes ended. CutShort: the archive now ends before
// the entry's last byte (another program cut it short during the run);
// Failed: a read or write failed; NoSpace: a write found the disk full.
enum class WriteResult { Written, CutShort, Failed, NoSpace };

// Writes count bytes of the archive from offset into out at outOffset. why
// says what failed where the result is not Written.
WriteResult writeRange(ArchiveReader &reader, const platform::File &out, std::uint64_t offset,
                       std::uint64_t count, std::uint64_t outOffset, platform::SystemError &why);

// Writes an entry's bytes into out, as writeRange does.
WriteResult writeEntryData(ArchiveReader &reader, const platform::File &out, const EntryData &data,
                           platform::SystemError &why);

// writeEntryData through reader, or for a long entry, where the process
// may use several processors, in parts side by side on as many threads.
WriteResult writeEntryBytes(ArchiveReader &reader, const platform::File &out, const EntryData &data,
                            unsigned processors, platform::SystemError &why);
