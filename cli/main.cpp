// zarnik: expands a vbq archive into a folder tree (/E) and groups edited
// files back into it (/P).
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
    std::printf("Can't resolve path %s\n", argv[3]);
    return -1;
  }
  if (!platform::resolveFullPath(argv[2], ArchivePath)) {
    std::printf("Can't resolve path %s\n", argv[2]);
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
