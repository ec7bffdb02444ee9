// Compact mode: the archive written again without the bytes that no entry
// points at any more, to a new file or in place of the old one. Owns the
// layout of the new file and the replacement; reads the old archive through
// the directory area (directory_area.h) and never writes to it.
#include "operations/copy.h"
#include "operations/directory_area.h"
#include "operations/modes.h"
#include "operations/name_text.h"
#include "operations/output.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

char OutputPath[kPathBufferSize];

namespace {

constexpr std::uint64_t kPageSize = 4096;
constexpr std::uint64_t kWriteBackStep = 8u << 20;

// Bytes of the old archive that one or more entries point at, overlapping
// ranges joined into one: they move together, so whatever the entries shared
// they still share. Ranges that only touch stay apart, so that each goes
// where the table first points into it.
struct Run {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t newStart = 0;
  bool placed = false;
};

// The run that holds [offset, offset + size), among runs sorted by start;
// for an empty range one that it touches, or nullptr.
Run *runHolding(std::vector<Run> &runs, std::uint64_t offset, std::uint64_t size) {
  auto it = std::upper_bound(runs.begin(), runs.end(), offset,
                             [](std::uint64_t value, const Run &run) { return value < run.start; });
  if (it == runs.begin())
    return nullptr;
  --it;
  return offset + size <= it->end ? &*it : nullptr;
}

void reportWriteFailure(const char *path, const platform::SystemError &reason) {
  printMessage("Can't write file %s: %s\n", path, reason.text);
}

// An entry's name as messages show it; the raw field where it has no NUL.
const char *shownEntryName(archive::ConstEntry entry, std::span<char, kShownTextLength> shown) {
  const auto name = archive::entryName(entry);
  std::string_view text =
      name ? *name
           : std::string_view(reinterpret_cast<const char *>(entry.data()), archive::kNameSize);
  // Read in the code page in force; its bytes where they are no text in it.
  NameText storage;
  if (name && readName(*name, storage, text) == NameRead::NotText)
    return shownNotText("", *name, shown);
  return shownText(text, shown);
}

// Where the name of a path starts: past its last separator.
std::size_t nameStart(std::string_view path) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < path.size(); i += platform::characterLength(path, i)) {
    if (platform::isPathSeparator(path[i]))
      start = i + 1;
  }
  return start;
}

// In place, the new archive takes the place of the file the archive's path
// leads to, not of a symbolic link on the way, nor of another name that
// OUTPUT may give the same file: its real path goes to target. Refused, after
// a message, where the run may not write the archive itself (as update mode
// needs to), where the file has other names (hard links), which would keep
// the old bytes, or where the new file can't get the old one's owner.
bool replacementReady(const platform::File &source, std::span<char> target,
                      platform::PendingFile &pending) {
  if (!platform::realFilePath(source, ArchivePath, target)) {
    reportWriteFailure(OutputPath, platform::lastSystemError());
    return false;
  }
  if (!platform::openForUpdate(target.data()).isOpen()) {
    printMessage("Can't update data file %s\n", ArchivePath);
    return false;
  }
  std::uint64_t links = 1;
  if (platform::linkCount(source, links) && links > 1) {
    printMessage(
        "Can't compact dir file %s in place: it has %llu names (hard links), and the others "
        "would keep the old bytes; compact it to a new file instead\n",
        ArchivePath, static_cast<unsigned long long>(links));
    return false;
  }
  switch (platform::createReplacementFile(target.data(), source, pending)) {
  case platform::ReplacementResult::Created:
    return true;
  case platform::ReplacementResult::OwnerNotKept: {
    const auto why = platform::lastSystemError();
    printMessage("Can't compact dir file %s in place: the new file can't have its owner and group "
                 "(%s); compact it to a new file instead\n",
                 ArchivePath, why.text);
    return false;
  }
  case platform::ReplacementResult::Failed:
    break;
  }
  reportWriteFailure(OutputPath, platform::lastSystemError());
  return false;
}

} // namespace

void removeLeftoverReplacements() {
  char real[platform::kMaxPendingPath];
  if (!platform::realFilePath(directoryFile(), ArchivePath, real))
    return;
  const std::string_view path(real);
  const std::size_t start = nameStart(path);
  const std::string folder(path.substr(0, start));
  const std::string_view name = path.substr(start);
  std::vector<std::string> leftovers;
  std::vector<std::string> lookalikes;
  platform::listFolder(folder.c_str(), [&](const char *item, bool isFolder) {
    if (isFolder)
      return;
    switch (platform::replacementNameKind(name, item)) {
    case platform::ReplacementNameKind::Made:
      leftovers.push_back(folder + item);
      break;
    case platform::ReplacementNameKind::Unproven:
      lookalikes.push_back(folder + item);
      break;
    case platform::ReplacementNameKind::Other:
      break;
    }
  });
  for (const std::string &leftover : leftovers)
    platform::removeFile(leftover.c_str());
  // Someone's file, or one an older version of the tool named without a
  // check: the user decides.
  char shown[kShownTextLength];
  for (const std::string &lookalike : lookalikes)
    printMessage("Left file %s: nothing shows that zarnik made it\n", shownText(lookalike, shown));
}

