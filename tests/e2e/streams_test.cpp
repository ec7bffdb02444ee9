// What the run's surroundings do to it: standard streams closed as it starts
// (a cron line, a launcher that closes descriptors) and standard output that
// can't be written. The work must be what a normal run does, byte for byte;
// only the exit status and standard error may tell the difference.
#include "tests/e2e/e2e.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A scratch folder set up for one mode: its archive, its tree, and the
// arguments that run the mode over them.
struct ModeCase {
  const char *mode;
  void (*prepare)(const fs::path &root);
  std::vector<std::string> (*arguments)(const fs::path &root);
};

std::vector<TestEntry> entries() {
  return {{.name = "a.txt", .data = "alpha"},
          {.name = "sub\\b.txt", .data = "bravo"},
          {.name = "sub\\deep\\c.bin", .data = std::string(3000, 'c')}};
}

void archiveOnly(const fs::path &root) { writeFile(root / "a.vbq", buildArchive(entries())); }

// The tree of an expand, with one file edited and one deleted.
void archiveAndTree(const fs::path &root) {
  archiveOnly(root);
  writeFile(root / "tree" / "a.txt", "ALPHA, edited");
  writeFile(root / "tree" / "sub" / "b.txt", "bravo");
  fs::create_directories(root / "tree" / "sub" / "deep");
}

// An archive with bytes no entry points at, for compact.
void archiveWithDeadBytes(const fs::path &root) {
  auto image = buildArchive(entries());
  image.insert(image.end(), 5000, 0xEE);
  writeFile(root / "a.vbq", image);
}

std::string in(const fs::path &root, const char *name) { return (root / name).string(); }

const ModeCase kModes[] = {
    {"/E", archiveOnly,
     [](const fs::path &r) -> std::vector<std::string> {
       return {"/E", in(r, "a.vbq"), in(r, "out")};
     }},
    {"/P", archiveAndTree,
     [](const fs::path &r) -> std::vector<std::string> {
       return {"/P", in(r, "a.vbq"), in(r, "tree")};
     }},
    {"/U", archiveAndTree,
     [](const fs::path &r) -> std::vector<std::string> {
       return {"/U", in(r, "a.vbq"), in(r, "tree")};
     }},
    {"/L", archiveAndTree,
     [](const fs::path &r) -> std::vector<std::string> {
       return {"/L", in(r, "a.vbq"), in(r, "tree")};
     }},
    {"/C", archiveWithDeadBytes,
     [](const fs::path &r) -> std::vector<std::string> {
       return {"/C", in(r, "a.vbq"), in(r, "a.vbq")};
     }},
    {"/R", archiveAndTree,
     [](const fs::path &r) -> std::vector<std::string> {
       return {"/R", in(r, "a.vbq"), in(r, "tree")};
     }},
    {"/G", archiveOnly,
     [](const fs::path &r) -> std::vector<std::string> {
       return {"/G", in(r, "a.vbq"), "sub/deep/c.bin"};
     }},
};

struct Surroundings {
  const char *what;
  testing_support::RunOptions options;
  bool outputLost; // nothing the run writes to standard output arrives
};

// What a run of the mode leaves in a fresh scratch folder.
struct Outcome {
  int exitStatus;
  std::map<std::string, std::string> files;
  std::string errors;
};

// The Windows build's helper that starts a program with standard handles
// missing, beside zarnik.exe; empty where there is none.
fs::path handleLauncher() {
  const fs::path launcher =
      fs::path(testing_support::toolCommand().tool).parent_path() / "launch_without_handles.exe";
  return fs::exists(launcher) ? launcher : fs::path();
}

// Runs the tool with options.closedStreams closed: for the Linux tool as a
// shell closes them; for the Windows tool through handleLauncher, which
// starts it with those handles missing (closing the descriptors of Wine's
// loader would test Wine, not the tool).
testing_support::RunResult runSurrounded(const std::vector<std::string> &args,
                                         testing_support::RunOptions options) {
  const auto &command = testing_support::toolCommand();
  if (!command.windowsPaths || options.closedStreams.empty())
    return runTool(args, options);
  std::vector<std::string> words = command.launcher;
  words.push_back(handleLauncher().string());
  for (const int stream : options.closedStreams)
    words.push_back(stream == 0 ? "input" : stream == 1 ? "output" : "error");
  words.push_back("--");
  words.push_back(command.tool);
  words.insert(words.end(), args.begin(), args.end());
  options.closedStreams.clear();
  return testing_support::runCommand(words, options);
}

Outcome runIn(const ModeCase &mode, testing_support::RunOptions options) {
  ScratchDir scratch;
  mode.prepare(scratch.path);
  const fs::path errors = scratch.path / "stderr";
  if (!options.errorFile)
    options.errorFile = errors;
  const auto result = runSurrounded(mode.arguments(scratch.path), options);
  return {result.exitStatus, testing_support::treeContents(scratch.path, errors),
          fs::exists(errors) ? testing_support::linesOf(readFile(errors)) : ""};
}

} // namespace

