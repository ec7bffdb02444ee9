// zarnik: expands a vbq archive into a folder tree (/E) and appends every
// present file of the tree back to it (/P).
#include "cli/command_line.h"
#include "operations/operations.h"

#include <cstdio>

int main(int argc, char **argv) {
  platform::setUpProcess();
  if (argc != 4) {
    std::fputs(kUsageText, stdout);
    return -1;
  }
  upperCaseAscii(argv[1]);
  const ToolMode mode = toolMode(argv[1]);
  if (mode == ToolMode::None) {
    std::fputs(kUsageText, stdout);
    return -1;
  }
  if (!setUpExtractRoot(argv[3], ExtractRoot)) {
    const auto why = platform::lastSystemError();
    std::printf("Can't resolve path %s: %s\n", argv[3], why.text);
    return -1;
  }
  if (!platform::resolveFullPath(argv[2], ArchivePath)) {
    const auto why = platform::lastSystemError();
    std::printf("Can't resolve path %s: %s\n", argv[2], why.text);
    return -1;
  }

  if (mode == ToolMode::Expand) {
    if (!openArchiveView())
      return -1;
    expandAll(ExtractRoot);
    return 0;
  }
  return updateArchive() ? 0 : -1;
}