int compactArchive() {
  if (!openDirectoryArea(ArchiveAccess::ReadExclusive))
    return 0;
  platform::File &source = directoryFile();
  const bool inPlace = platform::isSameFile(source, OutputPath);
  if (!inPlace && platform::probePath(OutputPath) != platform::PathKind::Missing) {
    printMessage("Output file %s exists\n", OutputPath);
    return 0;
  }

  const auto area = directoryArea();
  const std::uint64_t oldLength = archiveLength();
  const std::uint32_t count = *archive::entryCount(area);
  char shown[kShownTextLength];
  std::vector<Run> runs;
  runs.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto entry = *archive::entryAt(area, i);
    if (!archive::dataFits(entry, oldLength)) {
      printMessage("Data of entry %u %s lies past the end of dir file %s\n",
                   static_cast<unsigned>(i), shownEntryName(entry, shown), ArchivePath);
      return 0;
    }
    if (archive::dataSize(entry) > 0)
      runs.push_back({archive::dataOffset(entry),
                      std::uint64_t{archive::dataOffset(entry)} + archive::dataSize(entry)});
  }
  std::sort(runs.begin(), runs.end(), [](const Run &a, const Run &b) { return a.start < b.start; });
  std::size_t joined = 0;
  for (const Run &run : runs) {
    if (joined > 0 && run.start < runs[joined - 1].end)
      runs[joined - 1].end = std::max(runs[joined - 1].end, run.end);
    else
      runs[joined++] = run;
  }
  runs.resize(joined);

  // The runs go behind the directory area in the order in which the table
  // first points into them; each entry keeps its place inside its run.
  std::vector<Run *> order;
  order.reserve(runs.size());
  std::uint64_t newLength = archive::kDirectoryAreaSize;
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto entry = *archive::entryAt(area, i);
    const std::uint64_t offset = archive::dataOffset(entry);
    Run *run = runHolding(runs, offset, archive::dataSize(entry));
    std::uint64_t newOffset = newLength; // an empty entry outside every run
    if (run != nullptr) {
      if (!run->placed) {
        run->placed = true;
        run->newStart = newLength;
        newLength += run->end - run->start;
        order.push_back(run);
      }
      newOffset = run->newStart + (offset - run->start);
    }
    // Moving runs behind the directory area can make the archive longer
    // (where entries point into the area itself); every offset and end must
    // still fit in the entry's 32 bits.
    if (newOffset + archive::dataSize(entry) > archive::kMaxDataEnd) {
      printMessage("Data of entry %u %s would end past the 4 GiB - 1 limit (%llu bytes) of %s\n",
                   static_cast<unsigned>(i), shownEntryName(entry, shown),
                   static_cast<unsigned long long>(archive::kMaxDataEnd), OutputPath);
      return 0;
    }
    archive::setDataOffset(entry, static_cast<std::uint32_t>(newOffset));
  }

  // In place the new file goes where the archive's real path leads.
  platform::PendingFile pending;
  char target[platform::kMaxPendingPath];
  if (inPlace) {
    if (!replacementReady(source, target, pending))
      return 0;
  } else {
    if (!platform::createPendingFile(OutputPath, pending)) {
      reportWriteFailure(OutputPath, platform::lastSystemError());
      return 0;
    }
  }
  // An interrupted run leaves no temporary file behind (the destructor
  // removes it on every other way out).
  platform::removeOnInterrupt(&pending);
  platform::reserveSpace(pending.file, newLength);
  if (!platform::writeAllAt(pending.file, 0, area)) {
    reportWriteFailure(OutputPath, platform::lastSystemError());
    return 0;
  }
  // Runs that follow one another in the old file and in the new one (as a
  // group run leaves them) go over in one copy.
  for (std::size_t i = 0; i < order.size();) {
    std::size_t last = i;
    while (last + 1 < order.size() && order[last + 1]->start == order[last]->end &&
           order[last + 1]->newStart ==
               order[last]->newStart + (order[last]->end - order[last]->start))
      ++last;
    std::uint64_t from = order[i]->start;
    std::uint64_t to = order[i]->newStart;
    const std::uint64_t length = order[last]->end - from;
    // The kernel copies a run that starts on a page of the new file (as the
    // first one, behind the directory area, does not) markedly faster, and
    // the flush after it has less to do: the bytes up to the next page go
    // first, on their own.
    const std::uint64_t head =
        std::min<std::uint64_t>(length, (kPageSize - to % kPageSize) % kPageSize);
    // Past the head, pieces of kWriteBackStep: the disk starts writing each
    // while the next is copied, so that the flush below has less to wait for.
    std::uint64_t left = length;
    std::uint64_t piece = head;
    while (left > 0) {
      if (piece == 0)
        piece = std::min(left, kWriteBackStep);
      platform::SystemError why;
      if (!copyBytes(source, from, pending.file, to, piece, why)) {
        reportWriteFailure(OutputPath, why);
        return 0;
      }
      platform::startWriteBack(pending.file, to, piece);
      from += piece;
      to += piece;
      left -= piece;
      piece = 0;
    }
    i = last + 1;
  }
  // The new bytes are on the disk before they take the old ones' place.
  if (!platform::syncFile(pending.file)) {
    reportWriteFailure(OutputPath, platform::lastSystemError());
    return 0;
  }
  if (inPlace) {
    if (!platform::replacePendingFile(pending, target, directoryFile())) {
      reportWriteFailure(OutputPath, platform::lastSystemError());
      return 0;
    }
  } else {
    switch (platform::publishPendingFile(pending, OutputPath)) {
    case platform::PublishResult::Published:
      // The new name is on the disk before the run says it is done.
      platform::syncFolderOf(OutputPath);
      break;
    case platform::PublishResult::Exists:
      printMessage("Output file %s exists\n", OutputPath);
      return 0;
    case platform::PublishResult::Failed:
      reportWriteFailure(OutputPath, platform::lastSystemError());
      return 0;
    }
  }
  printMessage("%s: %llu bytes, was %llu\n", OutputPath, static_cast<unsigned long long>(newLength),
               static_cast<unsigned long long>(oldLength));
  return 1;
}
