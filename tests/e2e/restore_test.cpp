// Restore mode puts back the files a tree lacks, or those that NAMEs pick,
// as expand writes them, and never asks, waits or replaces anything.
#include "tests/e2e/archive_check.h"
#include "tests/e2e/e2e.h"
#include "tests/e2e/small_disk.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using archive_check::nativePath;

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

// The three counts of a restore's last line, and their sum.
struct Totals {
  unsigned restored = 0;
  unsigned present = 0;
  unsigned failed = 0;
  unsigned sum() const { return restored + present + failed; }
};
Totals totalsOf(const std::string &output) {
  const std::size_t start = output.rfind('\n', output.size() - 2);
  std::istringstream line(output.substr(start == std::string::npos ? 0 : start + 1));
  Totals totals;
  std::string word;
  line >> totals.restored >> word >> totals.present >> word;
  if (word == "present,")
    line >> totals.failed;
  return totals;
}

// How a restore may run: on every processor the process may use, and on
// one (the threaded run with no workers).
std::vector<std::pair<std::string, testing_support::RunOptions>> processorChoices() {
  std::vector<std::pair<std::string, testing_support::RunOptions>> choices = {{"many", {}}};
  unsigned count = 0;
  const int one = testing_support::firstUsableProcessor(count);
  if (one >= 0)
    choices.push_back({"one", {.processor = one}});
  return choices;
}

// On a disk too small for one of the entries (a 1 MiB tmpfs), the entry
// that does not fit fails, and each entry picked is counted once, as
// restored, present or failed: the counts add up to the entries picked, less
// the unusable ones no NAME picked, on many processors and on one.
TEST(Restore, CountsEachPickedEntryOnceWhenTheDiskFillsUp) {
  ScratchDir scratch;
  SmallDisk disk(scratch.path, "size=1m");
  if (!disk.mounted)
    GTEST_SKIP() << disk.problem;
  const std::string noSpace = systemReason("No space left on device", "Disk full");
  struct Case {
    const char *what;
    std::vector<TestEntry> entries;
    std::vector<std::string> there; // names of the files there before the run
    std::vector<std::string> names; // NAMEs
    std::vector<std::string> written;
    std::string failed; // the name that does not fit
    unsigned counted;   // entries picked, less those skipped uncounted
    unsigned present;
  };
  const std::string big(1'200'000, 'h');
  const std::vector<Case> cases = {
      {"present files behind the one that fails",
       {{.name = "p0", .data = "zero"},
        {.name = "h", .data = big},
        {.name = "p2", .data = "two"},
        {.name = "p3", .data = "three"},
        {.name = "q\\p4", .data = "four"}},
       {"p2", "p3", "q\\p4"},
       {},
       {"p0"},
       "h",
       5,
       3},
      {"missing and present files mixed behind it, and an unsafe name",
       {{.name = "a", .data = "a"},
        {.name = "d\\h", .data = big},
        {.name = "b", .data = "b"},
        {.name = "d\\c", .data = "c"},
        {.name = "d\\..\\..\\out", .data = "x"},
        {.name = "e\\f", .data = "f"},
        {.name = "g", .data = "g"}},
       {"a", "d\\c", "g"},
       {},
       {"b", "e\\f"},
       "d\\h",
       6,
       3},
      {"NAMEs that pick some, an unsafe name among them",
       {{.name = "d\\a", .data = "a"},
        {.name = "d\\h", .data = big},
        {.name = "d\\b", .data = "b"},
        {.name = "d\\..\\..\\out", .data = "x"},
        {.name = "other", .data = "o"},
        {.name = "d\\c", .data = "c"}},
       {"d\\b", "d\\c", "other"},
       {"d"},
       {"d\\a"},
       "d\\h",
       5,
       2},
  };
  const fs::path archive = scratch.path / "a.vbq";
  const fs::path out = disk.point / "out";
  for (const Case &c : cases) {
    writeFile(archive, buildArchive(c.entries));
    std::string expected;
    for (const auto &entry : c.entries) {
      const std::string path = shownPath(nativePath(out, entry.name));
      if (entry.name.find("..") != std::string::npos)
        expected += "Unsafe path " + path + " skipped\n";
      else if (entry.name == c.failed)
        expected += "Can't write file " + path + ": " + noSpace + "\n";
      else if (std::find(c.written.begin(), c.written.end(), entry.name) != c.written.end())
        expected += path + "\n";
    }
    const unsigned failed = c.counted - c.present - static_cast<unsigned>(c.written.size());
    expected += totals(static_cast<unsigned>(c.written.size()), c.present, failed);
    for (const auto &[processors, options] : processorChoices()) {
      SCOPED_TRACE(std::string(c.what) + ", " + processors + " processor(s)");
      fs::remove_all(out);
      for (const auto &name : c.there)
        writeFile(nativePath(out, name), "there");
      std::vector<std::string> args = {"/R", archive.string(), out.string()};
      args.insert(args.end(), c.names.begin(), c.names.end());
      const auto result = runTool(args, options);
      EXPECT_EQ(result.output, expected);
      EXPECT_EQ(totalsOf(result.output).sum(), c.counted);
      EXPECT_EQ(result.exitStatus, 255);
      for (const auto &name : c.there)
        EXPECT_EQ(readFile(nativePath(out, name)), "there") << name;
      EXPECT_FALSE(fs::exists(nativePath(out, c.failed)));
    }
  }
}

