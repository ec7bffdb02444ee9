// Expand writes entries on several threads when the process may use several
// processors, and on one thread when it may use one. Both must give the same
// lines in the same order and the same tree, whatever the archive holds.
#include "tests/e2e/archive_check.h"
#include "tests/e2e/e2e.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using archive_check::nativePath;
using archive_check::pattern;

// Thousands of tiny entries in a few hundred folders, a few large ones, and
// among them every case where the order of the work shows: names listed
// twice (close together and far apart), a file that a later entry needs as
// a folder (right behind it, while it may still be being written, and far
// behind it), entries whose sizes differ, and entries that are skipped with a
// message.
std::vector<TestEntry> stressEntries() {
  std::vector<TestEntry> entries;
  for (unsigned i = 0; i < 3000; ++i) {
    const std::string folder = "d" + std::to_string(i % 41) + "\\s" + std::to_string(i % 7);
    TestEntry entry{.name = folder + "\\f" + std::to_string(i), .data = pattern(i % 300, i)};
    if (i % 750 == 5)
      entry.data = pattern((3u << 20) + i, i); // a few MiB
    if (i % 89 == 0)
      entry.secondSize = static_cast<std::uint32_t>(entry.data.size() + 1);
    entries.push_back(entry);
    if (i % 97 == 3)
      entries.push_back({.name = entries[entries.size() - 2].name, .data = "twice, close by"});
    if (i % 401 == 7)
      entries.push_back({.name = entries[entries.size() / 3].name, .data = "twice, far apart"});
    if (i % 211 == 11) {
      // The file just written is a folder for the next entry: it is blocked.
      entries.push_back({.name = entry.name + "\\inside", .data = "blocked"});
      // A new file that later entries use as a folder.
      entries.push_back({.name = "blk" + std::to_string(i), .data = "a file"});
    }
    if (i % 211 == 150)
      entries.push_back({.name = "blk" + std::to_string(i - 139) + "\\x", .data = "blocked"});
    if (i % 307 == 17)
      entries.push_back({.name = "..\\escape" + std::to_string(i), .data = "unsafe"});
    if (i % 503 == 19)
      entries.push_back(
          {.name = "past" + std::to_string(i), .data = "x", .dataOffset = 0xFFFFFF00u});
  }
  return entries;
}

// What the tree holds before each run: files in the way in folders that
// exist already and in one that the run makes, an empty folder that exists
// already (with a name listed twice in it), a folder where a file goes, and
// a file where a folder goes.
void prepareTree(const fs::path &out) {
  fs::remove_all(out);
  fs::create_directories(out);
  writeFile(nativePath(out, "d10\\s3\\f10"), "there before");
  writeFile(nativePath(out, "d24\\s2\\f1500"), "there before");
  writeFile(nativePath(out, "d40\\s6\\old"), "makes d40\\s6 a folder that was there");
  fs::create_directories(nativePath(out, "d32\\s5\\f2000"));
  fs::create_directories(nativePath(out, "d7\\s0"));
  writeFile(nativePath(out, "d13"), "a file where a folder goes");
}

TEST(Threads, ExpandGivesTheLinesAndTreeOfARunOnOneProcessor) {
  unsigned processors = 0;
  const int one = testing_support::firstUsableProcessor(processors);
  if (one < 0 || processors < 2)
    GTEST_SKIP() << "needs a process that may use several processors";

  ScratchDir scratch;
  const fs::path archive = scratch.path / "a.vbq";
  const auto entries = stressEntries();
  writeFile(archive, buildArchive(entries));
  const fs::path out = scratch.path / "out";

  struct Variant {
    std::string name;
    std::vector<std::string> environment;
  };
  std::vector<Variant> variants = {{"nameless files", {}}};
  if (testing_support::faultShimUsable())
    variants.push_back(
        {"temporary names", testing_support::faultEnvironment({.disable = {"tmpfile"}})});
  const bool wine = !testing_support::toolCommand().launcher.empty();
  const int repeats = wine ? 3 : 8;

  // Restore writes through the same threads, without the messages and key
  // waits of files that are there.
  for (const std::string mode : {"/E", "/R"}) {
    for (const Variant &variant : variants) {
      SCOPED_TRACE(mode + " " + variant.name);
      prepareTree(out);
      const auto serial = runTool({mode, archive.string(), out.string()},
                                  {.environment = variant.environment, .processor = one});
      const int status = mode == "/E" ? 0 : 255; // restore: folders in the way fail
      ASSERT_EQ(serial.exitStatus, status);
      const auto serialTree = testing_support::treeContents(out);
      // The run exercises what it should: every kind of line is there.
      for (const std::string line :
           {"Can't create file", "Different sizes", "Unsafe path", "lies past the end",
            mode == "/E" ? "alredy exists" : "present"})
        EXPECT_NE(serial.output.find(line), std::string::npos) << line;

      for (int run = 0; run < (mode == "/E" ? repeats : 3); ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        prepareTree(out);
        const auto threaded =
            runTool({mode, archive.string(), out.string()}, {.environment = variant.environment});
        ASSERT_EQ(threaded.exitStatus, status);
        ASSERT_EQ(threaded.output, serial.output);
        ASSERT_EQ(testing_support::treeContents(out), serialTree);
      }
    }
  }
}

