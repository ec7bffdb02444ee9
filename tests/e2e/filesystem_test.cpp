// Expanding onto real file systems other than the one the tests run on.
#include "tests/e2e/e2e.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/vfs.h>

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

} // namespace
