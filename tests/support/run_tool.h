// Starting the real binary in tests, and scratch folders to run it in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// How to start the tool: the binary, and a launcher in front of it where one
// is needed (an emulator, say). Set from the test binary's command line.
struct ToolCommand {
  std::vector<std::string> launcher;
  std::string tool;
  // The tool runs as a Windows program: paths are shown as drive paths with
  // backslashes (Z:\\tmp\\... for /tmp/...).
  bool windowsPaths = false;
};
ToolCommand &toolCommand();

struct RunOptions {
  std::optional<std::filesystem::path> workingDirectory;
  // RLIMIT_FSIZE for the tool's process, as `ulimit -f` sets it in a shell
  // (SIGXFSZ keeps its default disposition, which ends a process). For the
  // Windows tool under Wine it stands in for a full disk, with SIGXFSZ
  // ignored: Windows has no such limit and never sends that signal.
  std::optional<std::uint64_t> fileSizeLimit;
  // Bytes fed to the tool's standard input (which it must never read).
  std::string input;
  // Variables added to the tool's environment, as NAME=value.
  std::vector<std::string> environment;
  // Run as root, the tool loses root's right to read, write and search every
  // file (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH), so that permission bits
  // stop it as they stop any user. Without effect for other users.
  bool withoutRootFileRights = false;
  // Runs the tool on this one processor only (its affinity mask).
  std::optional<int> processor;
  // RLIMIT_NOFILE for the tool's process, soft and hard, as `ulimit -n` sets
  // it in a shell; the tool then starts with its standard streams alone
  // open, as a shell starts it.
  std::optional<unsigned> openFileLimit;
  // Standard error goes to this file (made or emptied first) instead of the
  // test's own standard error.
  std::optional<std::filesystem::path> errorFile;
  // Standard output goes to this file (opened for writing, made or emptied
  // first; /dev/full for a full disk) instead of the pipe the result reads.
  std::optional<std::filesystem::path> outputFile;
  // Standard descriptors (0, 1, 2) closed in the tool's process as it
  // starts, as `>&-` closes them in a shell.
  std::vector<int> closedStreams;
};

// True if permission bits stop the tool from reading a file: the tests do not
// run as root, or root's file rights can be taken from the tool (see
// withoutRootFileRights). A Windows tool under Wine has its files opened by
// the Wine server, with the server's rights, so as root this is false there.
bool permissionsCanStopTheTool();

struct RunResult {
  int exitStatus = -1; // 0..255, or -1 when killed by a signal
  int signal = 0;
  std::string output;    // standard output, with a Windows tool's CR LF line ends as LF
  std::string rawOutput; // standard output byte for byte
};

// A host path as the tool shows it in its messages.
std::string shownPath(const std::filesystem::path &path);

// text with a Windows tool's CR LF line ends as LF (what a Windows program
// writes in text mode, to standard error too); unchanged for the Linux tool.
std::string linesOf(std::string text);

// The separator the tool puts between levels.
char toolSeparator();

// Runs the tool with args in a new session (so it has no controlling
// terminal) and waits for it. The tool starts as a shell starts a command:
// every signal at its default disposition, none blocked.
RunResult runTool(const std::vector<std::string> &args, const RunOptions &options = {});

// Sets every signal of the calling process to its default disposition and
// unblocks all of them; for a child between fork and exec.
void restoreDefaultSignals();

// The same in two steps, for tests that act on the tool while it runs (stop
// it, start another beside it). finishTool collects the output and waits.
struct StartedTool {
  int pid = -1;
  int output = -1; // read end of the tool's standard output
};
StartedTool startTool(const std::vector<std::string> &args, const RunOptions &options = {});
RunResult finishTool(StartedTool &started);

// True if the started tool ends within the time; it is left for finishTool
// to collect either way.
bool endsWithin(const StartedTool &tool, int milliseconds);

// True if path exists, or comes to exist within the time.
bool appearsWithin(const std::filesystem::path &path, int milliseconds);

// Runs words[0] (found on PATH) with the rest of words as its arguments, the
// same way as runTool runs the tool.
RunResult runCommand(const std::vector<std::string> &words, const RunOptions &options = {});

// A fresh folder below the system's temporary folder, removed with everything
// in it when the object goes away.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
};

void writeFile(const std::filesystem::path &path, const std::string &bytes);
void writeFile(const std::filesystem::path &path, const std::vector<std::uint8_t> &bytes);
std::string readFile(const std::filesystem::path &path);
std::vector<std::uint8_t> readBytes(const std::filesystem::path &path);

// Every file and folder below root, as sorted relative paths; folders end in
// '/'.
std::vector<std::string> listTree(const std::filesystem::path &root);

// Every file and folder below root, except `except` and what is below it, by
// relative path: a file's bytes, or "<folder>" ("<other>" for anything else).
std::map<std::string, std::string> treeContents(const std::filesystem::path &root,
                                                const std::filesystem::path &except = {});

// The first processor this process may run on, and how many it may use
// (count); -1 if the system can't tell.
int firstUsableProcessor(unsigned &count);

} // namespace testing_support
