// Restore mode: expand's work for the entries whose files are missing below
// the folder, or those of them that NAMEs pick. A file that is there is left
// alone without a message and without a wait, and the run ends with a count
// of what it restored, found present and could not write. This room owns
// the NAMEs, the listings of folders taken before the run wrote into them
// and the counts; the writing is expand's (expand_steps.h).
#include "operations/expand_steps.h"
#include "operations/name_match.h"
#include "operations/name_text.h"
#include "operations/output.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// What a folder held when the run first came to it: its items by name,
// sorted, and whether the listing could be read whole (a folder that is not
// there holds nothing).
struct Listing {
  std::vector<std::pair<std::string, platform::ItemKind>> items;
  bool whole = false;
  bool missing = false; // the folder was not there
};

// The item of a listing of that name, or null.
const std::pair<std::string, platform::ItemKind> *itemNamed(const Listing &listing,
                                                            std::string_view name) {
  const auto item = std::lower_bound(
      listing.items.begin(), listing.items.end(), name,
      [](const auto &entry, std::string_view wanted) { return entry.first < wanted; });
  return item != listing.items.end() && item->first == name ? &*item : nullptr;
}

struct FolderHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

struct Restore {
  // One for each NAME; none for a NAME without a level (".", "\\"), which
  // picks every entry.
  std::vector<std::optional<NamePattern>> patterns;
  std::vector<bool> matched; // by pattern
  // The folders looked at, by full path with the trailing separator; and the
  // last one, which the next entry is mostly in too.
  std::unordered_map<std::string, Listing, FolderHash, std::equal_to<>> folders;
  const std::string *lastFolder = nullptr;
  const Listing *lastListing = nullptr;
};

// Whether the folder (a path with its trailing separator) was not there,
// as the listings taken so far tell without a look at the disk: a folder
// above it that was not there, or that was listed whole without the next
// level. Into a folder not there yet, the first listing tells it for every
// folder below.
bool knownMissing(Restore &restore, std::string_view folder) {
  for (std::string_view child = folder;;) {
    const std::string_view trimmed = child.substr(0, child.size() - 1);
    const std::size_t cut = folderPartLength(trimmed);
    // A "." or empty level is the folder above again: no level to look for.
    const std::string_view level = trimmed.substr(cut);
    if (cut == 0 || level.empty() || level == ".")
      return false;
    const auto parent = restore.folders.find(child.substr(0, cut));
    if (parent != restore.folders.end()) {
      const Listing &listing = parent->second;
      return listing.missing ||
             (listing.whole && itemNamed(listing, trimmed.substr(cut)) == nullptr);
    }
    child = child.substr(0, cut);
  }
}

// Lists the folder at path (its trailing separator included) into listing.
void listFolder(const std::string &path, Listing &listing) {
  listing.whole =
      platform::listFolderItems(path.c_str(), [&](const char *name, platform::ItemKind kind) {
        listing.items.emplace_back(name, kind);
      });
  // A folder that is not there holds nothing; one in the way of a folder, or
  // one that can't be read, says nothing.
  if (!listing.whole)
    listing.whole = listing.missing =
        platform::probePath(path.c_str()) == platform::PathKind::Missing;
  std::sort(listing.items.begin(), listing.items.end());
}

const Listing &listingOf(Restore &restore, std::string_view folder) {
  if (restore.lastListing != nullptr && *restore.lastFolder == folder)
    return *restore.lastListing;
  auto found = restore.folders.find(folder);
  if (found == restore.folders.end()) {
    Listing listing;
    const std::string path(folder);
    if (knownMissing(restore, folder))
      listing.whole = listing.missing = true;
    else
      listFolder(path, listing);
    found = restore.folders.emplace(path, std::move(listing)).first;
  }
  restore.lastFolder = &found->first;
  restore.lastListing = &found->second;
  return found->second;
}

// Listing every folder of a restore of the whole archive before the run
// writes anything: the folders, in the order the table first comes to them,
// and the next one to take, for the threads that list them.
struct FoldersAhead {
  std::vector<std::string> paths;
  std::vector<Listing> listings;
  std::atomic<std::size_t> next{0};
};

void listFoldersAheadOnThread(void *context) {
  auto &ahead = *static_cast<FoldersAhead *>(context);
  for (std::size_t k; (k = ahead.next.fetch_add(1)) < ahead.paths.size();)
    listFolder(ahead.paths[k], ahead.listings[k]);
}

// A folder's listing costs a few system calls and a look through the
// file system's index of it, some tens of microseconds: a thread is worth
// starting for some of them, and more than expand's workers gain nothing.
constexpr std::size_t kFoldersPerThread = 16;
constexpr std::size_t kMaxListingThreads = 8;

