// Expanding onto real file systems other than the one the tests run on.
#include "tests/e2e/e2e.h"

#include "tests/e2e/archive_check.h"
#include "tests/e2e/small_disk.h"

#include <fstream>
#include <gtest/gtest.h>

#include <sstream>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using testing_support::runCommand;

// A FAT image mounted through FUSE (fusefat) for as long as the object lives.
// The kernel may have no FAT driver of its own (a container's often has not);
// FUSE needs only /dev/fuse. FAT has no hard links, no nameless files, and
// through FUSE no rename that refuses to replace.
struct FatMount {
  fs::path image;
  fs::path point;
  bool mounted = false;
  std::string problem;

  explicit FatMount(const fs::path &folder) : image(folder / "fat.img"), point(folder / "fat") {
    for (const char *program : {"mkfs.vfat", "fusefat", "fusermount"}) {
      if (runCommand({"sh", "-c", std::string("command -v ") + program}).exitStatus != 0) {
        problem = std::string(program) + " is not installed (packages dosfstools, fusefat)";
        return;
      }
    }
    fs::create_directories(point);
    { std::ofstream(image).close(); }
    fs::resize_file(image, 16u << 20);
    const auto made = runCommand({"mkfs.vfat", image.string()});
    if (made.exitStatus != 0) {
      problem = "mkfs.vfat failed: " + made.output;
      return;
    }
    const auto mount = runCommand({"fusefat", "-o", "rw+", image.string(), point.string()});
    struct statfs info;
    constexpr long kFuseMagic = 0x65735546;
    if (mount.exitStatus != 0 || statfs(point.c_str(), &info) != 0 || info.f_type != kFuseMagic) {
      problem = "this machine does not let fusefat mount a FAT image: " + mount.output;
      return;
    }
    mounted = true;
  }
  ~FatMount() {
    if (mounted)
      runCommand({"fusermount", "-u", point.string()});
  }
};

TEST(FileSystems, ExpandOntoFatWithoutHardLinks) {
  if (testing_support::toolCommand().windowsPaths)
    GTEST_SKIP() << "mounts a file system for the Linux tool";
  ScratchDir scratch;
  FatMount fat(scratch.path);
  if (!fat.mounted)
    GTEST_SKIP() << fat.problem;

  const std::vector<TestEntry> entries = {{.name = "readme.txt", .data = "read me"},
                                          {.name = "docs\\notes.txt", .data = "notes"},
                                          {.name = "docs\\empty.dat", .data = ""},
                                          {.name = "readme.txt", .data = "listed again"}};
  const auto archive = scratch.path / "a.vbq";
  writeFile(archive, buildArchive(entries));
  const auto out = fat.point / "out";
  const auto result = runTool({"/E", archive.string(), out.string()});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output, (out / "readme.txt").string() + "\n" +
                               (out / "docs" / "notes.txt").string() + "\n" +
                               (out / "docs" / "empty.dat").string() + "\n" + "File " +
                               (out / "readme.txt").string() + " alredy exists\n");
  // Nothing under a temporary name, and the first readme.txt stays.
  EXPECT_EQ(listTree(out),
            (std::vector<std::string>{"docs/", "docs/empty.dat", "docs/notes.txt", "readme.txt"}));
  EXPECT_EQ(readFile(out / "readme.txt"), "read me");
  EXPECT_EQ(readFile(out / "docs" / "notes.txt"), "notes");
  EXPECT_EQ(readFile(out / "docs" / "empty.dat"), "");

  const auto again = runTool({"/E", archive.string(), out.string()});
  EXPECT_EQ(again.exitStatus, 0);
  EXPECT_EQ(again.output, "File " + (out / "readme.txt").string() + " alredy exists\n" + "File " +
                              (out / "docs" / "notes.txt").string() + " alredy exists\n" + "File " +
                              (out / "docs" / "empty.dat").string() + " alredy exists\n" + "File " +
                              (out / "readme.txt").string() + " alredy exists\n");
}