// Names that reach one file however they are spelled: a "." level, an
// empty level, a leading ".\". The first entry of each pair keeps the file,
// and the second gets the message, in the serial run's order, on every run.
TEST(Threads, NamesThatReachOneFileKeepTheFirstEntrysBytes) {
  unsigned processors = 0;
  const int one = testing_support::firstUsableProcessor(processors);
  if (one < 0 || processors < 2)
    GTEST_SKIP() << "needs a process that may use several processors";
  const bool wine = !testing_support::toolCommand().launcher.empty();

  struct Alias {
    const char *what;
    std::string (*second)(const std::string &folder);
  };
  const Alias aliases[] = {
      {"a dot level", [](const std::string &folder) { return folder + "\\.\\b"; }},
      {"an empty level", [](const std::string &folder) { return folder + "\\\\b"; }},
      {"a leading dot", [](const std::string &folder) { return ".\\" + folder + "\\b"; }},
  };
  ScratchDir scratch;
  for (const Alias &alias : aliases) {
    SCOPED_TRACE(alias.what);
    std::vector<TestEntry> entries;
    for (unsigned k = 0; k < 40; ++k) {
      const std::string folder = "d" + std::to_string(k);
      entries.push_back({.name = folder + "\\b", .data = "first " + std::to_string(k)});
      entries.push_back({.name = alias.second(folder), .data = "second " + std::to_string(k)});
    }
    const fs::path archive = scratch.path / "al.vbq";
    writeFile(archive, buildArchive(entries));
    const fs::path out = scratch.path / "out";
    fs::remove_all(out);
    const auto serial = runTool({"/E", archive.string(), out.string()}, {.processor = one});
    ASSERT_EQ(serial.exitStatus, 0);
    for (unsigned k = 0; k < 40; ++k)
      ASSERT_EQ(readFile(nativePath(out, "d" + std::to_string(k) + "\\b")),
                "first " + std::to_string(k));
    const auto serialTree = testing_support::treeContents(out);
    for (int run = 0; run < (wine ? 2 : 6); ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      fs::remove_all(out);
      const auto threaded = runTool({"/E", archive.string(), out.string()});
      ASSERT_EQ(threaded.exitStatus, 0);
      ASSERT_EQ(threaded.output, serial.output);
      ASSERT_EQ(testing_support::treeContents(out), serialTree);
    }
  }
}

} // namespace

// A long entry is written in parts side by side: every byte lands in its
// place, and a part that fails leaves no file.
TEST(Threads, ALongEntryWrittenInPartsIsWholeOrAbsent) {
  ScratchDir scratch;
  const fs::path archive = scratch.path / "a.vbq";
  // Past the size from which entries are split, and not a whole number of
  // pieces, so the last part is short.
  const std::string big = pattern((64u << 20) + 12'345, 7);
  writeFile(archive, buildArchive({{.name = "big", .data = big}, {.name = "small", .data = "s"}}));

  const fs::path out = scratch.path / "out";
  const auto whole = runTool({"/E", archive.string(), out.string()});
  EXPECT_EQ(whole.exitStatus, 0);
  EXPECT_EQ(whole.output, shownPath(out / "big") + "\n" + shownPath(out / "small") + "\n");
  EXPECT_TRUE(readFile(out / "big") == big) << "bytes out of place";

  if (!testing_support::toolCommand().launcher.empty())
    return; // the file size limit below is a Linux one
  // Only the last part passes the limit: the other threads' parts were
  // written, and still nothing is left under the name.
  const fs::path limited = scratch.path / "limited";
  const auto cut =
      runTool({"/E", archive.string(), limited.string()}, {.fileSizeLimit = big.size() - 1});
  EXPECT_EQ(cut.exitStatus, 0);
  EXPECT_EQ(cut.output, "Can't write file " + shownPath(limited / "big") + ": " + fileTooLarge() +
                            "\n" + shownPath(limited / "small") + "\n");
  EXPECT_EQ(listTree(limited), std::vector<std::string>{"small"});
}