// Lists the folders of every entry below root that is there, on several
// threads, so that the run finds them listed. The entries of one folder
// mostly follow each other: an entry whose name holds the last one's up to
// its last byte that could be a separator, and none after it, lies in the
// same folder, and needs no path of its own here.
void listFoldersAhead(Restore &restore, const char *root) {
  if (platform::probePath(root) == platform::PathKind::Missing)
    return; // a folder not there yet: its first listing tells the rest
  FoldersAhead ahead;
  std::string lastLevels;
  bool haveLast = false;
  char path[kPathBufferSize];
  const std::uint32_t count = openedEntryCount();
  for (std::uint32_t i = 0; i < count; ++i) {
    static const std::uint8_t kNoEntry[archive::kEntrySize] = {};
    archive::ConstEntry entry(kNoEntry, archive::kEntrySize);
    if (directoryEntry(i, entry) != EntryRead::Ok)
      break;
    const auto name = archive::entryName(entry);
    if (!name)
      continue;
    if (haveLast && name->starts_with(lastLevels) &&
        name->find_first_of("/\\", lastLevels.size()) == std::string_view::npos)
      continue;
    if (formEntryPath(root, *name, path) != EntryPathResult::Ok)
      continue;
    const std::string_view text(path);
    const std::size_t folderLength = folderPartLength(text);
    if (folderLength == 0)
      continue;
    const auto [place, added] =
        restore.folders.try_emplace(std::string(text.substr(0, folderLength)));
    if (added)
      ahead.paths.push_back(place->first);
    lastLevels.assign(name->substr(0, name->find_last_of("/\\") + 1));
    haveLast = true;
  }
  ahead.listings.resize(ahead.paths.size());
  const std::size_t threads = std::min<std::size_t>(
      {ahead.paths.size() / kFoldersPerThread, std::size_t{platform::usableProcessorCount() - 1},
       kMaxListingThreads});
  platform::Thread started[kMaxListingThreads];
  std::size_t running = 0;
  while (running < threads &&
         platform::startThread(started[running], listFoldersAheadOnThread, &ahead))
    ++running;
  listFoldersAheadOnThread(&ahead);
  for (std::size_t k = 0; k < running; ++k)
    platform::joinThread(started[k]);
  for (std::size_t k = 0; k < ahead.paths.size(); ++k)
    restore.folders.find(ahead.paths[k])->second = std::move(ahead.listings[k]);
}

bool picks(void *context, std::uint32_t, std::optional<std::string_view> name, bool &named) {
  auto &restore = *static_cast<Restore *>(context);
  named = false;
  if (restore.patterns.empty())
    return true;
  if (!name)
    return false;
  // A name that is no text in the code page is matched by its stand-in,
  // whose bytes that are no text only wildcards take.
  NameText storage;
  std::string_view text;
  readName(*name, storage, text);
  for (std::size_t k = 0; k < restore.patterns.size(); ++k) {
    if (!restore.patterns[k] || patternSelects(*restore.patterns[k], text)) {
      restore.matched[k] = true;
      named = true;
    }
  }
  return named;
}

Before before(void *context, const char *path) {
  auto &restore = *static_cast<Restore *>(context);
  const std::string_view text(path);
  const std::size_t folderLength = folderPartLength(text);
  if (folderLength == 0)
    return Before::Unknown;
  const Listing &listing = listingOf(restore, text.substr(0, folderLength));
  const auto *item = itemNamed(listing, text.substr(folderLength));
  if (item == nullptr)
    return listing.whole ? Before::Missing : Before::Unknown;
  switch (item->second) {
  case platform::ItemKind::File:
    return Before::File;
  case platform::ItemKind::Folder:
    return Before::Folder;
  case platform::ItemKind::Other:
    break;
  }
  return Before::Unknown; // a link, say: the existence test decides
}

} // namespace

int restoreMissing(std::span<const char *const> names) {
  Restore restore;
  char shown[kShownTextLength];
  for (const char *name : names) {
    NamePattern pattern;
    if (parseNamePattern(name, pattern))
      restore.patterns.emplace_back(std::move(pattern));
    else
      restore.patterns.emplace_back(std::nullopt);
  }
  restore.matched.assign(restore.patterns.size(), false);
  if (!openArchiveView())
    return 0;
  RestoreRun run;
  run.context = &restore;
  run.picks = picks;
  run.before = before;
  setRestoreRun(&run);
  // With a NAME the run may need few folders of many: it lists them as it
  // comes to them.
  if (restore.patterns.empty() ||
      std::ranges::any_of(restore.patterns, [](const auto &pattern) { return !pattern; }))
    listFoldersAhead(restore, ExtractRoot);
  expandAll(ExtractRoot);
  setRestoreRun(nullptr);

  bool allMatched = true;
  for (std::size_t k = 0; k < restore.patterns.size(); ++k) {
    if (!restore.matched[k]) {
      printMessage("No entry matches %s\n", shownText(names[k], shown));
      allMatched = false;
    }
  }
  printMessage("%u restored, %u present", run.restored, run.present);
  if (run.failed > 0)
    printMessage(", %u failed", run.failed);
  printMessage("\n");
  return run.failed == 0 && allMatched ? 1 : 0;
}
