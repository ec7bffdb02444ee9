// Entry paths, what messages show of them, and the making of their folders
// (entry_paths.h): the one place that decides whether an entry's name may
// become a path below the folder, and that remembers which folders a run
// made or found. Writes no file.
#include "operations/modes.h"
#include "operations/name_text.h"
#include "operations/output.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>

char ArchivePath[kPathBufferSize];
char ExtractRoot[kPathBufferSize];

namespace {

bool isAnySlash(char c) { return c == '\\' || c == '/'; }

bool isControlByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte >= 0x01 && byte <= 0x1f) || byte == 0x7f;
}

// A name may not leave the extract folder: no level may be "..", whichever
// slash separates it, and none may be a name the system turns into something
// other than a file below its folder. Nor may it hold a control byte: a
// newline would split the one line per file that the output promises, an
// escape sequence would reach the terminal, and Windows allows none of them
// in a name. Levels are split a character at a time, since the second byte
// of a double-byte character may equal a backslash; no control byte is ever
// such a second byte.
bool nameIsSafe(std::string_view name) {
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !isAnySlash(name[end])) {
      if (isControlByte(name[end]))
        return false;
      end += platform::characterLength(name, end);
    }
    const std::string_view level = name.substr(start, end - start);
    if (level == ".." || platform::levelIsReserved(level))
      return false;
    start = end + 1;
  }
  return true;
}

// Whether the name's last level is empty or ".": the path then ends at a
// folder (the one the levels before lead to, or the root), whatever is
// there. The last separator is found a character at a time, as nameIsSafe
// splits levels: a double-byte character's second byte may equal one.
bool namesNoFile(std::string_view name) {
  std::size_t levelStart = 0;
  for (std::size_t i = 0; i < name.size(); i += platform::characterLength(name, i))
    if (isAnySlash(name[i]))
      levelStart = i + 1;
  const std::string_view level = name.substr(levelStart);
  return level.empty() || level == ".";
}

// Folders known to exist in this run, by full path, and whether each lies on
// the run's file system (see setRunFileSystem).
std::unordered_map<std::string, bool> madeDirectories;

// The file system that the run's folder lies on, where known.
std::optional<std::uint64_t> runFileSystem;

struct PathHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

// Folders this run created itself or found empty, by full path without the
// trailing separator: nothing is in them but what the run wrote there
// since, unless another program writes there at the same time.
std::unordered_set<std::string, PathHash, std::equal_to<>> newDirectories;

// Folders that were there before the run and have not been looked into yet:
// whether one is empty is asked only once a file in it is found missing, so
// that a tree that is there already costs no look into any of its folders.
std::unordered_set<std::string, PathHash, std::equal_to<>> unexaminedDirectories;

// The folder part of path without its last separator, found from the start
// (see nameIsSafe); empty if path has no folder part.
std::string_view folderOf(std::string_view path) {
  const std::size_t end = folderPartLength(path);
  return end > 1 ? path.substr(0, end - 1) : std::string_view();
}

} // namespace

const char *shownText(std::string_view text, std::span<char, kShownTextLength> out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t used = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool control = (byte >= 0x01 && byte <= 0x1f) || byte == 0x7f;
    const std::size_t needed = control ? 4 : 1;
    if (used + needed >= out.size())
      break; // cannot happen for text of kPathBufferSize bytes
    if (control) {
      out[used++] = '\\';
      out[used++] = 'x';
      out[used++] = kHex[byte >> 4];
      out[used++] = kHex[byte & 0xf];
    } else {
      out[used++] = c;
    }
  }
  out[used] = '\0';
  return out.data();
}

const char *shownJoinedPath(const char *root, std::string_view name,
                            std::span<char, kShownTextLength> out) {
  // Room for any root (kPathBufferSize bytes with its NUL) and any name,
  // read in a code page or not.
  char joined[kPathBufferSize + 3 * archive::kNameSize];
  const std::size_t rootLength = std::min(std::strlen(root), kPathBufferSize - 1);
  const std::size_t nameLength = std::min(name.size(), 3 * archive::kNameSize);
  std::memcpy(joined, root, rootLength);
  std::memcpy(joined + rootLength, name.data(), nameLength);
  platform::toNativeSeparators(std::span<char>(joined + rootLength, nameLength));
  return shownText(std::string_view(joined, rootLength + nameLength), out);
}

void reportUnusableEntry(const char *root, std::uint32_t index,
                         std::optional<std::string_view> name, EntryPathResult result) {
  char shown[kShownTextLength];
  if (!name) {
    printMessage("Bad name in entry %u of %s\n", static_cast<unsigned>(index), ArchivePath);
    return;
  }
  if (result == EntryPathResult::NotText) {
    noteNameNotText();
    printMessage("Not text in code page %u: %s\n", static_cast<unsigned>(nameCodePage()),
                 shownNotText(root, *name, shown));
    return;
  }
  NameText storage;
  std::string_view text;
  readName(*name, storage, text);
  if (result == EntryPathResult::Unsafe || result == EntryPathResult::NamesNoFile)
    printMessage("Unsafe path %s skipped\n", shownJoinedPath(root, text, shown));
  else if (result == EntryPathResult::TooLong)
    printMessage("Path too long %s\n", shownJoinedPath(root, text, shown));
}

