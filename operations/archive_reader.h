// Reading the archive whose entries a mode writes out one by one (expand):
// the file held open and share-locked for the run, its directory read a
// window of entries at a time, and the archive's bytes read through a buffer
// of each thread's own.
//
// Owns the open archive and the directory window; knows nothing of files
// below the folder, of threads or of messages but those of opening the
// archive. Only the thread that keeps the order reads entries; any thread
// reads bytes, each through its own ArchiveReader.
#pragma once

#include "archive/layout.h"
#include "platform/platform.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

// The archive as openArchiveView opened it: the file, its length then, and
// the number of entries its header declares (all of them inside the file).
const platform::File &openedArchive();
std::uint64_t openedArchiveLength();
std::uint32_t openedEntryCount();

// The directory is read from the file a window of entries at a time, not
// through a mapping of the file: another program may cut the archive short
// while the run goes on (during a key wait, say), and a mapped page past the
// new end would then fault. A read just comes up short, and only the entries
// that were really read are used. The window also bounds the memory the
// directory takes, whatever entryCount says. Only the thread that keeps the order reads
// entries.
enum class EntryRead { Ok, CutShort, Failed };

// Entry `index` (below openedEntryCount()), from the window or read into it
// now; it stays valid until the next call. CutShort: the file now ends
// before the entry; Failed: the read failed. A window read now holds up to
// readAhead entries from index (at most kWindowEntries, at least one): a
// caller that may stop at any entry reads fewer at first.
inline constexpr std::uint32_t kWindowEntries = 4096;
EntryRead directoryEntry(std::uint32_t index, archive::ConstEntry &entry,
                         std::uint32_t readAhead = kWindowEntries);

// Entries go out a piece at a time through a buffer: read from the archive
// file, written with one write. Reading into a buffer costs less than
// mapping the pieces into the view (filling and dropping page tables, a fault
// every few pages), and the memory used stays the buffers whatever the
// archive's size. Writes of a few hundred KiB let the kernel fill the new
// file's page cache in large pieces; from 2 MiB on, writes measured several
// times slower (the kernel then looks for huge pages to put them in).
constexpr std::size_t kPieceSize = 512u << 10;

// A buffer for the archive's bytes and what it holds: bufferedLength bytes
// from bufferedOffset. Entries mostly lie one behind the other in the file, so
// a read that goes on from where the last one ended fills the whole buffer,
// and the short entries that follow come from there without a read of their
// own. A read elsewhere takes only what it needs, and no read goes on past
// readAheadEnd, the end of the bytes its thread is about to write. Each
// thread that writes entries has one of its own.
struct ArchiveReader {
  std::uint8_t *buffer = nullptr;
  std::uint64_t bufferedOffset = 0;
  std::size_t bufferedLength = 0;
  std::uint64_t lastReadEnd = UINT64_MAX;
  std::uint64_t readAheadEnd = UINT64_MAX;
};

// The reader of the thread that keeps the order, with a buffer of
// kPieceSize.
ArchiveReader &mainReader();

// Forgets what the reader's buffer holds.
void forgetBufferedBytes(ArchiveReader &reader);

// count (at most kPieceSize) bytes of the archive from offset, read now or
// found in the buffer. Empty if the archive ended early (it was cut short
// while the run went on) or a read failed; why then says which.
std::span<const std::uint8_t> archiveBytes(ArchiveReader &reader, std::uint64_t offset,
                                           std::size_t count, platform::SystemError &why);