// Every mode, with each standard stream closed as it starts and with its
// standard output on a full disk, does what a normal run does to the archive
// and the tree. A closed standard output used to be taken by the first file
// the run opened (the archive), which then got the printed paths; now the
// run's output fails instead, is said once on standard error, and the run
// ends with -1, so that no caller takes a run whose output was lost for one
// that delivered it.
TEST(Streams, EveryModeDoesItsWorkWhateverItsStandardStreamsAre) {
  const bool windows = testing_support::toolCommand().windowsPaths;
  const Surroundings kSurroundings[] = {
      {"standard input closed", {.closedStreams = {0}}, false},
      {"standard output closed", {.closedStreams = {1}}, true},
      {"standard error closed", {.closedStreams = {2}}, false},
      {"all three closed", {.closedStreams = {0, 1, 2}}, true},
      {"standard output on a full disk", {.outputFile = "/dev/full"}, true},
  };
  for (const ModeCase &mode : kModes) {
    SCOPED_TRACE(mode.mode);
    const Outcome normal = runIn(mode, {});
    ASSERT_EQ(normal.errors, "");
    ASSERT_NE(normal.exitStatus, 255);
    for (const Surroundings &surroundings : kSurroundings) {
      SCOPED_TRACE(surroundings.what);
      if (windows && !surroundings.options.closedStreams.empty() && handleLauncher().empty())
        continue;
      const Outcome surrounded = runIn(mode, surroundings.options);
      EXPECT_EQ(surrounded.files, normal.files);
      EXPECT_EQ(surrounded.exitStatus, surroundings.outputLost ? 255 : normal.exitStatus);
      const bool errorsSeen = std::find(surroundings.options.closedStreams.begin(),
                                        surroundings.options.closedStreams.end(),
                                        2) == surroundings.options.closedStreams.end();
      if (!surroundings.outputLost || !errorsSeen) {
        EXPECT_EQ(surrounded.errors, "");
        continue;
      }
      // Said once, however many lines were lost.
      const std::string said = "Can't write to standard output: ";
      EXPECT_EQ(surrounded.errors.rfind(said, 0), 0u) << surrounded.errors;
      EXPECT_EQ(std::count(surrounded.errors.begin(), surrounded.errors.end(), '\n'), 1)
          << surrounded.errors;
    }
  }
}

// Output that fills the disk part way through, thousands of lines in: the
// failure is seen where the buffered lines go out, not only at the end.
TEST(Streams, AFullDiskForStandardOutputFailsListAndRestoreWithMinusOne) {
  ScratchDir scratch;
  std::vector<TestEntry> many;
  for (int i = 0; i < 3000; ++i)
    many.push_back({.name = "f" + std::to_string(i), .data = "x"});
  writeFile(scratch.path / "a.vbq", buildArchive(many));
  const fs::path errors = scratch.path / "stderr";
  // List's 1 ("update would append something") gives way to -1 as well.
  for (const auto &args : std::vector<std::vector<std::string>>{
           {"/L", (scratch.path / "a.vbq").string()},
           {"/L", (scratch.path / "a.vbq").string(), scratch.path.string()},
           {"/R", (scratch.path / "a.vbq").string(), (scratch.path / "tree").string()}}) {
    SCOPED_TRACE(args.size() == 3 ? args[0] : args[0] + " FOLDER");
    const auto result = runTool(args, {.errorFile = errors, .outputFile = "/dev/full"});
    EXPECT_EQ(result.exitStatus, 255);
    EXPECT_EQ(
        testing_support::linesOf(readFile(errors)).rfind("Can't write to standard output: ", 0),
        0u);
  }
  // Restore's work is whole all the same.
  EXPECT_EQ(testing_support::listTree(scratch.path / "tree").size(), 3000u);
}

// A reader that goes away ends the run by SIGPIPE, as it ends cat; a run
// started with SIGPIPE ignored gets a failed write instead, says so and ends
// with -1, its work whole.
TEST(Streams, AReaderThatGoesAwayEndsTheRunBySigpipeOrAFailedWrite) {
  if (testing_support::toolCommand().windowsPaths)
    GTEST_SKIP() << "signals and descriptors of the Linux tool";
  ScratchDir scratch;
  std::vector<TestEntry> many;
  for (int i = 0; i < 4000; ++i)
    many.push_back({.name = "some\\folder\\file" + std::to_string(i), .data = "x"});
  writeFile(scratch.path / "a.vbq", buildArchive(many));
  const fs::path errors = scratch.path / "stderr";
  const std::string command = "'" + testing_support::toolCommand().tool + "' /E '" +
                              (scratch.path / "a.vbq").string() + "' '" +
                              (scratch.path / "out").string() + "' 2>'" + errors.string() +
                              "' | head -c 10 >/dev/null";
  // The shell's pipeline status is the tool's, by pipefail.
  auto result =
      testing_support::runCommand({"bash", "-o", "pipefail", "-c", command + "; exit $?"});
  EXPECT_EQ(result.exitStatus, 128 + SIGPIPE);

  EXPECT_EQ(readFile(errors), "");
  fs::remove_all(scratch.path / "out");
  result =
      testing_support::runCommand({"bash", "-o", "pipefail", "-c", "trap '' PIPE; " + command});
  EXPECT_EQ(result.exitStatus, 255);
  EXPECT_EQ(readFile(errors), "Can't write to standard output: Broken pipe\n");
  EXPECT_EQ(testing_support::listTree(scratch.path / "out" / "some" / "folder").size(), 4000u);
}
