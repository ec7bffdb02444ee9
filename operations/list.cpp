// List mode: what an archive holds, what is wrong with it, and with a folder
// what an update would do. Owns the listing's layout and statuses; reads the
// archive through the directory area (directory_area.h) and writes nothing.
#include "operations/copy.h"
#include "operations/directory_area.h"
#include "operations/modes.h"
#include "operations/name_text.h"
#include "operations/output.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

// A path as the unlisted-file test compares it: level by level as the file
// system resolves it, so "." levels and empty ones (repeated separators) are
// no level, and ASCII letters folded to one case where the system ignores
// case. The path is read a character at a time (see
// platform::characterLength): the second byte of a double-byte character is
// neither a separator nor a letter.
std::string comparableKey(std::string_view path) {
  std::string key;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::string level;
    std::size_t end = start;
    while (end < path.size() && !platform::isPathSeparator(path[end])) {
      const std::size_t length = platform::characterLength(path, end);
      const char c = path[end];
      if (length == 1 && platform::kPathsIgnoreCase && c >= 'A' && c <= 'Z')
        level += static_cast<char>(c - 'A' + 'a');
      else
        level.append(path.substr(end, length));
      end += length;
    }
    if (!level.empty() && level != ".") {
      key += platform::kPathSeparator;
      key += level;
    }
    start = end + 1;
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
    if (!pathFits(folder))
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

// The state of an entry's file below the folder, as update mode would see
// it; the names are those the lines show, in the order of the totals.
enum FileStatus { kSame, kChanged, kUnreadable, kMissing, kStatusCount };
constexpr const char *kStatusNames[kStatusCount] = {"same", "changed", "unreadable", "missing"};

FileStatus fileStatus(const char *path, archive::ConstEntry entry, std::uint64_t length) {
  platform::File file;
  switch (platform::openIfPresent(path, file)) {
  case platform::OpenResult::Opened:
    break;
  case platform::OpenResult::Missing:
    return kMissing;
  case platform::OpenResult::Failed:
    return kUnreadable;
  }
  std::uint64_t size = 0;
  platform::SystemError reason;
  if (!platform::fileLength(file, size))
    return kUnreadable;
  switch (compareWithEntry(file, size, entry, length, reason)) {
  case Comparison::Same:
    return kSame;
  case Comparison::Differs:
    return kChanged;
  case Comparison::Failed:
    break;
  }
  return kUnreadable;
}

// Prints one line. Every field before the name is free of blanks and right
// aligned, so that a blank in front of a field is padding and the one space
// behind the last field is the only thing between it and the name: the name
// is recovered exactly, leading and trailing blanks included.
void printLine(const char *size, const char *offset, const char *marks, const char *status,
               const char *shownName) {
  if (status)
    printOut("%10s %10s %8s %10s %s\n", size, offset, marks, status, shownName);
  else
    printOut("%10s %10s %8s %s\n", size, offset, marks, shownName);
}

// text as a line shows it, and whether that took escapes.
bool showName(std::string_view text, std::span<char, kShownTextLength> shown) {
  return std::string_view(shownText(text, shown)) != text;
}

} // namespace

ListResult listArchive(bool withFolder) {
  if (withFolder && !platform::isDirectory(ExtractRoot)) {
    const auto reason = platform::lastSystemError();
    printMessage("Can't open folder %s: %s\n", ExtractRoot, reason.text);
    return ListResult::Failed;
  }
  if (!openDirectoryArea(ArchiveAccess::ReadShared))
    return ListResult::Failed;
  const auto area = directoryArea();
  const std::uint64_t length = archiveLength();
  const std::uint32_t count = *archive::entryCount(area);
  const char *root = withFolder ? ExtractRoot : "";

  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  std::unordered_set<std::string> listed;
  unsigned statusCounts[kStatusCount] = {};
  bool damaged = false;
  char path[kPathBufferSize];
  char native[kNameTextSize];
  // The names that may tell code pages apart, for the hint.
  std::vector<std::string_view> wideNames;
  char shown[kShownTextLength];
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto entry = *archive::entryAt(area, i);
    const auto name = archive::entryName(entry);
    if (name && !isAsciiText(*name))
      wideNames.push_back(*name);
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
    damaged = damaged || !marks.empty();
    // Bytes past the end are nobody's; those of the range that lie inside
    // the file are this entry's all the same (coveredBytes cuts the range).
    if (size > 0)
      ranges.emplace_back(archive::dataOffset(entry),
                          std::uint64_t{archive::dataOffset(entry)} + size);

    // The name with this system's separators, whatever is wrong with it:
    // read in the code page in force, or where it is no text in it, its
    // bytes as \xHH.
    NameText storage;
    std::string_view text =
        name ? *name
             : std::string_view(reinterpret_cast<const char *>(entry.data()), archive::kNameSize);
    bool escaped = false;
    if (name && readName(*name, storage, text) == NameRead::NotText) {
      shownNotText("", *name, shown);
    } else {
      std::copy(text.begin(), text.end(), native);
      platform::toNativeSeparators(std::span(native, text.size()));
      escaped = showName(std::string_view(native, text.size()), shown);
    }

    const char *status = "-";
    if (name) {
      switch (formEntryPath(root, *name, path)) {
      case EntryPathResult::Ok:
        if (withFolder) {
          const FileStatus found = fileStatus(path, entry, length);
          status = kStatusNames[found];
          ++statusCounts[found];
          listed.insert(comparableKey(path));
        }
        break;
      case EntryPathResult::Unsafe:
      case EntryPathResult::NamesNoFile: // a folder's path: no file to be same or missing
        mark("unsafe");
        break;
      case EntryPathResult::TooLong:
        mark("too-long");
        break;
      case EntryPathResult::NotText:
        mark("not-text");
        damaged = true;
        break;
      }
    }
    if (escaped)
      mark("escaped");
    if (marks.empty())
      marks = "ok";
    printLine(std::to_string(size).c_str(), std::to_string(archive::dataOffset(entry)).c_str(),
              marks.c_str(), withFolder ? status : nullptr, shown);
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
      const bool escaped = showName(std::string_view(file).substr(rootLength), shown);
      printLine(sized ? std::to_string(size).c_str() : "-", "-", escaped ? "escaped" : "-",
                "unlisted", shown);
    }
  }

  const std::uint64_t unreferenced =
      length - archive::kDirectoryAreaSize -
      coveredBytes(std::move(ranges), archive::kDirectoryAreaSize, length);
  printOut("%u entries, %llu bytes, %llu unreferenced", static_cast<unsigned>(count),
           static_cast<unsigned long long>(length), static_cast<unsigned long long>(unreferenced));
  if (withFolder)
    printOut(", %u same, %u changed, %u unreadable, %u missing, %u unlisted", statusCounts[kSame],
             statusCounts[kChanged], statusCounts[kUnreadable], statusCounts[kMissing], unlisted);
  printOut("\n");
  if (nameCodePage() == kNoCodePage)
    printCodePageHint(wideNames);
  if (damaged || statusCounts[kUnreadable] > 0)
    return ListResult::Failed;
  return statusCounts[kChanged] > 0 ? ListResult::Changed : ListResult::Sound;
}
