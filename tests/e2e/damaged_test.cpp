// Damaged and hostile archives in both modes: cut short, with entry counts
// and data fields at and past every limit, and with names that try to leave
// the folder. Each case has its outcome and exit status, and no case writes
// a byte outside the folder it was given.
#include "tests/e2e/archive_check.h"
#include "tests/e2e/e2e.h"

#include <gtest/gtest.h>
#include <map>
#include <set>

namespace {

namespace fs = std::filesystem;
using archive_check::EntryStates;
using archive_check::field;
using testing_support::readLe32;
using testing_support::toolSeparator;

constexpr std::size_t kCapacity = 7213;

std::string lines(const std::vector<std::string> &items) {
  std::string text;
  for (const auto &item : items)
    text += item + "\n";
  return text;
}

void putLe32(std::vector<std::uint8_t> &image, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i)
    image[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// --- Cut short ----------------------------------------------------------------

TEST(Damaged, GroupRefusesAnArchiveCutAnywhereInItsDirectoryArea) {
  ScratchDir scratch;
  const auto sound = buildArchive(
      {{.name = "a", .data = "aa"}, {.name = "b", .data = "bb"}, {.name = "c", .data = "cc"}});
  const fs::path tree = scratch.path / "tree";
  for (const char *name : {"a", "b", "c"})
    writeFile(tree / name, "new");
  const fs::path archive = scratch.path / "cut.vbq";
  std::vector<std::size_t> cuts;
  for (std::size_t cut = 0; cut <= 64 + 3 * 128; ++cut)
    cuts.push_back(cut);
  for (std::size_t cut = archive_check::kArea - 8; cut < archive_check::kArea; ++cut)
    cuts.push_back(cut);
  writeFile(archive, "");
  const auto outside = testing_support::treeContents(scratch.path, archive);
  for (const std::size_t cut : cuts) {
    const std::vector<std::uint8_t> image(sound.begin(), sound.begin() + static_cast<long>(cut));
    writeFile(archive, image);
    const auto result = runTool({"/P", archive.string(), tree.string()});
    ASSERT_EQ(result.exitStatus, 255) << "cut at " << cut;
    ASSERT_EQ(result.output, "Dir file " + shownPath(archive) + " is too short\n")
        << "cut at " << cut;
    ASSERT_EQ(readBytes(archive), image) << "cut at " << cut;
  }
  EXPECT_EQ(testing_support::treeContents(scratch.path, archive), outside);
}

// Expand mode takes a directory that is all there and skips each entry whose
// bytes are not; those before the cut still come out whole.
TEST(Damaged, ExpandOfAnArchiveCutInsideItsData) {
  ScratchDir scratch;
  const std::vector<TestEntry> entries = {{.name = "one", .data = "11111"},
                                          {.name = "empty", .data = ""},
                                          {.name = "two", .data = "22"},
                                          {.name = "three", .data = "333"}};
  const auto sound = buildArchive(entries, {.fullDirectoryArea = false});
  const fs::path archive = scratch.path / "cut.vbq";
  const std::size_t dataStart = 64 + 128 * entries.size();
  for (std::size_t cut = dataStart; cut <= sound.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    writeFile(archive,
              std::vector<std::uint8_t>(sound.begin(), sound.begin() + static_cast<long>(cut)));
    const fs::path out = scratch.path / ("out" + std::to_string(cut));
    const auto result = runTool({"/E", archive.string(), out.string()});
    EXPECT_EQ(result.exitStatus, 0);
    std::vector<std::string> expected;
    std::vector<std::string> written;
    std::size_t end = dataStart;
    for (const TestEntry &entry : entries) {
      end += entry.data.size();
      const std::string shown = shownPath(out / entry.name);
      if (end > cut) {
        expected.push_back("Data of " + shown + " lies past the end of dir file");
        continue;
      }
      expected.push_back(shown);
      written.push_back(entry.name);
      EXPECT_EQ(readFile(out / entry.name), entry.data);
    }
    std::sort(written.begin(), written.end());
    EXPECT_EQ(result.output, lines(expected));
    EXPECT_EQ(listTree(out), written);
  }
}

// --- Entry counts -------------------------------------------------------------

TEST(Damaged, EntryCountsAtAndPastTheLimitsInBothModes) {
  ScratchDir scratch;
  std::vector<TestEntry> entries;
  for (std::size_t i = 0; i < kCapacity; ++i)
    entries.push_back({.name = "e" + std::to_string(i), .data = "d" + std::to_string(i)});
  const auto full = buildArchive(entries);
  const fs::path archive = scratch.path / "a.vbq";
  const fs::path tree = scratch.path / "tree";
  for (const std::size_t i : {0u, 1u, 4000u, 7212u})
    writeFile(tree / ("e" + std::to_string(i)), "new " + std::to_string(i));

  struct Case {
    std::uint32_t count;
    // Expand: exit status; the entries written (from entry 0 on), and the
    // message that follows them.
    int expandStatus;
    std::size_t expandWritten;
    std::string expandTrailer;
    // Group: exit status; the entries appended; the message instead.
    int groupStatus;
    std::vector<std::size_t> appended;
    std::string groupMessage;
  };
  const std::string tooShort = "Dir file " + shownPath(archive) + " is too short";
  const std::string tooMany = "Dir file " + shownPath(archive) + " has too many entries";
  const std::vector<Case> cases = {
      {0, 0, 0, "", 0, {}, ""},
      {1, 0, 1, "", 0, {0}, ""},
      {kCapacity, 0, kCapacity, "", 0, {0, 1, 4000, 7212}, ""},
      // Expand mode reads the entry past the area out of the data behind
      // it, whose bytes hold no NUL for a name.
      {kCapacity + 1,
       0,
       kCapacity,
       "Bad name in entry 7213 of " + shownPath(archive),
       255,
       {},
       tooMany},
      // Entries that would need far more bytes than the archive has.
      {kCapacity + 9000, 255, 0, tooShort, 255, {}, tooMany},
      {0xFFFF'FFFFu, 255, 0, tooShort, 255, {}, tooMany},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("entryCount " + std::to_string(c.count));
    auto image = full;
    putLe32(image, 32, c.count);
    writeFile(archive, image);
    const auto outside = testing_support::treeContents(scratch.path, scratch.path / "out");

    const fs::path out = scratch.path / "out";
    const auto expanded = runTool({"/E", archive.string(), out.string()});
    EXPECT_EQ(expanded.exitStatus, c.expandStatus);
    std::string expected;
    for (std::size_t i = 0; i < c.expandWritten; ++i)
      expected += shownPath(out / ("e" + std::to_string(i))) + "\n";
    if (!c.expandTrailer.empty())
      expected += c.expandTrailer + "\n";
    EXPECT_EQ(expanded.output, expected);
    EXPECT_EQ(listTree(out).size(), c.expandWritten);
    if (c.expandWritten > 0) {
      EXPECT_EQ(readFile(out / ("e" + std::to_string(c.expandWritten - 1))),
                "d" + std::to_string(c.expandWritten - 1));
    }
    EXPECT_EQ(testing_support::treeContents(scratch.path, out), outside);
    fs::remove_all(out);

    const auto treeBefore = testing_support::treeContents(scratch.path, archive);
    const auto grouped = runTool({"/P", archive.string(), tree.string()});
    EXPECT_EQ(grouped.exitStatus, c.groupStatus);
    expected.clear();
    std::vector<EntryStates> states;
    for (std::size_t i = 0; i < kCapacity; ++i) {
      const bool appended = std::find(c.appended.begin(), c.appended.end(), i) != c.appended.end();
      if (appended)
        expected += shownPath(tree / ("e" + std::to_string(i))) + "\n";
      states.push_back(
          {"d" + std::to_string(i),
           appended ? std::optional<std::string>("new " + std::to_string(i)) : std::nullopt});
    }
    if (!c.groupMessage.empty())
      expected += c.groupMessage + "\n";
    EXPECT_EQ(grouped.output, expected);
    const auto after = readBytes(archive);
    std::size_t fresh = 0;
    EXPECT_EQ(archive_check::checkWhole(image, after, states, &fresh), "");
    EXPECT_EQ(fresh, c.appended.size());
    if (c.groupStatus != 0) {
      EXPECT_EQ(after, image);
    }
    EXPECT_EQ(testing_support::treeContents(scratch.path, archive), treeBefore);
  }
}

// --- Data fields ---------------------------------------------------------------

// dataOffset and dataSize at and past the end of the file (whose length is L),
// and summing past 2^32; group mode replaces whatever they say when the
// entry's file is present and leaves them alone when it is not.
TEST(Damaged, DataFieldsAtAndPastTheEndInBothModes) {
  struct Case {
    std::string name;
    std::int64_t offsetFromEnd; // offset = L + this, unless absolute
    std::optional<std::uint32_t> absoluteOffset;
    std::uint32_t size;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"at.end.empty", 0, {}, 0, true},
      {"last.byte", -1, {}, 1, true},
      {"last.three", -3, {}, 3, true},
      {"one.past", -1, {}, 2, false},
      {"at.end.one", 0, {}, 1, false},
      {"beyond.empty", 1, {}, 0, false},
      {"far.beyond", 0, 0x7FFF'FFFFu, 16, false},
      {"top.empty", 0, 0xFFFF'FFFFu, 0, false},
      {"top.one", 0, 0xFFFF'FFFFu, 1, false},
      {"sum.is.2^32", 0, 0x8000'0000u, 0x8000'0000u, false},
      {"sum.past.2^32", 0, 1, 0xFFFF'FFFFu, false},
      {"size.max", 0, 0, 0xFFFF'FFFFu, false},
      {"whole.file", 0, 0, 0, true}, // size patched to L below
      {"start.empty", 0, 0, 0, true},
  };
  std::vector<TestEntry> entries;
  for (const Case &c : cases)
    entries.push_back({.name = c.name, .data = ""});
  entries.push_back({.name = "tail", .data = "the last bytes"});
  auto image = buildArchive(entries, {.fullDirectoryArea = true});
  const std::uint64_t length = image.size();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case &c = cases[i];
    const std::uint32_t offset =
        c.absoluteOffset
            ? *c.absoluteOffset
            : static_cast<std::uint32_t>(static_cast<std::int64_t>(length) + c.offsetFromEnd);
    const std::uint32_t size = c.name == "whole.file" ? static_cast<std::uint32_t>(length) : c.size;
    putLe32(image, field(i, 104), offset);
    putLe32(image, field(i, 108), size);
    putLe32(image, field(i, 120), size);
  }

  ScratchDir scratch;
  const fs::path archive = scratch.path / "a.vbq";
  writeFile(archive, image);
  const fs::path out = scratch.path / "out";
  const auto outside = testing_support::treeContents(scratch.path, out);
  const auto expanded = runTool({"/E", archive.string(), out.string()});
  EXPECT_EQ(expanded.exitStatus, 0);
  std::string expected;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const bool fits = i == cases.size() || cases[i].fits;
    const std::string shown = shownPath(out / entries[i].name);
    expected += fits ? shown + "\n" : "Data of " + shown + " lies past the end of dir file\n";
    EXPECT_EQ(fs::exists(out / entries[i].name), fits) << entries[i].name;
    if (!fits)
      continue;
    const std::uint32_t offset = readLe32(image, field(i, 104));
    const std::uint32_t size = readLe32(image, field(i, 108));
    EXPECT_EQ(readBytes(out / entries[i].name),
              std::vector<std::uint8_t>(image.begin() + offset, image.begin() + offset + size))
        << entries[i].name;
  }
  EXPECT_EQ(expanded.output, expected);
  EXPECT_EQ(testing_support::treeContents(scratch.path, out), outside);

  // Group mode with a file for every second entry.
  const fs::path tree = scratch.path / "tree";
  std::vector<EntryStates> states;
  expected.clear();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::uint32_t offset = readLe32(image, field(i, 104));
    const std::uint32_t size = readLe32(image, field(i, 108));
    std::string old;
    if (std::uint64_t{offset} + size <= length)
      old.assign(image.begin() + offset, image.begin() + offset + size);
    std::optional<std::string> fresh;
    if (i % 2 == 0) {
      fresh = "new " + entries[i].name;
      writeFile(tree / entries[i].name, *fresh);
      expected += shownPath(tree / entries[i].name) + "\n";
    }
    states.push_back({old, fresh});
  }
  const auto grouped = runTool({"/P", archive.string(), tree.string()});
  EXPECT_EQ(grouped.exitStatus, 0);
  EXPECT_EQ(grouped.output, expected);
  const auto after = readBytes(archive);
  // Entries without a file keep their fields, damaged or not, byte for byte.
  for (std::size_t i = 1; i < entries.size(); i += 2)
    for (const std::size_t at : {104u, 108u, 120u})
      EXPECT_EQ(readLe32(after, field(i, at)), readLe32(image, field(i, at))) << entries[i].name;
  for (std::size_t i = 0; i < entries.size(); i += 2) {
    std::string why;
    EXPECT_EQ(archive_check::entryState(after, i, states[i], why), archive_check::EntryState::New)
        << entries[i].name << " " << why;
  }
}

// --- Names --------------------------------------------------------------------

enum class NameKind {
  Written, // a file below the folder, at `relative`
  Unsafe,  // a ".." level: skipped with a message in both modes
  BadName, // no NUL in the 104 bytes: skipped with a message
  Folder,  // the path names a folder: expand can't create it, group skips it
};

struct NameCase {
  std::string name;
  NameKind kind;
  std::string relative = {}; // where a written entry lands, with '/'
  bool posixOnly = false;    // a name that no Windows path can hold
  // Where Windows makes something else of the name: a level of dots only is
  // ".." to Win32 once it strips the trailing dots.
  std::optional<NameKind> onWindows = {};
  std::string windowsRelative = {}; // where Win32 puts it, if elsewhere
};

const std::vector<NameCase> &nameCases() {
  static const std::vector<NameCase> cases = {
      {"", NameKind::Folder},
      {".", NameKind::Folder},
      {"sub\\", NameKind::Folder, {}, false},
      {std::string(103, 'n'), NameKind::Written, std::string(103, 'n')},
      {std::string(104, 'x'), NameKind::BadName},
      // Absolute in one system or another: still below the folder.
      {"\\abs.bs", NameKind::Written, "abs.bs"},
      {"/abs.fs", NameKind::Written, "abs.fs"},
      {"\\\\server\\share\\unc", NameKind::Written, "server/share/unc"},
      {"C:\\drive", NameKind::Written, "C:/drive", true},
      // ".." as every level, with either separator and both mixed.
      {"..", NameKind::Unsafe},
      {"..\\up", NameKind::Unsafe},
      {"../up", NameKind::Unsafe},
      {"\\..\\up", NameKind::Unsafe},
      {"/../up", NameKind::Unsafe},
      {"a\\..\\up", NameKind::Unsafe},
      {"a/../up", NameKind::Unsafe},
      {"a\\..\\..\\up", NameKind::Unsafe},
      {"a/../../up", NameKind::Unsafe},
      {"a\\b\\..\\..\\..\\up", NameKind::Unsafe},
      {"a/..\\..\\up", NameKind::Unsafe},
      {"a\\../../up", NameKind::Unsafe},
      {"a\\\\..\\up", NameKind::Unsafe},
      {"a\\..", NameKind::Unsafe},
      {"a/..", NameKind::Unsafe},
      {"a\\b\\..", NameKind::Unsafe},
      // Near misses, which stay below the folder.
      {"...", NameKind::Written, "...", false, NameKind::Unsafe},
      {"..a", NameKind::Written, "..a"},
      {"a..", NameKind::Written, "a..", false, {}, "a"},
      {"d\\...\\f", NameKind::Written, "d/.../f", false, NameKind::Unsafe},
      {"d\\.\\g", NameKind::Written, "d/g"},
      {"d\\\\h", NameKind::Written, "d/h"},
      {"sp ace\\\xe9t\xe9", NameKind::Written, "sp ace/\xe9t\xe9", true},
  };
  return cases;
}

// The path as the tool forms and shows it: root, then the name with its
// backslashes turned into the tool's separator.
std::string shownEntryPath(const std::string &root, const std::string &name) {
  std::string native = name;
  std::replace(native.begin(), native.end(), '\\', toolSeparator());
  return root + native;
}

// Runs the name table in both modes below a root of `rootLength` characters
// (as the tool shows it), so that names that fit with a short root are too
// long with a long one.
void runNameTable(std::size_t rootLength) {
  ScratchDir scratch;
  const bool windows = testing_support::toolCommand().windowsPaths;
  const auto folderOfLength = [&](const std::string &stem) {
    const std::size_t base = shownPath(scratch.path / stem).size() + 1; // with the separator
    if (rootLength <= base)
      return scratch.path / stem;
    return scratch.path / (stem + std::string(rootLength - base, 'r'));
  };
  const fs::path out = folderOfLength("o");
  const fs::path tree = folderOfLength("t");
  const std::string outRoot = shownPath(out) + toolSeparator();
  const std::string treeRoot = shownPath(tree) + toolSeparator();

  std::vector<NameCase> cases;
  for (NameCase c : nameCases()) {
    if (windows && c.posixOnly)
      continue;
    if (windows && c.onWindows)
      c.kind = *c.onWindows;
    if (windows && !c.windowsRelative.empty())
      c.relative = c.windowsRelative;
    cases.push_back(c);
  }
  std::vector<TestEntry> entries;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    TestEntry entry{.name = cases[i].name, .data = "data " + std::to_string(i)};
    if (cases[i].kind == NameKind::BadName)
      entry = {.data = entry.data, .unterminatedName = 'x'};
    entries.push_back(entry);
  }
  const fs::path archive = scratch.path / "a.vbq";
  const auto image = buildArchive(entries);
  writeFile(archive, image);
  // What a ".." name would reach from either folder, for group mode to copy
  // in if it followed one.
  // ("up" inside the folder is what a name like a\..\up would reach: never
  // outside, but still skipped.)
  const std::string secret = "secret bytes that no entry may take";
  writeFile(scratch.path / "up", secret);
  writeFile(tree / "up", secret);
  const auto tooLong = [&](const std::string &root, const NameCase &c) {
    return c.kind != NameKind::BadName && c.kind != NameKind::Unsafe &&
           root.size() + c.name.size() >= 260;
  };

  // Expand.
  {
    SCOPED_TRACE("expand below a root of " + std::to_string(outRoot.size()) + " characters");
    const auto outside = testing_support::treeContents(scratch.path, out);
    const auto result = runTool({"/E", archive.string(), out.string()});
    EXPECT_EQ(result.exitStatus, 0);
    std::string expected;
    std::set<std::string> made;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const NameCase &c = cases[i];
      const std::string path = shownEntryPath(outRoot, c.name);
      if (tooLong(outRoot, c)) {
        expected += "Path too long " + shownEntryPath(outRoot, c.name) + "\n";
        continue;
      }
      switch (c.kind) {
      case NameKind::Written:
        expected += path + "\n";
        EXPECT_EQ(readFile(out / c.relative), entries[i].data) << c.name;
        made.insert(c.relative);
        for (std::size_t slash = c.relative.find('/'); slash != std::string::npos;
             slash = c.relative.find('/', slash + 1))
          made.insert(c.relative.substr(0, slash + 1));
        break;
      case NameKind::Unsafe:
        expected += "Unsafe path " + shownEntryPath(outRoot, c.name) + " skipped\n";
        break;
      case NameKind::BadName:
        expected += "Bad name in entry " + std::to_string(i) + " of " + shownPath(archive) + "\n";
        break;
      case NameKind::Folder:
        expected += "Can't create file " + path + "\n";
        if (c.name.ends_with('\\'))
          made.insert(c.name.substr(0, c.name.size() - 1) + "/");
        break;
      }
    }
    if (!windows) {
      EXPECT_EQ(result.output, expected);
    }
    EXPECT_EQ(listTree(out), std::vector<std::string>(made.begin(), made.end()));
    EXPECT_EQ(testing_support::treeContents(scratch.path, out), outside)
        << "a byte was written outside the folder";
  }

  // Group: a file at every place a written entry came from.
  {
    SCOPED_TRACE("group below a root of " + std::to_string(treeRoot.size()) + " characters");
    std::vector<EntryStates> states;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      std::optional<std::string> fresh;
      if (cases[i].kind == NameKind::Written && !tooLong(treeRoot, cases[i])) {
        fresh = "new " + std::to_string(i);
        writeFile(tree / cases[i].relative, *fresh);
      }
      states.push_back({entries[i].data, fresh});
    }
    fs::create_directories(tree / "sub");
    const auto outside = testing_support::treeContents(scratch.path, archive);
    const auto result = runTool({"/P", archive.string(), tree.string()});
    EXPECT_EQ(result.exitStatus, 0);
    std::string expected;
    std::size_t appended = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const NameCase &c = cases[i];
      if (tooLong(treeRoot, c)) {
        expected += "Path too long " + shownEntryPath(treeRoot, c.name) + "\n";
        continue;
      }
      switch (c.kind) {
      case NameKind::Written:
        expected += shownEntryPath(treeRoot, c.name) + "\n";
        ++appended;
        break;
      case NameKind::Unsafe:
        expected += "Unsafe path " + shownEntryPath(treeRoot, c.name) + " skipped\n";
        break;
      case NameKind::BadName:
        expected += "Bad name in entry " + std::to_string(i) + " of " + shownPath(archive) + "\n";
        break;
      case NameKind::Folder:
        break;
      }
    }
    if (!windows) {
      EXPECT_EQ(result.output, expected);
    }
    const auto after = readBytes(archive);
    std::size_t fresh = 0;
    EXPECT_EQ(archive_check::checkWhole(image, after, states, &fresh), "");
    EXPECT_EQ(fresh, appended);
    EXPECT_EQ(std::search(after.begin(), after.end(), secret.begin(), secret.end()), after.end())
        << "a file from outside the folder was copied into the archive";
    EXPECT_EQ(testing_support::treeContents(scratch.path, archive), outside);
  }
}

TEST(Damaged, NamesThatLeaveTheFolderOrDoNotFitInBothModes) {
  runNameTable(40);
  // Now the 103-byte name makes a path of 260 bytes, one too many.
  runNameTable(157);
}

} // namespace
