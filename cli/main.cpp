// zarnik: expands a vbq archive into a folder tree (/E) and groups edited
// files back into it (/P).
#include "cli/command_line.h"
#include "operations/operations.h"

#include <cstdio>

int main(int argc, char **argv) {
  const std::span<platform::ProgramArgument> args = platform::programArguments(argc, argv);
  if (args.size() != 4) {
    std::fputs(kUsageText, stdout);
    return -1;
  }
  upperCaseAscii(args[1].text);
  const ToolMode mode = toolMode(args[1].text);
  if (mode == ToolMode::None) {
    std::fputs(kUsageText, stdout);
    return -1;
  }
  // A path argument that the system's text can't express would name another
  // file.
  if (!args[3].exact || !setUpExtractRoot(args[3].text, ExtractRoot)) {
    std::printf("Can't resolve path %s\n", args[3].text);
    return -1;
  }
  if (!args[2].exact || !platform::resolveFullPath(args[2].text, ArchivePath)) {
    std::printf("Can't resolve path %s\n", args[2].text);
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
