// zarnik: expands a vbq archive into a folder tree (/E), groups edited files
// back into it (/P, /U), lists and checks it (/L) and compacts it (/C).
#include "cli/command_line.h"
#include "operations/operations.h"

#include <cstdio>

namespace {

// What the argument behind the archive is.
enum class LastArgument { Folder, OptionalFolder, File };

int expand() {
  if (!openArchiveView())
    return -1;
  expandAll(ExtractRoot);
  return 0;
}
int group() { return updateArchive() ? 0 : -1; }
int update() { return updateChanged() ? 0 : -1; }
int list() { return listArchive(ExtractRoot[0] != '\0') ? 0 : -1; }
int compact() { return compactArchive() ? 0 : -1; }

struct Mode {
  ToolMode mode;
  LastArgument last;
  int (*run)();
};

constexpr Mode kModes[] = {
    {ToolMode::Expand, LastArgument::Folder, expand},
    {ToolMode::Group, LastArgument::Folder, group},
    {ToolMode::Update, LastArgument::Folder, update},
    {ToolMode::List, LastArgument::OptionalFolder, list},
    {ToolMode::Compact, LastArgument::File, compact},
};

} // namespace

int main(int argc, char **argv) {
  const Mode *mode = nullptr;
  if (argc == 3 || argc == 4) {
    upperCaseAscii(argv[1]);
    for (const Mode &candidate : kModes)
      if (candidate.mode == toolMode(argv[1]))
        mode = &candidate;
  }
  // Only list mode may leave out the folder.
  if (mode == nullptr || (argc == 3 && mode->last != LastArgument::OptionalFolder)) {
    std::fputs(kUsageText, stdout);
    return -1;
  }
  if (argc == 4) {
    const bool resolved = mode->last == LastArgument::File
                              ? platform::resolveFullPath(argv[3], OutputPath)
                              : setUpExtractRoot(argv[3], ExtractRoot);
    if (!resolved) {
      std::printf("Can't resolve path %s\n", argv[3]);
      return -1;
    }
  }
  if (!platform::resolveFullPath(argv[2], ArchivePath)) {
    std::printf("Can't resolve path %s\n", argv[2]);
    return -1;
  }
  return mode->run();
}