EntryPathResult formEntryPath(const char *root, std::string_view bytes,
                              std::span<char, kPathBufferSize> out) {
  out[0] = '\0';
  NameText storage;
  std::string_view name;
  if (readName(bytes, storage, name) == NameRead::NotText)
    return EntryPathResult::NotText;
  if (!nameIsSafe(name))
    return EntryPathResult::Unsafe;
  // The name holds no NUL (it ends at the first), so the two parts are
  // copied as they are, with room for the NUL behind them.
  const std::size_t rootLength = std::strlen(root);
  if (rootLength + name.size() >= out.size())
    return EntryPathResult::TooLong;
  std::memcpy(out.data(), root, rootLength);
  std::memcpy(out.data() + rootLength, name.data(), name.size());
  out[rootLength + name.size()] = '\0';
  if (!pathFits(std::string_view(out.data(), rootLength + name.size()))) {
    out[0] = '\0';
    return EntryPathResult::TooLong;
  }
  // Only the name's separators change; the root is already in native form.
  platform::toNativeSeparators(out.subspan(rootLength, name.size()));
  return namesNoFile(name) ? EntryPathResult::NamesNoFile : EntryPathResult::Ok;
}

// From the end where no byte inside a character can pass for a separator;
// from the start, a character at a time, on a double-byte code page.
std::size_t folderPartLength(std::string_view path) {
  if (platform::separatorsEndCharacters()) {
    std::size_t end = path.size();
    while (end > 0 && !platform::isPathSeparator(path[end - 1]))
      --end;
    return end;
  }
  std::size_t end = 0;
  for (std::size_t i = 0; i < path.size(); i += platform::characterLength(path, i))
    if (platform::isPathSeparator(path[i]))
      end = i + 1;
  return end;
}

unsigned makeParentDirectories(const char *path) {
  char drive[kPathBufferSize];
  char folder[kPathBufferSize];
  if (!platform::splitFolderPart(path, drive, folder))
    return 0;
  return createDirectoryChain(drive, folder);
}

unsigned createDirectoryChain(const char *drive, const char *folderPart) {
  char built[kPathBufferSize];
  const int length = std::snprintf(built, sizeof built, "%s%s", drive, folderPart);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof built)
    return 0;
  // The whole chain was made before: nothing to do.
  if (madeDirectories.contains(built))
    return 0;

  // Walk the folder part level by level from the top, each level made inside
  // the one before it. The first character is the separator behind the drive.
  const std::size_t driveLength = std::strlen(drive);
  const auto end = static_cast<std::size_t>(length);
  const std::string_view text(built, end);
  bool levelExists = false;
  // Whether the level before lies on the run's file system: a folder made
  // in it lies where it does, one that was there may be another's mount.
  bool onRunFileSystem = false;
  // Whether the level before is new: then the next one is most likely not
  // there and is made at once; in a folder that was there before, it most
  // likely is there, and is looked at first.
  bool parentIsNew = false;
  unsigned made = 0;
  std::size_t levelStart = driveLength + 1;
  for (std::size_t i = driveLength + 1; i < end; i += platform::characterLength(text, i)) {
    if (!platform::isPathSeparator(built[i]))
      continue;
    // A "." or empty level is the folder before it again: nothing to make,
    // and no second name under which that folder could count as new.
    const std::string_view level = text.substr(levelStart, i - levelStart);
    levelStart = i + 1;
    if (level.empty() || level == ".")
      continue;
    built[i] = '\0';
    const auto known = madeDirectories.find(built);
    levelExists = known != madeDirectories.end();
    if (levelExists) {
      onRunFileSystem = known->second;
      parentIsNew = newDirectories.contains(std::string_view(built));
    } else {
      // A level that can't be made is left alone: every later level then
      // fails too, and the file reports "Can't create file".
      std::uint64_t id = 0;
      bool madeNow = false;
      if (!parentIsNew)
        levelExists = platform::folderFileSystem(built, id);
      if (!levelExists) {
        madeNow = platform::makeDirectory(built);
        levelExists = madeNow || platform::folderFileSystem(built, id);
      }
      if (madeNow) {
        ++made;
      } else if (levelExists) {
        onRunFileSystem = runFileSystem == id;
        unexaminedDirectories.emplace(built);
      }
      if (levelExists)
        madeDirectories.emplace(built, onRunFileSystem);
      if (madeNow)
        newDirectories.emplace(built);
      parentIsNew = madeNow;
    }
    built[i] = platform::kPathSeparator;
  }
  if (levelExists)
    madeDirectories.emplace(built, onRunFileSystem);
  return made;
}

void setRunFileSystem(std::optional<std::uint64_t> id) {
  runFileSystem = id;
  madeDirectories.clear();
}

bool folderOnRunFileSystem(const char *path) {
  const std::string_view text(path);
  std::size_t end = text.size();
  while (end > 0 && !platform::isPathSeparator(text[end - 1]))
    --end;
  const auto known = madeDirectories.find(std::string(text.substr(0, end)));
  return known != madeDirectories.end() && known->second;
}

bool parentDirectoriesKnown(const char *path) {
  const std::string_view text(path);
  std::size_t end = text.size();
  while (end > 0 && !platform::isPathSeparator(text[end - 1]))
    --end;
  return end > 0 && madeDirectories.contains(std::string(text.substr(0, end)));
}

bool folderIsNew(const char *path) {
  const std::string_view folder = folderOf(path);
  return !folder.empty() && newDirectories.contains(folder);
}

bool folderFoundEmpty(const char *path) {
  const std::string_view folder = folderOf(path);
  const auto unexamined = unexaminedDirectories.find(folder);
  if (unexamined == unexaminedDirectories.end())
    return false;
  const std::string name = *unexamined;
  unexaminedDirectories.erase(unexamined);
  // An empty folder is as good as a new one: a file found in it later can
  // only come from this run or from someone writing there meanwhile, and
  // the file's publish finds both.
  if (!platform::folderIsEmpty(name.c_str()))
    return false;
  newDirectories.insert(name);
  return true;
}

void forgetMadeDirectories() {
  madeDirectories.clear();
  newDirectories.clear();
  unexaminedDirectories.clear();
}