// Where the disk has no room for twice the entries, the files get their
// names in the order of the archive, and a disk that fills up finds the same
// files as on one processor: a long entry that just fits is written though
// the entries behind it are written side by side with it, one too long for
// the room that is left fails, the shorter ones behind it still fit, and once
// the disk is full every entry with bytes fails.
TEST(FileSystems, ExpandOntoADiskThatFillsUpWritesWhatARunOnOneProcessorWrites) {
  unsigned processors = 0;
  const int one = testing_support::firstUsableProcessor(processors);
  if (one < 0 || processors < 2)
    GTEST_SKIP() << "needs a process that may use several processors";
  ScratchDir scratch;
  SmallDisk disk(scratch.path, "size=2m");
  if (!disk.mounted)
    GTEST_SKIP() << disk.problem;

  std::vector<TestEntry> entries;
  for (unsigned i = 0; i < 60; ++i)
    entries.push_back(
        {.name = "a\\f" + std::to_string(i), .data = archive_check::pattern(8192, i)});
  entries.push_back({.name = "big", .data = archive_check::pattern(1400u << 10, 7)});
  entries.push_back(
      {.name = "bigger than what is left", .data = archive_check::pattern(256u << 10, 8)});
  for (unsigned i = 0; i < 250; ++i) {
    entries.push_back(
        {.name = "b\\f" + std::to_string(i), .data = archive_check::pattern(8192, i)});
    if (i % 50 == 0)
      entries.push_back({.name = "b\\empty" + std::to_string(i), .data = ""});
  }
  const fs::path archive = scratch.path / "a.vbq";
  writeFile(archive, buildArchive(entries));
  const fs::path out = disk.point / "out";

  // Restore fills the disk the same way, and says what failed.
  for (const std::string mode : {"/E", "/R"}) {
    SCOPED_TRACE(mode);
    const int status = mode == "/E" ? 0 : 255;
    fs::remove_all(out);
    const auto serial = runTool({mode, archive.string(), out.string()}, {.processor = one});
    ASSERT_EQ(serial.exitStatus, status);
    const auto serialTree = testing_support::treeContents(out);
    // The case is what it should be: big just fits, the next one does not,
    // shorter files behind it do, and the disk then fills up.
    ASSERT_TRUE(serialTree.contains("big"));
    ASSERT_FALSE(serialTree.contains("bigger than what is left"));
    ASSERT_TRUE(serialTree.contains("b/f0"));
    ASSERT_FALSE(serialTree.contains("b/f249"));
    ASSERT_TRUE(serialTree.contains("b/empty200"));

    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      fs::remove_all(out);
      const auto threaded = runTool({mode, archive.string(), out.string()});
      ASSERT_EQ(threaded.exitStatus, status);
      EXPECT_EQ(threaded.output, serial.output);
      EXPECT_EQ(testing_support::treeContents(out), serialTree);
    }
  }
}

