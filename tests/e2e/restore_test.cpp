// Restore mode puts back the files a tree lacks, or those that NAMEs pick,
// as expand writes them, and never asks, waits or replaces anything.
#include "tests/e2e/archive_check.h"
#include "tests/e2e/e2e.h"

#include <gtest/gtest.h>

#include <map>

namespace {

namespace fs = std::filesystem;
using archive_check::nativePath;

std::string totals(unsigned restored, unsigned present, unsigned failed = 0) {
  std::string line =
      std::to_string(restored) + " restored, " + std::to_string(present) + " present";
  if (failed > 0)
    line += ", " + std::to_string(failed) + " failed";
  return line + "\n";
}

// A small game tree: a few folders, a name listed twice, a file whose name
// starts with a dot.
std::vector<TestEntry> gameEntries() {
  return {
      {.name = "ui\\menu.xml", .data = "<menu/>"},
      {.name = "ui\\font.png", .data = "PNG"},
      {.name = "ui\\skins\\dark.xml", .data = "<dark/>"},
      {.name = "ui\\.hidden", .data = "dot"},
      {.name = "data\\a.bin", .data = std::string("\0\1\2", 3)},
      {.name = "data\\b.bin", .data = ""},
      {.name = "readme.txt", .data = "read me"},
      {.name = "ui\\menu.xml", .data = "second copy"},
  };
}

// Over a tree where some files are there (one edited), some are missing and
// one is a folder: the missing ones come back, the others stay as they are,
// and the folder in the way is a failure.
TEST(Restore, PutsBackOnlyTheMissingFilesAndLeavesTheOthersAlone) {
  ScratchDir scratch;
  const auto archive = scratch.path / "game.vbq";
  const auto entries = gameEntries();
  writeFile(archive, buildArchive(entries));
  const auto out = scratch.path / "work";
  writeFile(nativePath(out, "ui\\menu.xml"), "edited by hand");
  writeFile(nativePath(out, "data\\a.bin"), "also edited");
  fs::create_directories(nativePath(out, "readme.txt"));

  const auto result = runTool({"/R", archive.string(), out.string()});
  const auto path = [&](const char *name) { return shownPath(nativePath(out, name)); };
  EXPECT_EQ(result.output, path("ui\\font.png") + "\n" + path("ui\\skins\\dark.xml") + "\n" +
                               path("ui\\.hidden") + "\n" + path("data\\b.bin") + "\n" +
                               "Can't create file " + path("readme.txt") + "\n" + totals(4, 3, 1));
  EXPECT_EQ(result.exitStatus, 255);
  EXPECT_EQ(readFile(nativePath(out, "ui\\menu.xml")), "edited by hand");
  EXPECT_EQ(readFile(nativePath(out, "data\\a.bin")), "also edited");
  EXPECT_EQ(readFile(nativePath(out, "ui\\skins\\dark.xml")), "<dark/>");
  EXPECT_TRUE(fs::is_directory(nativePath(out, "readme.txt")));

  // Once the folder is out of the way, a second run finds everything there.
  fs::remove(nativePath(out, "readme.txt"));
  const auto again = runTool({"/R", archive.string(), out.string()});
  EXPECT_EQ(again.output, path("readme.txt") + "\n" + totals(1, 7));
  EXPECT_EQ(again.exitStatus, 0);
  const auto third = runTool({"/R", archive.string(), out.string()});
  EXPECT_EQ(third.output, totals(0, 8));
  EXPECT_EQ(third.exitStatus, 0);
}

// Into a folder that is not there yet, restore writes what expand writes,
// the folder itself included.
TEST(Restore, IntoAFolderNotThereYetWritesTheTreeOfExpand) {
  ScratchDir scratch;
  const auto archive = scratch.path / "game.vbq";
  std::vector<TestEntry> entries;
  for (unsigned i = 0; i < 400; ++i)
    entries.push_back({.name = "d" + std::to_string(i % 13) + "\\f" + std::to_string(i),
                       .data = archive_check::pattern(i * 37 % 5000, i)});
  writeFile(archive, buildArchive(entries));
  const auto expanded = scratch.path / "expanded";
  ASSERT_EQ(runTool({"/E", archive.string(), expanded.string()}).exitStatus, 0);
  const auto restored = scratch.path / "not" / "there";
  const auto result = runTool({"/R", archive.string(), restored.string()});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_TRUE(result.output.ends_with("\n" + totals(400, 0)));
  EXPECT_EQ(testing_support::treeContents(restored), testing_support::treeContents(expanded));
}

// Over a tree of many folders, which the table comes back to again and
// again: each file is taken for what it was before the run, whether it was
// deleted alone, with its whole folder, or replaced by a folder.
TEST(Restore, OverATreeOfManyFoldersTakesEachFileForWhatWasThere) {
  ScratchDir scratch;
  const auto archive = scratch.path / "game.vbq";
  std::vector<TestEntry> entries;
  for (unsigned i = 0; i < 300; ++i) {
    std::string folder = "d" + std::to_string(i % 25);
    if (i % 2 == 1)
      folder += "\\s" + std::to_string(i % 3);
    entries.push_back({.name = folder + "\\f" + std::to_string(i),
                       .data = archive_check::pattern(i * 53 % 3000, i)});
  }
  entries.push_back({.name = "d1/either/slash", .data = "slash"});
  entries.push_back({.name = "d1\\either\\back", .data = "back"});
  entries.push_back({.name = "d0\\f0", .data = "second copy"});
  writeFile(archive, buildArchive(entries));
  const auto expanded = scratch.path / "expanded";
  ASSERT_EQ(runTool({"/E", archive.string(), expanded.string()}).exitStatus, 0);
  const auto out = scratch.path / "work";
  ASSERT_EQ(runTool({"/E", archive.string(), out.string()}).exitStatus, 0);

  fs::remove(nativePath(out, entries[7].name));
  fs::remove(nativePath(out, entries[100].name));
  fs::remove(nativePath(out, "d1\\either\\back"));
  fs::remove(nativePath(out, "d0\\f0"));
  fs::remove_all(nativePath(out, "d3"));
  const std::string inTheWay = entries[50].name;
  fs::remove(nativePath(out, inTheWay));
  fs::create_directory(nativePath(out, inTheWay));

  std::string expected;
  unsigned restored = 0;
  for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
    const std::string &name = entries[i].name;
    const std::string path = shownPath(nativePath(out, name));
    if (name == inTheWay) {
      expected += "Can't create file " + path + "\n";
    } else if (i == 7 || i == 100 || name.starts_with("d3\\") || name == "d1\\either\\back" ||
               name == "d0\\f0") {
      expected += path + "\n";
      ++restored;
    }
  }
  const auto result = runTool({"/R", archive.string(), out.string()});
  EXPECT_EQ(result.output,
            expected + totals(restored, static_cast<unsigned>(entries.size()) - restored - 1, 1));
  EXPECT_EQ(result.exitStatus, 255);
  EXPECT_EQ(readFile(nativePath(out, "d0\\f0")), entries[0].data);
  fs::remove(nativePath(out, inTheWay));
  const auto again = runTool({"/R", archive.string(), out.string()});
  EXPECT_EQ(again.output, shownPath(nativePath(out, inTheWay)) + "\n" +
                              totals(1, static_cast<unsigned>(entries.size()) - 1));
  EXPECT_EQ(testing_support::treeContents(out), testing_support::treeContents(expanded));
}