// A folder is never a present file: not one the run made for an entry
// before ("f\\x" before "f"), whether the folder it goes into was there and
// empty, there with other files, or not there yet.
TEST(Restore, AFolderTheRunMadeIsNoPresentFile) {
  ScratchDir scratch;
  const fs::path archive = scratch.path / "a.vbq";
  writeFile(archive, buildArchive({{.name = "f\\x", .data = "x"}, {.name = "f", .data = "f"}}));
  struct Case {
    const char *what;
    bool made;
    const char *other; // a file there before the run
  };
  const Case cases[] = {
      {"an empty folder", true, nullptr},
      {"a folder with another file", true, "other"},
      {"a folder not there yet", false, nullptr},
  };
  for (const Case &c : cases) {
    for (const auto &[processors, options] : processorChoices()) {
      SCOPED_TRACE(std::string(c.what) + ", " + processors + " processor(s)");
      const fs::path out = scratch.path / "out" / "in";
      fs::remove_all(scratch.path / "out");
      if (c.made)
        fs::create_directories(out);
      if (c.other != nullptr)
        writeFile(out / c.other, "other");
      const auto result = runTool({"/R", archive.string(), out.string()}, options);
      EXPECT_EQ(result.output, shownPath(nativePath(out, "f\\x")) + "\n" + "Can't create file " +
                                   shownPath(out / "f") + "\n" + totals(1, 0, 1));
      EXPECT_EQ(result.exitStatus, 255);
      EXPECT_TRUE(fs::is_directory(out / "f"));
      EXPECT_EQ(readFile(out / "f" / "x"), "x");
    }
  }
}

// A name whose last level is empty or "." names a folder, never a file: a
// restore refuses it as it refuses an unsafe name, makes nothing for it and
// counts it nowhere, unless a NAME picks it; the same run after run.
TEST(Restore, ANameEndingInASeparatorIsRefusedAsAnUnsafeName) {
  ScratchDir scratch;
  const fs::path archive = scratch.path / "a.vbq";
  writeFile(archive, buildArchive({{.name = "x\\", .data = "x"},
                                   {.name = "y\\.", .data = "y"},
                                   {.name = "z\\\\", .data = "z"},
                                   {.name = "ok", .data = "ok"}}));
  const fs::path out = scratch.path / "out";
  const std::string sep(1, testing_support::toolSeparator());
  const std::string root = shownPath(out) + sep;
  const std::string unsafeX = "Unsafe path " + root + "x" + sep + " skipped\n";
  const std::string unsafe = unsafeX + "Unsafe path " + root + "y" + sep + ". skipped\n" +
                             "Unsafe path " + root + "z" + sep + sep + " skipped\n";
  for (const auto &[processors, options] : processorChoices()) {
    SCOPED_TRACE(std::string(processors) + " processor(s)");
    fs::remove_all(out);
    const auto first = runTool({"/R", archive.string(), out.string()}, options);
    EXPECT_EQ(first.output, unsafe + root + "ok\n" + totals(1, 0));
    EXPECT_EQ(first.exitStatus, 0);
    EXPECT_EQ(listTree(out), std::vector<std::string>{"ok"});
    for (int run = 0; run < 2; ++run) {
      const auto again = runTool({"/R", archive.string(), out.string()}, options);
      EXPECT_EQ(again.output, unsafe + totals(0, 1));
      EXPECT_EQ(again.exitStatus, 0);
    }
    // Folders of those names, made by expand, change nothing.
    ASSERT_EQ(runTool({"/E", archive.string(), out.string()}).exitStatus, 0);
    const auto overFolders = runTool({"/R", archive.string(), out.string()}, options);
    EXPECT_EQ(overFolders.output, unsafe + totals(0, 1));
    const auto picked = runTool({"/R", archive.string(), out.string(), "x"}, options);
    EXPECT_EQ(picked.output, unsafeX + totals(0, 0, 1));
    EXPECT_EQ(picked.exitStatus, 255);
  }
}

