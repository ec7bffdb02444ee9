#include "operations/entry_writer.h"

#include <cstdio>
#include <memory>
#include <new>

namespace {

// Entries at least this long have their room set aside before the first
// write; for shorter ones the extra call costs more than it saves.
constexpr std::uint64_t kReserveMinimum = 1u << 20;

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

} // namespace

EntryData dataOf(archive::ConstEntry entry) {
  return {archive::dataOffset(entry), archive::dataSize(entry),
          archive::dataSize(entry) != archive::secondSize(entry)};
}

WriteResult writeRange(ArchiveReader &reader, const platform::File &out, std::uint64_t offset,
                       std::uint64_t count, std::uint64_t outOffset, platform::SystemError &why) {
  std::uint64_t written = 0;
  while (written < count) {
    const std::size_t piece =
        count - written < kPieceSize ? static_cast<std::size_t>(count - written) : kPieceSize;
    const auto bytes = archiveBytes(reader, offset + written, piece, why);
    if (bytes.empty()) {
      std::uint64_t length = 0;
      return platform::fileLength(openedArchive(), length) && length < offset + count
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

WriteResult writeEntryData(ArchiveReader &reader, const platform::File &out, const EntryData &data,
                           platform::SystemError &why) {
  if (data.size >= kReserveMinimum)
    platform::reserveSpace(out, data.size);
  return writeRange(reader, out, data.offset, data.size, 0, why);
}

WriteResult writeEntryBytes(ArchiveReader &reader, const platform::File &out, const EntryData &data,
                            unsigned processors, platform::SystemError &why) {
  const unsigned parts = processors < kMaxParts ? processors : kMaxParts;
  if (parts < 2 || data.size < kSplitMinimum)
    return writeEntryData(reader, out, data, why);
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
                              : writeRange(reader, out, p.offset, p.count, p.outOffset, p.why);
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
