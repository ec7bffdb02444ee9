// The names of compact mode's temporary files at the edge of one path level:
// every name the tool gives fits in 255 bytes and is told as its own, for
// its file alone, and the old form of a long name is still told from others.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using platform::ReplacementNameKind;

TEST(ReplacementName, EveryLengthFitsOneLevelAndIsToldAsItsFilesOwn) {
  for (std::size_t length = 1; length <= 255; ++length) {
    SCOPED_TRACE(length);
    const std::string file(length, 'n');
    const std::string name = platform::replacementName(file, "Ab3dE9");
    EXPECT_LE(name.size(), 255u);
    EXPECT_EQ(name.find(file) == 1, length <= 219) << "the whole name where it fits";
    EXPECT_EQ(platform::replacementNameKind(file, name), ReplacementNameKind::Made);
    // Another file with the same first bytes: where they are all the stem
    // holds, its hash tells them apart.
    const std::string other = file.substr(0, length - 1) + 'm';
    EXPECT_EQ(platform::replacementNameKind(other, name), ReplacementNameKind::Other);
  }
}

TEST(ReplacementName, TheOldFormOfALongNameIsToldButNotTaken) {
  const std::string file = std::string(235, 'n') + "-first.vbq";
  char hash[10];
  std::snprintf(hash, sizeof hash, "~%08X", static_cast<unsigned>(platform::fileNameHash(file)));
  const std::string old = "." + file.substr(0, 231) + hash + ".zarnik-Ab3dE9";
  ASSERT_EQ(old.size(), 255u);
  EXPECT_EQ(platform::replacementNameKind(file, old), ReplacementNameKind::Unproven);
  const std::string other = std::string(235, 'n') + "-other.vbq";
  EXPECT_EQ(platform::replacementNameKind(other, old), ReplacementNameKind::Other);
}

} // namespace
