// Get mode: the bytes of one entry, named whole, to standard output and
// nothing else there; every message goes to standard error. This room keeps
// what the mode is: which entry a NAME names, its checks and its messages,
// and the copy to standard output. It reads the archive through
// archive_reader.h and touches no file of its own.
#include "operations/archive_reader.h"
#include "operations/copy.h"
#include "operations/entry_paths.h"
#include "operations/modes.h"
#include "operations/name_match.h"
#include "operations/name_text.h"
#include "operations/output.h"

#include <algorithm>
#include <cstdio>

namespace {

// The directory is read from the start in windows that grow as the search
// goes on, up to kLastWindow entries: an entry near the start costs one
// small read, one far in a read per kLastWindow entries before it. Every
// window is read into the same memory, so however far the search goes it
// touches no more than kLastWindow entries' worth of new pages.
constexpr std::uint32_t kFirstWindow = 32;
constexpr std::uint32_t kLastWindow = 512;

// What the kernel does not send goes out in pieces read into the first
// kOutputPiece bytes of the reader's buffer, each written with one write. A
// piece this size stays in the processor's cache between the read and the
// write; pieces of kPieceSize measured slower when the bytes go on to a pipe
// or /dev/null.
constexpr std::size_t kOutputPiece = 128u << 10;
static_assert(kOutputPiece <= kPieceSize);

const std::uint8_t kNoEntry[archive::kEntrySize] = {};

void reportNoMatch(std::string_view name, const char *reason) {
  char shown[kShownTextLength];
  if (reason == nullptr)
    printErr("No entry matches %s\n", shownText(name, shown));
  else
    printErr("No entry matches %s: %s\n", shownText(name, shown), reason);
}

// The first entry that pattern names, into found (valid until the next
// directoryEntry). False after a message: no entry is named so, or the
// directory could not be read to its end.
bool findEntry(const NamePattern &pattern, archive::ConstEntry &found) {
  const std::uint32_t count = openedEntryCount();
  for (std::uint32_t i = 0; i < count; ++i) {
    archive::ConstEntry entry(kNoEntry, archive::kEntrySize);
    switch (directoryEntry(i, entry, std::clamp(i, kFirstWindow, kLastWindow))) {
    case EntryRead::Ok:
      break;
    case EntryRead::CutShort:
      printErr("Entry %u lies past the end of dir file %s\n", static_cast<unsigned>(i),
               ArchivePath);
      return false;
    case EntryRead::Failed: {
      const auto reason = platform::lastSystemError();
      printErr("Can't read entry %u of dir file %s: %s\n", static_cast<unsigned>(i), ArchivePath,
               reason.text);
      return false;
    }
    }
    // An entry whose name field holds no NUL has no name to be named by.
    // A name that is no text in the code page is named by no NAME.
    const auto name = archive::entryName(entry);
    NameText storage;
    std::string_view text;
    if (name && readName(*name, storage, text) == NameRead::Text &&
        patternNamesEntry(pattern, text)) {
      found = entry;
      return true;
    }
  }
  reportNoMatch(pattern.text, nullptr);
  return false;
}

// The entry's bytes to standard output in pieces. False after a message
// (one of output.h's where the write failed), silent where the reader of a
// pipe went away (Windows).
bool copyToOutput(std::string_view name, std::uint64_t offset, std::uint64_t size) {
  ArchiveReader &reader = mainReader();
  char shown[kShownTextLength];
  // The kernel sends what it can (on Linux, all of it unless the archive
  // ends early or standard output is a file open for appending, say); the
  // pieces do the rest, and say what stopped it.
  for (std::uint64_t done = platform::sendToStandardOutput(openedArchive(), offset, size);
       done < size;) {
    // Pieces end where the archive's pages do: a read that starts inside a
    // page copies every byte from a place the processor copies slowly from
    // (about a third slower for a large entry).
    const std::uint64_t toBoundary = kOutputPiece - (offset + done) % kOutputPiece;
    const std::size_t piece = static_cast<std::size_t>(std::min(size - done, toBoundary));
    // No read goes on past the piece.
    reader.readAheadEnd = offset + done + piece;
    platform::SystemError why;
    const auto bytes = archiveBytes(reader, offset + done, piece, why);
    if (bytes.empty()) {
      std::uint64_t length = 0;
      if (platform::fileLength(openedArchive(), length) && length < offset + size)
        printErr("Data of %s lies past the end of dir file\n", shownText(name, shown));
      else
        printErr("Can't read dir file %s: %s\n", ArchivePath, why.text);
      return false;
    }
    // A failed write is said by the output's room, once.
    if (!writeOutputData(bytes))
      return false;
    done += piece;
  }
  return true;
}

} // namespace

int getEntry(const platform::ProgramArgument &nameArgument) {
  platform::setStandardOutputBinary();
  // Every entry's name is text of the code page: a NAME that it can't
  // express names none of them.
  if (!nameArgument.exact) {
    platform::setNotInCodePage();
    reportNoMatch(nameArgument.text, platform::lastSystemError().text);
    return 0;
  }
  NamePattern pattern;
  if (!parseNamePattern(nameArgument.text, pattern)) {
    reportNoMatch(nameArgument.text, nullptr);
    return 0;
  }
  if (!openArchiveView())
    return 0;
  archive::ConstEntry entry(kNoEntry, archive::kEntrySize);
  if (!findEntry(pattern, entry))
    return 0;
  const std::string_view name = *archive::entryName(entry);
  char shown[kShownTextLength];
  // The name that every mode refuses to write a file under is refused here
  // too, although nothing is written under it, with the same message.
  char path[kPathBufferSize];
  if (formEntryPath("", name, path) == EntryPathResult::Unsafe) {
    printErr("Unsafe path %s skipped\n", shownJoinedPath("", name, shown));
    return 0;
  }
  if (!archive::dataFits(entry, openedArchiveLength())) {
    printErr("Data of %s lies past the end of dir file\n", shownText(name, shown));
    return 0;
  }
  // The bytes expand would write (dataSize of them), with its warning; the
  // warning makes the run fail, so that a script sees it.
  const bool sizesDiffer = archive::dataSize(entry) != archive::secondSize(entry);
  if (sizesDiffer)
    printErr("Warning!\n Different sizes!!!\n");
  const std::uint64_t offset = archive::dataOffset(entry);
  const std::uint64_t size = archive::dataSize(entry);
  return copyToOutput(name, offset, size) && !sizesDiffer ? 1 : 0;
}