// A disk that runs out of inodes long before bytes, and a small disk
// mounted inside an extract folder on a large one (whose files the run
// flushes on their own file system), find the same files as on one
// processor.
TEST(FileSystems, ExpandWhereRoomIsShortOfInodesOrOnAnotherDiskWritesWhatOneProcessorWrites) {
  unsigned processors = 0;
  const int one = testing_support::firstUsableProcessor(processors);
  if (one < 0 || processors < 2)
    GTEST_SKIP() << "needs a process that may use several processors";

  struct Case {
    const char *what;
    const char *options;
    bool diskIsTheFolder; // else the disk is mounted at FOLDER/s
    unsigned entries;
    std::size_t size;
    const char *folder; // in the archive
  };
  const Case cases[] = {
      {"out of inodes", "size=3g,nr_inodes=300", true, 700, 300'000, ""},
      {"another disk below the folder", "size=2m", false, 600, 8192, "s\\"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Windows keeps no count of files a volume may still hold; Wine's disk
    // below it does, which the Windows tool can't see.
    if (testing_support::toolCommand().windowsPaths &&
        std::string_view(c.options).find("nr_inodes") != std::string_view::npos)
      continue;
    ScratchDir scratch;
    const fs::path out = scratch.path / "out";
    fs::create_directories(out);
    SmallDisk disk(c.diskIsTheFolder ? scratch.path : out, c.options,
                   c.diskIsTheFolder ? "out" : "s");
    if (!disk.mounted)
      GTEST_SKIP() << disk.problem;
    std::vector<TestEntry> entries;
    for (unsigned i = 0; i < c.entries; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "f%03u", i);
      entries.push_back(
          {.name = c.folder + std::string(name), .data = archive_check::pattern(c.size, i)});
    }
    const fs::path archive = scratch.path / "a.vbq";
    writeFile(archive, buildArchive(entries));

    // The folder is there and empty before each run, as a user makes it.
    const auto emptyOut = [&] {
      for (const auto &item : fs::directory_iterator(disk.point))
        fs::remove_all(item.path());
    };
    emptyOut();
    const auto serial = runTool({"/E", archive.string(), out.string()}, {.processor = one});
    ASSERT_EQ(serial.exitStatus, 0);
    const auto serialTree = testing_support::treeContents(out);
    // The disk really ran out before the last entry.
    ASSERT_NE(serial.output.find("Can't "), std::string::npos);
    ASSERT_GT(serialTree.size(), 10u);
    ASSERT_LT(serialTree.size(), c.entries);
    const int runs = testing_support::toolCommand().windowsPaths ? 1 : 3; // Wine is slow
    for (int run = 0; run < runs; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      emptyOut();
      const auto threaded = runTool({"/E", archive.string(), out.string()});
      ASSERT_EQ(threaded.exitStatus, 0);
      // The first line that differs, not hundreds of them.
      std::istringstream serialLines(serial.output);
      std::istringstream threadedLines(threaded.output);
      std::string expected;
      std::string seen;
      while (std::getline(serialLines, expected)) {
        ASSERT_TRUE(std::getline(threadedLines, seen)) << "missing: " << expected;
        ASSERT_EQ(seen, expected);
      }
      EXPECT_FALSE(std::getline(threadedLines, seen)) << seen;
      EXPECT_TRUE(testing_support::treeContents(out) == serialTree) << "the trees differ";
    }
  }
}

} // namespace

// Standard output into a file on a disk that fills up after some thousands of
// lines: the write that fails is seen there, in the middle of the run, not
// only at the end; the run says so once and ends with -1, its work whole.
TEST(FileSystems, StandardOutputOnADiskThatFillsUpFailsTheRun) {
  if (testing_support::toolCommand().windowsPaths)
    GTEST_SKIP() << "mounts a file system for the Linux tool";
  ScratchDir scratch;
  SmallDisk disk(scratch.path, "size=64k");
  if (!disk.mounted)
    GTEST_SKIP() << disk.problem;
  std::vector<TestEntry> entries;
  for (int i = 0; i < 3001; ++i)
    entries.push_back({.name = "folder\\entry" + std::to_string(i), .data = "x"});
  const fs::path archive = scratch.path / "a.vbq";
  writeFile(archive, buildArchive(entries));
  const fs::path errors = scratch.path / "stderr";
  const fs::path listing = disk.point / "listing";
  for (const auto &args : std::vector<std::vector<std::string>>{
           {"/L", archive.string()}, {"/E", archive.string(), (scratch.path / "out").string()}}) {
    SCOPED_TRACE(args[0]);
    const auto result = runTool(args, {.errorFile = errors, .outputFile = listing});
    EXPECT_EQ(result.exitStatus, 255);
    EXPECT_EQ(readFile(errors), "Can't write to standard output: No space left on device\n");
    EXPECT_GT(fs::file_size(listing), 0u);
    EXPECT_LE(fs::file_size(listing), 64u << 10);
  }
  EXPECT_EQ(testing_support::listTree(scratch.path / "out" / "folder").size(), 3001u);
}