// A file that is there is present whatever its entry holds, bytes past the
// end of the archive included: the damage is list's to show. Where it is
// missing, the entry fails as before.
TEST(Restore, AFileThatIsThereIsPresentWhateverItsEntry) {
  ScratchDir scratch;
  const fs::path archive = scratch.path / "a.vbq";
  writeFile(archive, buildArchive({{.name = "d\\big", .data = "big", .dataSize = 1u << 30},
                                   {.name = "ok", .data = "ok"}}));
  const fs::path out = scratch.path / "out";
  for (const auto &[processors, options] : processorChoices()) {
    SCOPED_TRACE(std::string(processors) + " processor(s)");
    fs::remove_all(out);
    writeFile(nativePath(out, "d\\big"), "mine");
    writeFile(out / "ok", "ok");
    for (const std::vector<std::string> &names :
         {std::vector<std::string>{}, std::vector<std::string>{"d\\big"}}) {
      std::vector<std::string> args = {"/R", archive.string(), out.string()};
      args.insert(args.end(), names.begin(), names.end());
      const auto result = runTool(args, options);
      EXPECT_EQ(result.output, totals(0, names.empty() ? 2 : 1));
      EXPECT_EQ(result.exitStatus, 0);
    }
    EXPECT_EQ(readFile(nativePath(out, "d\\big")), "mine");
    fs::remove(nativePath(out, "d\\big"));
    const auto missing = runTool({"/R", archive.string(), out.string()}, options);
    EXPECT_EQ(missing.output, "Data of " + shownPath(nativePath(out, "d\\big")) +
                                  " lies past the end of dir file\n" + totals(0, 1, 1));
    EXPECT_EQ(missing.exitStatus, 255);
  }
}

// '?' in a NAME stands for one character: UTF-8 on Linux whatever the
// locale, a byte that is no part of a sequence on its own; a double-byte
// character of the code page on Windows (Japanese, 932).
TEST(Restore, AQuestionMarkStandsForOneCharacter) {
  const bool windows = testing_support::toolCommand().windowsPaths;
  ScratchDir scratch;
  std::vector<std::vector<std::string>> environments;
  std::vector<TestEntry> entries;
  if (windows) {
    const fs::path locales = scratch.path / "locales";
    fs::create_directories(locales);
    testing_support::runCommand(
        {"localedef", "-i", "ja_JP", "-f", "UTF-8", (locales / "ja_JP.UTF-8").string()});
    ASSERT_TRUE(fs::is_directory(locales / "ja_JP.UTF-8")) << "localedef could not make ja_JP";
    environments.push_back({"LOCPATH=" + locales.string(), "LC_ALL=ja_JP.UTF-8"});
    entries = {{.name = "\x83\x61.txt", .data = "dji"}, // the second byte is 'a'
               {.name = "\x83\x5C.txt", .data = "so"},  // the second byte is a backslash
               {.name = "ab.txt", .data = "ab"}};
  } else {
    environments = {{"LC_ALL=C"}, {"LC_ALL=C.UTF-8"}};
    entries = {{.name = "\xC3\xA9.txt", .data = "e"},       // é
               {.name = "\xE2\x82\xAC.txt", .data = "eur"}, // €
               {.name = "\xFF.txt", .data = "ff"},          // no part of a sequence
               {.name = "ab.txt", .data = "ab"}};
  }
  const fs::path archive = scratch.path / "a.vbq";
  writeFile(archive, buildArchive(entries));
  const unsigned wide = static_cast<unsigned>(entries.size()) - 1;
  struct Case {
    const char *name;
    unsigned restored;
  };
  const Case cases[] = {{"?.txt", wide}, {"??.txt", 1}, {"???.txt", 0}, {"*.txt", wide + 1}};
  for (const auto &environment : environments) {
    for (const Case &c : cases) {
      SCOPED_TRACE(environment.back() + " " + c.name);
      const fs::path out = scratch.path / "out";
      fs::remove_all(out);
      const auto result =
          runTool({"/R", archive.string(), out.string(), c.name}, {.environment = environment});
      EXPECT_TRUE(result.output.ends_with(totals(c.restored, 0))) << result.output;
      EXPECT_EQ(result.exitStatus, c.restored > 0 ? 0 : 255);
      EXPECT_EQ(fs::exists(out) ? listTree(out).size() : 0u, c.restored);
    }
  }
}

} // namespace