// NAMEs are archive names: levels split at either separator, "." and empty
// levels dropped, an entry picked when its levels begin with all of the
// NAME's; '*' and '?' inside a level.
TEST(Restore, NamesPickEntriesByTheirLevels) {
  const bool windows = testing_support::toolCommand().windowsPaths;
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> restored; // archive names, in table order
    std::vector<std::string> unmatched;
  };
  const std::vector<Case> cases = {
      {{"ui\\menu.xml"}, {"ui\\menu.xml"}, {}},
      {{"ui/menu.xml"}, {"ui\\menu.xml"}, {}},
      {{".\\ui\\\\menu.xml"}, {"ui\\menu.xml"}, {}},
      {{"ui"}, {"ui\\menu.xml", "ui\\font.png", "ui\\skins\\dark.xml", "ui\\.hidden"}, {}},
      {{"ui\\"}, {"ui\\menu.xml", "ui\\font.png", "ui\\skins\\dark.xml", "ui\\.hidden"}, {}},
      {{"ui/"}, {"ui\\menu.xml", "ui\\font.png", "ui\\skins\\dark.xml", "ui\\.hidden"}, {}},
      {{"ui\\*.xml"}, {"ui\\menu.xml"}, {}},
      {{"ui\\*"}, {"ui\\menu.xml", "ui\\font.png", "ui\\skins\\dark.xml", "ui\\.hidden"}, {}},
      {{"*\\?.bin"}, {"data\\a.bin", "data\\b.bin"}, {}},
      {{"u?\\sk*"}, {"ui\\skins\\dark.xml"}, {}},
      {{"readme.txt", "data\\b.bin"}, {"data\\b.bin", "readme.txt"}, {}},
      {{"ui\\menu"}, {}, {"ui\\menu"}},
      {{"readme.txt", "nothing\\here"}, {"readme.txt"}, {"nothing\\here"}},
      {{"ui\\menu.xml\\deeper"}, {}, {"ui\\menu.xml\\deeper"}},
      // Letters: exactly on Linux, without case on Windows.
      {{"UI\\MENU.XML"},
       windows ? std::vector<std::string>{"ui\\menu.xml"} : std::vector<std::string>{},
       windows ? std::vector<std::string>{} : std::vector<std::string>{"UI\\MENU.XML"}},
  };
  ScratchDir scratch;
  const auto archive = scratch.path / "game.vbq";
  writeFile(archive, buildArchive(gameEntries()));
  for (const Case &c : cases) {
    std::string label;
    for (const auto &name : c.names)
      label += name + " ";
    SCOPED_TRACE(label);
    const auto out = scratch.path / "work";
    fs::remove_all(out);
    std::vector<std::string> args = {"/R", archive.string(), out.string()};
    args.insert(args.end(), c.names.begin(), c.names.end());
    const auto result = runTool(args);
    std::string expected;
    for (const auto &name : c.restored)
      expected += shownPath(nativePath(out, name)) + "\n";
    for (const auto &name : c.unmatched)
      expected += "No entry matches " + name + "\n";
    // The name listed twice is present once its first copy is back.
    const bool twice =
        std::find(c.restored.begin(), c.restored.end(), "ui\\menu.xml") != c.restored.end();
    expected += totals(static_cast<unsigned>(c.restored.size()), twice ? 1 : 0);
    EXPECT_EQ(result.output, expected);
    EXPECT_EQ(result.exitStatus, c.unmatched.empty() ? 0 : 255);
    std::vector<std::string> tree;
    for (const auto &name : c.restored)
      tree.push_back(fs::relative(nativePath(out, name), out).generic_string());
    std::vector<std::string> files;
    for (const auto &item : listTree(out))
      if (!item.ends_with('/'))
        files.push_back(item);
    std::sort(tree.begin(), tree.end());
    EXPECT_EQ(files, tree);
    if (twice) {
      EXPECT_EQ(readFile(nativePath(out, "ui\\menu.xml")), "<menu/>");
    }
  }
}

