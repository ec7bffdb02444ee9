// zarnik: expands a vbq archive into a folder tree (/E), groups edited files
// back into it (/P, /U), lists and checks it (/L), compacts it (/C), puts
// back the files a tree lacks (/R) and prints one entry (/G).
#include "cli/command_line.h"
#include "operations/modes.h"
#include "operations/name_text.h"
#include "operations/output.h"

#include <cstdio>
#include <span>
#include <vector>

namespace {

// What the argument behind the archive is. A Name is an entry's name, no
// path: the mode reads it as it stands. Restore mode takes NAMEs behind its
// folder.
enum class LastArgument { Folder, OptionalFolder, File, FolderAndNames, Name };

// The program's arguments, for a mode that reads some of them itself.
std::span<platform::ProgramArgument> Arguments;

// The message for a path argument that can't be used, with the reason.
void printUnresolvable(const platform::ProgramArgument &argument) {
  if (!argument.exact)
    platform::setNotInCodePage();
  const auto why = platform::lastSystemError();
  printMessage("Can't resolve path %s: %s\n", argument.text, why.text);
}

// A name that is no text in the code page the user gave is a file the run
// could not write or take in: expand, group and update then fail.
int expand() {
  if (!openArchiveView())
    return -1;
  return expandAll(ExtractRoot) && everyNameWasText() ? 0 : -1;
}
int group() { return updateArchive() && everyNameWasText() ? 0 : -1; }
int update() { return updateChanged() && everyNameWasText() ? 0 : -1; }
// As diff and cmp do: 1 when an update would append something.
int list() {
  const ListResult result = listArchive(ExtractRoot[0] != '\0');
  return result == ListResult::Sound ? 0 : result == ListResult::Changed ? 1 : -1;
}
int compact() { return compactArchive() ? 0 : -1; }
int get() { return getEntry(Arguments[3]) ? 0 : -1; }

// Restore mode's NAMEs, behind its folder. One that the system's text can't
// express would pick other entries.
int restore() {
  std::vector<const char *> names;
  for (const platform::ProgramArgument &name : Arguments.subspan(4)) {
    if (!name.exact) {
      printUnresolvable(name);
      return -1;
    }
    names.push_back(name.text);
  }
  return restoreMissing(names) ? 0 : -1;
}

// The code page the archive's names are read in, behind the option's colon:
// from here on the names, the paths and the messages are the system's text
// (UTF-8). False after the message for one the tool can't read names in.
bool setUpCodePage(const char *text) {
  const std::uint32_t codePage = codePageNumber(text);
  if (codePage == 0) {
    printMessage("Can't read names in code page %s\n", text);
    return false;
  }
  setNameCodePage(codePage);
  platform::useUtf8Text();
  return true;
}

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
    {ToolMode::Restore, LastArgument::FolderAndNames, restore},
    {ToolMode::Get, LastArgument::Name, get},
};

} // namespace

int main(int argc, char **argv) {
  if (!platform::setUpProcess())
    return -1;
  std::span<platform::ProgramArgument> args = platform::programArguments(argc, argv);
  Arguments = args;
  const Mode *mode = nullptr;
  const char *codePage = nullptr;
  if (args.size() >= 3) {
    codePage = splitCodePage(args[1].text);
    upperCaseAscii(args[1].text);
    for (const Mode &candidate : kModes)
      if (candidate.mode == toolMode(args[1].text))
        mode = &candidate;
  }
  // Only list mode may leave out the folder, and only restore mode takes
  // more than it.
  if (mode == nullptr || (args.size() == 3 && mode->last != LastArgument::OptionalFolder) ||
      (args.size() > 4 && mode->last != LastArgument::FolderAndNames)) {
    printOut("%s", kUsageText);
    return finishOutput(-1);
  }
  // Get mode's standard output carries the entry's bytes alone, list mode's
  // its lines and totals.
  if (mode->mode == ToolMode::Get || mode->mode == ToolMode::List)
    setMessageStream(Stream::Errors);
  if (codePage != nullptr) {
    if (!setUpCodePage(codePage))
      return finishOutput(-1);
    // The arguments again, in the text the layer now takes.
    args = platform::programArguments(argc, argv);
    Arguments = args;
  }
  // A path argument that the system's text can't express would name another
  // file.
  if (args.size() >= 4 && mode->last != LastArgument::Name) {
    const bool resolved = args[3].exact && (mode->last == LastArgument::File
                                                ? resolvePathArgument(args[3].text, OutputPath)
                                                : setUpExtractRoot(args[3].text, ExtractRoot));
    if (!resolved) {
      printUnresolvable(args[3]);
      return finishOutput(-1);
    }
  }
  if (!args[2].exact || !resolvePathArgument(args[2].text, ArchivePath)) {
    printUnresolvable(args[2]);
    return finishOutput(-1);
  }
  return finishOutput(mode->run());
}
