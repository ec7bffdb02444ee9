// List mode: what an archive holds, what is wrong with it, and with a folder
// what an update would do. Nothing is written.
#include "operations/operations.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

// A path as the unlisted-file test compares it: every separator the same,
// and folded to one case where the system ignores case.
std::string comparableKey(std::string_view path) {
  std::string key(path);
  for (char &c : key) {
    if (platform::isPathSeparator(c))
      c = platform::kPathSeparator;
    else if (platform::kPathsIgnoreCase && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

// Every file below folder (a path ending in a separator), relative to root,
// into files. Paths that don't fit the tool's limit can't be an entry's and
// are left out, as is anything below them.
void collectFiles(std::string &folder, std::size_t rootLength, std::vector<std::string> &files) {
  std::vector<std::pair<std::string, bool>> items;
  platform::listFolder(folder.c_str(), [&items](const char *name, bool isFolder) {
    items.emplace_back(name, isFolder);
  });
  const std::size_t base = folder.size();
  for (const auto &[name, isFolder] : items) {
    folder.resize(base);
    folder += name;
    if (folder.size() >= kMaxPathLength)
      continue;
    if (isFolder) {
      folder += platform::kPathSeparator;
      collectFiles(folder, rootLength, files);
    } else {
      files.push_back(folder.substr(rootLength));
    }
  }
  folder.resize(base);
}

// The bytes of [from, to) that the ranges cover, each counted once.
std::uint64_t coveredBytes(std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges,
                           std::uint64_t from, std::uint64_t to) {
  std::sort(ranges.begin(), ranges.end());
  std::uint64_t covered = 0;
  std::uint64_t reached = from;
  for (auto [start, end] : ranges) {
    start = std::max(start, reached);
    end = std::min(end, to);
    if (start < end) {
      covered += end - start;
      reached = end;
    }
  }
  return covered;
}

// The state of an entry's file below the folder, as update mode would see it.
const char *fileStatus(const char *path, archive::ConstEntry entry, std::uint64_t length) {
  const platform::File file = platform::openForReading(path);
  if (!file.isOpen())
    return platform::probePath(path) == platform::PathKind::Missing ? "missing" : "changed";
  std::uint64_t size = 0;
  platform::SystemError reason;
  if (!platform::fileLength(file, size) ||
      compareWithEntry(file, size, entry, length, reason) != Comparison::Same)
    return "changed";
  return "same";
}

} // namespace

int listArchive(bool withFolder) {
  if (withFolder && !platform::isDirectory(ExtractRoot)) {
    const auto reason = platform::lastSystemError();
    std::printf("Can't open folder %s: %s\n", ExtractRoot, reason.text);
    return 0;
  }
  if (!openDirectoryArea(ArchiveAccess::ReadShared))
    return 0;
  const auto area = directoryArea();
  const std::uint64_t length = archiveLength();
  const std::uint32_t count = *archive::entryCount(area);
  const char *root = withFolder ? ExtractRoot : "";

  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  std::unordered_set<std::string> listed;
  unsigned statusCounts[3] = {}; // same, changed, missing
  bool damaged = false;
  char path[kMaxPathLength];
  char native[archive::kNameSize + 1];
  char shown[kShownTextLength];
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto entry = *archive::entryAt(area, i);
    const auto name = archive::entryName(entry);
    std::string marks;
    const auto mark = [&marks](const char *what) {
      marks += marks.empty() ? "" : ",";
      marks += what;
    };
    const std::uint32_t size = archive::dataSize(entry);
    if (!name)
      mark("bad-name");
    if (size != archive::secondSize(entry))
      mark("sizes");
    if (!archive::dataFits(entry, length))
      mark("past-end");
    else if (size > 0)
      ranges.emplace_back(archive::dataOffset(entry),
                          std::uint64_t{archive::dataOffset(entry)} + size);
    damaged = damaged || !marks.empty();

    // The name with this system's separators, whatever is wrong with it.
    const std::string_view text =
        name ? *name
             : std::string_view(reinterpret_cast<const char *>(entry.data()), archive::kNameSize);
    std::copy(text.begin(), text.end(), native);
    platform::toNativeSeparators(std::span(native, text.size()));
    shownText(std::string_view(native, text.size()), shown);

    const char *status = "-";
    if (name) {
      switch (formEntryPath(root, *name, path)) {
      case EntryPathResult::Ok:
        if (withFolder) {
          status = fileStatus(path, entry, length);
          ++statusCounts[status[0] == 's' ? 0 : status[0] == 'c' ? 1 : 2];
          listed.insert(comparableKey(path));
        }
        break;
      case EntryPathResult::Unsafe:
        mark("unsafe");
        break;
      case EntryPathResult::TooLong:
        mark("too-long");
        break;
      }
    }
    if (marks.empty())
      marks = "ok";
    if (withFolder)
      std::printf("%10u %10u %-8s %-8s %s\n", static_cast<unsigned>(size),
                  static_cast<unsigned>(archive::dataOffset(entry)), marks.c_str(), status, shown);
    else
      std::printf("%10u %10u %-8s %s\n", static_cast<unsigned>(size),
                  static_cast<unsigned>(archive::dataOffset(entry)), marks.c_str(), shown);
  }

  unsigned unlisted = 0;
  if (withFolder) {
    std::vector<std::string> files;
    std::string folder(ExtractRoot);
    collectFiles(folder, 0, files);
    std::sort(files.begin(), files.end());
    const std::size_t rootLength = std::string_view(ExtractRoot).size();
    for (const std::string &file : files) {
      if (listed.contains(comparableKey(file)))
        continue;
      ++unlisted;
      std::uint64_t size = 0;
      const platform::File opened = platform::openForReading(file.c_str());
      const bool sized = opened.isOpen() && platform::fileLength(opened, size);
      std::printf("%10s %10s %-8s %-8s %s\n", sized ? std::to_string(size).c_str() : "-", "-", "-",
                  "unlisted", shownText(std::string_view(file).substr(rootLength), shown));
    }
  }

  const std::uint64_t unreferenced =
      length - archive::kDirectoryAreaSize -
      coveredBytes(std::move(ranges), archive::kDirectoryAreaSize, length);
  std::printf("%u entries, %llu bytes, %llu unreferenced", static_cast<unsigned>(count),
              static_cast<unsigned long long>(length),
              static_cast<unsigned long long>(unreferenced));
  if (withFolder)
    std::printf(", %u same, %u changed, %u missing, %u unlisted", statusCounts[0], statusCounts[1],
                statusCounts[2], unlisted);
  std::printf("\n");
  return damaged ? 0 : 1;
}
