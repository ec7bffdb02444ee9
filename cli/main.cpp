// zarnik: expands a vbq archive into a folder tree (/E) and appends every
// present file of the tree back to it (/P).
#include "cli/command_line.h"
#include "operations/operations.h"

#include <cstdio>

namespace {

// The message for a path argument that can't be used, with the reason.
void printUnresolvable(const platform::ProgramArgument &argument) {
  if (!argument.exact)
    platform::setNotInCodePage();
  const auto why = platform::lastSystemError();
  std::printf("Can't resolve path %s: %s\n", argument.text, why.text);
}

} // namespace

int main(int argc, char **argv) {
  platform::setUpProcess();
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
    printUnresolvable(args[3]);
    return -1;
  }
  if (!args[2].exact || !platform::resolveFullPath(args[2].text, ArchivePath)) {
    printUnresolvable(args[2]);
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
