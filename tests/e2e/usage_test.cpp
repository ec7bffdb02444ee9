// The command line: argument count, option, exit status.
#include "tests/e2e/e2e.h"

#include <gtest/gtest.h>

namespace {

// Neither path exists, so a call wrongly taken as valid would get as far as the archive and
// complain about that instead of printing the usage text. The calls cover too few and too many
// arguments, unknown options, and a letter without its slash.
TEST(Usage, WrongCallsGiveTheUsageTextAndMinusOne) {
  ScratchDir scratch;
  const std::string missing = (scratch.path / "missing.vbq").string();
  const std::string folder = (scratch.path / "out").string();
  const std::vector<std::vector<std::string>> calls = {
      {},
      {"/E"},
      {"/E", missing},
      {"/E", missing, folder, "extra"},
      {"/P", missing, folder, "extra", "more"},
      {"/EX", missing, folder},
      {"-e", missing, folder},
      {"/", missing, folder},
      {"", missing, folder},
      {"E", missing, folder},
      // Only list mode may leave out the folder, and none takes more.
      {"/P", missing},
      {"/U", missing},
      {"/C", missing},
      {"/E", missing},
      {"/L"},
      {"/L", missing, folder, "extra"},
      {"/U", missing, folder, "extra"},
      {"/X", missing},
  };
  for (const auto &args : calls) {
    const auto result = runTool(args);
    std::string shown;
    // The quotes keep an empty argument visible in a failure message, as ''.
    for (const auto &arg : args)
      shown += "'" + arg + "' ";
    EXPECT_EQ(result.exitStatus, 255) << shown;
    EXPECT_EQ(result.output, kUsage) << shown;
  }
  // The output folder was not created either.
  EXPECT_EQ(listTree(scratch.path), std::vector<std::string>{});
}

TEST(Usage, EitherCaseOfTheOptionSelectsTheMode) {
  ScratchDir scratch;
  const auto archive = scratch.path / "a.vbq";
  writeFile(archive, buildArchive({{.name = "x.txt", .data = "x"}}));
  // Each spelling gets a folder of its own, since a second run into the same one would find x.txt
  // already there.
  for (const char *option : {"/E", "/e"}) {
    // Not "outE" and "oute": on Windows those name one folder.
    const auto folder =
        scratch.path / (std::string("out-") + (option[1] == 'E' ? "upper" : "lower"));
    const auto result = runTool({option, archive.string(), folder.string()});
    EXPECT_EQ(result.exitStatus, 0) << option;
    EXPECT_EQ(readFile(folder / "x.txt"), "x") << option;
  }
  for (const char *option : {"/P", "/p"}) {
    // Group mode reads the folder that "/E" filled above, so this loop must come second. x.txt
    // still holds the archive's one byte, yet each run appends it, which update mode would not do.
    // The size is read anew each time because the first run has already added 1.
    const auto before = readBytes(archive).size();
    const auto result = runTool({option, archive.string(), (scratch.path / "out-upper").string()});
    EXPECT_EQ(result.exitStatus, 0) << option;
    EXPECT_EQ(readBytes(archive).size(), before + 1) << option;
  }
}

// A folder in the archive's place fails just as a missing archive does. The output folder must not
// appear, so the archive has to be opened before any folder is made.
TEST(Usage, ArchiveThatCantBeOpenedGivesMinusOne) {
  ScratchDir scratch;
  const auto folder = scratch.path / "out";
  std::filesystem::create_directory(scratch.path / "adir");
  for (const auto &archive : {scratch.path / "missing.vbq", scratch.path / "adir"}) {
    auto result = runTool({"/E", archive.string(), folder.string()});
    EXPECT_EQ(result.exitStatus, 255);
    EXPECT_EQ(result.output, "Can't open dir file " + shownPath(archive) + "\n");
    result = runTool({"/P", archive.string(), folder.string()});
    EXPECT_EQ(result.exitStatus, 255);
    EXPECT_EQ(result.output, "Can't update data file " + shownPath(archive) + "\n");
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(Usage, PathsAreResolvedAgainstTheCurrentDirectory) {
  ScratchDir scratch;
  writeFile(scratch.path / "w" / "a.vbq", buildArchive({{.name = "f.txt", .data = "f"}}));
  std::filesystem::create_directories(scratch.path / "w" / "sub");
  // Each run also gives the archive by a path with "." and ".." in it, which comes down to
  // w/a.vbq.
  const auto run = [&](const std::string &folder) {
    return runTool({"/e", "./sub/../a.vbq", folder}, {.workingDirectory = scratch.path / "w"});
  };
  // An empty folder argument is the current directory.
  auto result = run("");
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output, shownPath(scratch.path / "w" / "f.txt") + "\n");
  // A relative folder with a trailing separator gets no second one.
  result = run("sub/x/../out/");
  // sub/x is never created, so the ".." after it can't depend on that folder being there.
  EXPECT_EQ(result.output, shownPath(scratch.path / "w" / "sub" / "out" / "f.txt") + "\n");
  EXPECT_EQ(readFile(scratch.path / "w" / "sub" / "out" / "f.txt"), "f");
  // ".." is resolved by the text, not through a symbolic link: link/.. is
  // the current directory, not the folder above the link's target.
  std::filesystem::create_directories(scratch.path / "w" / "sub" / "deep");
  // The link leads to w/sub/deep. Followed through it, link/../out would be w/sub/out, which the
  // run before has filled; taken as text it is w/out.
  std::filesystem::create_directory_symlink("sub/deep", scratch.path / "w" / "link");
  result = run("link/../out");
  EXPECT_EQ(result.output, shownPath(scratch.path / "w" / "out" / "f.txt") + "\n");
  EXPECT_FALSE(std::filesystem::exists(scratch.path / "w" / "sub" / "out" / "out"));
  // Only the resolved path must fit, however long the argument.
  std::string longButShort;
  // 60 times 5 characters and "long" make 304, more than the 301 of the folder refused in the next
  // test, but the path that remains ends in just w/long.
  for (int i = 0; i < 60; ++i)
    longButShort += "x/../";
  result = run(longButShort + "long");
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output, shownPath(scratch.path / "w" / "long" / "f.txt") + "\n");
}

// Nothing in these paths can be shortened: a slash and 300 letters stay 301 characters. The folder
// is tried with a good archive and the archive with a good folder, so each message can only come
// from the long argument, which it repeats in full.
TEST(Usage, APathArgumentThatDoesNotFitIsRefused) {
  ScratchDir scratch;
  const auto archive = scratch.path / "a.vbq";
  writeFile(archive, buildArchive({{.name = "f", .data = "f"}}));
  const std::string longFolder = "/" + std::string(300, 'd');
  auto result = runTool({"/E", archive.string(), longFolder});
  EXPECT_EQ(result.exitStatus, 255);
  EXPECT_EQ(result.output, "Can't resolve path " + longFolder + ": " + pathTooLong() + "\n");
  const std::string longArchive = "/" + std::string(300, 'a');
  result = runTool({"/P", longArchive, scratch.path.string()});
  EXPECT_EQ(result.exitStatus, 255);
  EXPECT_EQ(result.output, "Can't resolve path " + longArchive + ": " + pathTooLong() + "\n");
}

} // namespace
