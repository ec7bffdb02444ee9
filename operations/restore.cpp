// Restore mode: expand's work for the entries whose files are missing below
// the folder, or those of them that NAMEs pick. A file that is there is left
// alone without a message and without a wait, and the run ends with a count
// of what it restored, found present and could not write. This room owns
// the NAMEs, the listings of folders taken before the run wrote into them
// and the counts; the writing is expand's (expand_steps.h).
#include "operations/expand_steps.h"
#include "operations/name_match.h"

#include <cstdio>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

struct Restore {
  // One for each NAME; none for a NAME without a level (".", "\\"), which
  // picks every entry.
  std::vector<std::optional<NamePattern>> patterns;
  std::vector<bool> matched; // by pattern
  // Every item of the folders looked at, by full path, as its folder's
  // listing gave it when the run first came to that folder.
  std::unordered_map<std::string, platform::ItemKind> items;
  // The folders looked at (with their trailing separator), and whether
  // their listing could be read whole; a folder that is not there holds
  // nothing.
  std::unordered_map<std::string, bool> folders;
};

bool picks(void *context, std::uint32_t, std::optional<std::string_view> name, bool &named) {
  auto &restore = *static_cast<Restore *>(context);
  named = false;
  if (restore.patterns.empty())
    return true;
  if (!name)
    return false;
  for (std::size_t k = 0; k < restore.patterns.size(); ++k) {
    if (!restore.patterns[k] || patternSelects(*restore.patterns[k], *name)) {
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
  const std::string folder(text.substr(0, folderLength));
  auto listed = restore.folders.find(folder);
  if (listed == restore.folders.end()) {
    bool whole =
        platform::listFolderItems(folder.c_str(), [&](const char *name, platform::ItemKind kind) {
          restore.items.emplace(folder + name, kind);
        });
    // A folder that is not there holds nothing; one in the way of a folder,
    // or one that can't be read, says nothing.
    if (!whole && !platform::isDirectory(folder.c_str()))
      whole = platform::probePath(folder.c_str()) == platform::PathKind::Missing;
    listed = restore.folders.emplace(folder, whole).first;
  }
  const auto item = restore.items.find(std::string(text));
  if (item == restore.items.end())
    return listed->second ? Before::Missing : Before::Unknown;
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
  expandAll(ExtractRoot);
  setRestoreRun(nullptr);

  bool allMatched = true;
  for (std::size_t k = 0; k < restore.patterns.size(); ++k) {
    if (!restore.matched[k]) {
      std::printf("No entry matches %s\n", shownText(names[k], shown));
      allMatched = false;
    }
  }
  std::printf("%u restored, %u present", run.restored, run.present);
  if (run.failed > 0)
    std::printf(", %u failed", run.failed);
  std::printf("\n");
  return run.failed == 0 && allMatched ? 1 : 0;
}
