// The existence test that expand mode makes before it writes a file.
#include "platform/platform.h"
#include "tests/support/run_tool.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace {

namespace fs = std::filesystem;

TEST(ProbePath, TellsFilesFromWhatBlocksThemAndFromNothing) {
  testing_support::ScratchDir scratch;
  const fs::path &dir = scratch.path;
  testing_support::writeFile(dir / "file", "x");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "file", dir / "link-to-file");
  fs::create_symlink(dir / "folder", dir / "link-to-folder");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  struct Case {
    fs::path path;
    platform::PathKind expected;
  };
  const Case cases[] = {
      {dir / "file", platform::PathKind::File},
      {dir / "link-to-file", platform::PathKind::File},
      {dir / "missing", platform::PathKind::Missing},
      {dir / "no" / "such" / "folder", platform::PathKind::Missing},
      {dir / "file" / "below-a-file", platform::PathKind::Missing},
      {dir / "folder", platform::PathKind::Blocked},
      {dir / "link-to-folder", platform::PathKind::Blocked},
      // Nothing opens through it, yet a new file may not be made through it.
      {dir / "dangling", platform::PathKind::Blocked},
  };
  for (const Case &c : cases)
    EXPECT_EQ(platform::probePath(c.path.c_str()), c.expected) << c.path;
}

} // namespace
