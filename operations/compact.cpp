// Compact mode: the archive written again without the bytes that no entry
// points at any more.
#include "operations/operations.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

char OutputPath[kMaxPathLength];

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
  std::printf("Can't write file %s: %s\n", path, reason.text);
}

} // namespace

int compactArchive() {
  if (!openDirectoryArea(ArchiveAccess::ReadExclusive))
    return 0;
  platform::File &source = directoryFile();
  const bool inPlace = platform::isSameFile(source, OutputPath);
  if (!inPlace && platform::probePath(OutputPath) != platform::PathKind::Missing) {
    std::printf("Output file %s exists\n", OutputPath);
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
      const auto name = archive::entryName(entry);
      const std::string_view text =
          name ? *name
               : std::string_view(reinterpret_cast<const char *>(entry.data()), archive::kNameSize);
      std::printf("Data of entry %u %s lies past the end of dir file %s\n",
                  static_cast<unsigned>(i), shownText(text, shown), ArchivePath);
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
    archive::setDataOffset(entry, static_cast<std::uint32_t>(newOffset));
  }

  platform::PendingFile pending;
  const bool created = inPlace ? platform::createReplacementFile(OutputPath, source, pending)
                               : platform::createPendingFile(OutputPath, pending);
  if (!created) {
    reportWriteFailure(OutputPath, platform::lastSystemError());
    return 0;
  }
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
    if (!platform::replacePendingFile(pending, OutputPath, directoryFile())) {
      reportWriteFailure(OutputPath, platform::lastSystemError());
      return 0;
    }
  } else {
    switch (platform::publishPendingFile(pending, OutputPath)) {
    case platform::PublishResult::Published:
      break;
    case platform::PublishResult::Exists:
      std::printf("Output file %s exists\n", OutputPath);
      return 0;
    case platform::PublishResult::Failed:
      reportWriteFailure(OutputPath, platform::lastSystemError());
      return 0;
    }
  }
  std::printf("%s: %llu bytes, was %llu\n", OutputPath, static_cast<unsigned long long>(newLength),
              static_cast<unsigned long long>(oldLength));
  return 1;
}
