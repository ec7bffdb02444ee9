// Starting the real binary in tests, and scratch folders to run it in.
#pragma once

#include <cstdint>
#include <filesystem>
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
  // RLIMIT_FSIZE for the tool's process, with SIGXFSZ ignored, so that writes
  // past it fail as on a full disk.
  std::optional<std::uint64_t> fileSizeLimit;
  // Bytes fed to the tool's standard input (which it must never read).
  std::string input;
  // Variables added to the tool's environment, as NAME=value.
  std::vector<std::string> environment;
  // Runs the tool on this one processor only (its affinity mask).
  std::optional<int> processor;
};

struct RunResult {
  int exitStatus = -1; // 0..255, or -1 when killed by a signal
  int signal = 0;
  std::string output; // standard output, with a Windows tool's CR LF line ends as LF
  std::string rawOutput; // standard output byte for byte
};

// Runs the tool with args in a new session (so it has no controlling
// terminal) and waits for it.
// A host path as the tool shows it in its messages.
std::string shownPath(const std::filesystem::path &path);

// The separator the tool puts between levels.
char toolSeparator();

RunResult runTool(const std::vector<std::string> &args, const RunOptions &options = {});

// The same in two steps, for tests that act on the tool while it runs (stop
// it, start another beside it). finishTool collects the output and waits.
struct StartedTool {
  int pid = -1;
  int output = -1; // read end of the tool's standard output
};
StartedTool startTool(const std::vector<std::string> &args, const RunOptions &options = {});
RunResult finishTool(StartedTool &started);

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

} // namespace testing_support