// An entry that can't be written out is a failure where a NAME picks it;
// without NAMEs it only gets expand's message.
TEST(Restore, AnUnsafeNameIsAFailureOnlyWhereANamePicksIt) {
  ScratchDir scratch;
  const auto archive = scratch.path / "a.vbq";
  writeFile(archive, buildArchive({{.name = "ui\\..\\..\\escape", .data = "x"},
                                   {.name = "ui\\ok", .data = "ok"}}));
  const auto out = scratch.path / "work";
  const char sep = testing_support::toolSeparator();
  const std::string unsafe = "Unsafe path " + shownPath(out) + sep + "ui" + sep + ".." + sep +
                             ".." + sep + "escape skipped\n";
  const auto all = runTool({"/R", archive.string(), out.string()});
  EXPECT_EQ(all.output, unsafe + shownPath(nativePath(out, "ui\\ok")) + "\n" + totals(1, 0));
  EXPECT_EQ(all.exitStatus, 0);
  fs::remove_all(out);
  const auto picked = runTool({"/R", archive.string(), out.string(), "ui"});
  EXPECT_EQ(picked.output, unsafe + shownPath(nativePath(out, "ui\\ok")) + "\n" + totals(1, 0, 1));
  EXPECT_NE(picked.exitStatus, 0);
  EXPECT_FALSE(fs::exists(scratch.path / "escape"));
}

} // namespace
