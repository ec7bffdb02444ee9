// Compact mode: the archive written again with only the bytes its entries
// point at, each entry expanding to exactly what it did before.
#include "tests/e2e/archive_check.h"
#include "tests/e2e/e2e.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using archive_check::field;
using archive_check::kArea;
using archive_check::pattern;
using archive_check::withoutReasons;
using testing_support::appearsWithin;
using testing_support::faultEnvironment;
using testing_support::finishTool;
using testing_support::readLe32;
using testing_support::StartedTool;
using testing_support::startTool;
using testing_support::toolCommand;

void putLe32(std::vector<std::uint8_t> &image, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i)
    image[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::string bytesOf(const std::vector<std::uint8_t> &image, std::size_t entry) {
  const std::uint32_t offset = readLe32(image, field(entry, 104));
  const std::uint32_t size = readLe32(image, field(entry, 108));
  return std::string(image.begin() + offset, image.begin() + offset + size);
}

struct Range {
  std::string name;
  std::uint32_t start; // from the end of the directory area
  std::uint32_t size;
  std::uint32_t newStart; // where compact mode puts it, from the same place
  std::optional<char> unterminatedName;
};

// A data region of 1,000 bytes behind the directory area, and entries that
// share, overlap, touch and skip parts of it.
const std::vector<Range> &ranges() {
  static const std::vector<Range> all = {
      {"a", 100, 100, 0},            // run [100, 300) goes first
      {"b", 150, 150, 50},           // overlaps a
      {"c", 100, 100, 0},            // the same bytes as a
      {"d", 500, 20, 200},           // behind a gap
      {"e", 700, 0, 220},            // empty, in a gap: points at the end so far
      {"f", 300, 50, 220},           // only touches b's run: a run of its own
      {"g", 0, 10, 270},             // the region's first bytes, placed in table order
      {"..\\unsafe", 800, 100, 280}, // names play no part
      {"", 900, 50, 380, 'n'},       // nor does a name without its NUL
      {"h", 200, 0, 100},            // empty, inside a's run
  };
  return all;
}

std::vector<std::uint8_t> rangesArchive() {
  std::vector<TestEntry> entries;
  for (const Range &r : ranges())
    entries.push_back({.name = r.name, .data = "", .unterminatedName = r.unterminatedName});
  auto image = buildArchive(entries);
  const std::string region = pattern(1000, 77);
  image.insert(image.end(), region.begin(), region.end());
  for (std::size_t i = 0; i < ranges().size(); ++i) {
    putLe32(image, field(i, 104), static_cast<std::uint32_t>(kArea) + ranges()[i].start);
    putLe32(image, field(i, 108), ranges()[i].size);
    putLe32(image, field(i, 120), ranges()[i].size);
  }
  return image;
}

TEST(Compact, KeepsEveryEntrysBytesAcrossSharedAndOverlappingRunsAndGaps) {
  ScratchDir scratch;
  const auto before = rangesArchive();
  const fs::path archive = scratch.path / "a.vbq";
  writeFile(archive, before);
  const auto result = runTool({"/C", archive.string(), archive.string()});
  EXPECT_EQ(result.exitStatus, 0);
  const std::uint64_t newLength = kArea + 430; // 200 + 20 + 50 + 10 + 100 + 50
  EXPECT_EQ(result.output, shownPath(archive) + ": " + std::to_string(newLength) + " bytes, was " +
                               std::to_string(before.size()) + "\n");
  const auto after = readBytes(archive);
  ASSERT_EQ(after.size(), newLength);
  for (std::size_t i = 0; i < ranges().size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    EXPECT_EQ(bytesOf(after, i), bytesOf(before, i));
    EXPECT_EQ(readLe32(after, field(i, 104)), kArea + ranges()[i].newStart);
  }
  // The directory area is carried over whole but for the offsets.
  auto expectedArea = std::vector<std::uint8_t>(before.begin(), before.begin() + kArea);
  for (std::size_t i = 0; i < ranges().size(); ++i)
    putLe32(expectedArea, field(i, 104), readLe32(after, field(i, 104)));
  EXPECT_TRUE(std::equal(expectedArea.begin(), expectedArea.end(), after.begin()));
  EXPECT_EQ(listTree(scratch.path), std::vector<std::string>{"a.vbq"}) << "left something behind";

  // Compacting again changes nothing, and the list finds nothing to drop.
  EXPECT_EQ(runTool({"/C", archive.string(), archive.string()}).exitStatus, 0);
  EXPECT_EQ(readBytes(archive), after);
  const auto listed = runTool({"/L", archive.string()});
  EXPECT_TRUE(listed.output.ends_with(" bytes, 0 unreferenced\n")) << listed.output;
}

TEST(Compact, WritesANewOutputAndNeverReplacesAnotherFile) {
  ScratchDir scratch;
  const auto before = rangesArchive();
  const fs::path archive = scratch.path / "a.vbq";
  writeFile(archive, before);
  const fs::path output = scratch.path / "b.vbq";
  writeFile(output, "someone else's");
  auto result = runTool({"/C", archive.string(), output.string()});
  EXPECT_EQ(result.exitStatus, 255);
  EXPECT_EQ(result.output, "Output file " + shownPath(output) + " exists\n");
  EXPECT_EQ(readFile(output), "someone else's");
  EXPECT_EQ(readBytes(archive), before);

  fs::remove(output);
  result = runTool({"/c", archive.string(), output.string()});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(readBytes(archive), before) << "the archive itself stays as it was";
  const auto compacted = readBytes(output);
  EXPECT_EQ(compacted.size(), kArea + 430);
  EXPECT_EQ(listTree(scratch.path), (std::vector<std::string>{"a.vbq", "b.vbq"}));

  // In place, the result is the same.
  ASSERT_EQ(runTool({"/C", archive.string(), archive.string()}).exitStatus, 0);
  EXPECT_EQ(readBytes(archive), compacted);

  result = runTool({"/C", archive.string(), (scratch.path / "none" / "c.vbq").string()});
  EXPECT_EQ(result.exitStatus, 255);
  EXPECT_EQ(withoutReasons(result.output),
            "Can't write file " + shownPath(scratch.path / "none" / "c.vbq") + ": \n");
}

TEST(Compact, ExpandsToTheSameFilesAfterGroupRuns) {
  ScratchDir scratch;
  const fs::path archive = scratch.path / "a.vbq";
  const fs::path tree = scratch.path / "tree";
  std::vector<TestEntry> entries;
  for (int i = 0; i < 40; ++i)
    entries.push_back(
        {.name = "d" + std::to_string(i % 4) + "\\f" + std::to_string(i),
         .data = pattern(static_cast<std::size_t>(i) * 997, static_cast<unsigned>(i))});
  writeFile(archive, buildArchive(entries));
  for (int i = 0; i < 40; i += 3)
    writeFile(archive_check::nativePath(tree, entries[static_cast<std::size_t>(i)].name),
              pattern(static_cast<std::size_t>(i) * 13 + 1, 500u + static_cast<unsigned>(i)));
  ASSERT_EQ(runTool({"/P", archive.string(), tree.string()}).exitStatus, 0);
  ASSERT_EQ(runTool({"/P", archive.string(), tree.string()}).exitStatus, 0);
  const auto grown = readBytes(archive);
  const fs::path before = scratch.path / "before";
  ASSERT_EQ(runTool({"/E", archive.string(), before.string()}).exitStatus, 0);

  ASSERT_EQ(runTool({"/C", archive.string(), archive.string()}).exitStatus, 0);
  const fs::path after = scratch.path / "after";
  ASSERT_EQ(runTool({"/E", archive.string(), after.string()}).exitStatus, 0);
  const auto files = listTree(before);
  ASSERT_EQ(listTree(after), files);
  for (const std::string &file : files) {
    if (!file.ends_with('/')) {
      EXPECT_EQ(readFile(after / file), readFile(before / file)) << file;
    }
  }
  std::uint64_t referenced = 0;
  for (std::size_t i = 0; i < entries.size(); ++i)
    referenced += readLe32(grown, field(i, 108));
  EXPECT_EQ(fs::file_size(archive), kArea + referenced);
}

TEST(Compact, RefusesDamagedArchivesAndWritesNothing) {
  ScratchDir scratch;
  const fs::path archive = scratch.path / "a.vbq";
  const auto past = buildArchive(
      {{.name = "a", .data = "aa"}, {.name = "b\x01", .data = "b", .dataOffset = 0xFFFF'FF00u}});
  writeFile(archive, past);
  auto result = runTool({"/C", archive.string(), archive.string()});
  EXPECT_EQ(result.exitStatus, 255);
  EXPECT_EQ(result.output,
            "Data of entry 1 b\\x01 lies past the end of dir file " + shownPath(archive) + "\n");
  EXPECT_EQ(readBytes(archive), past);

  const auto sound = buildArchive({{.name = "a", .data = "a"}});
  const std::vector<std::uint8_t> cut(sound.begin(), sound.begin() + 64);
  writeFile(archive, cut);
  result = runTool({"/C", archive.string(), (scratch.path / "out.vbq").string()});
  EXPECT_EQ(result.exitStatus, 255);
  EXPECT_EQ(result.output, "Dir file " + shownPath(archive) + " is too short\n");
  EXPECT_EQ(listTree(scratch.path), std::vector<std::string>{"a.vbq"});
}

TEST(Compact, InPlaceKeepsThePermissions) {
  if (testing_support::toolCommand().windowsPaths)
    GTEST_SKIP() << "POSIX permission bits";
  ScratchDir scratch;
  const fs::path archive = scratch.path / "a.vbq";
  writeFile(archive, rangesArchive());
  ASSERT_EQ(chmod(archive.c_str(), 0640), 0);
  ASSERT_EQ(runTool({"/C", archive.string(), archive.string()}).exitStatus, 0);
  struct stat st;
  ASSERT_EQ(stat(archive.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Entries whose bytes, moved behind the directory area, would end past what
// a 32-bit offset and size can reach: the archive points into its own area,
// so the compacted one grows. Sparse files make the 4 GiB cost no disk; the
// run must refuse before it writes anything.
TEST(Compact, RefusesALayoutThatWouldEndPast4GiB) {
  constexpr std::uint64_t kLimit = 0xFFFF'FFFFu;
  struct Case {
    std::uint64_t length; // of the old archive
    bool inPlace;
    std::size_t refused; // the first entry whose new bytes would end too far
    std::string name;
  };
  const Case cases[] = {
      {kLimit, false, 1, "big"},              // the new archive would be an area longer
      {kLimit + 1 - kArea, true, 2, "small"}, // its last byte would be one too far
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    ScratchDir scratch;
    const fs::path archive = scratch.path / "a.vbq";
    const fs::path output = c.inPlace ? archive : scratch.path / "out.vbq";
    const std::uint32_t big = static_cast<std::uint32_t>(c.length - kArea - 16);
    auto image = buildArchive(
        {{.name = "area", .data = ""}, {.name = "big", .data = ""}, {.name = "small", .data = ""}});
    image.resize(kArea);
    putLe32(image, field(0, 104), 0);
    putLe32(image, field(0, 108), static_cast<std::uint32_t>(kArea));
    putLe32(image, field(1, 104), static_cast<std::uint32_t>(kArea));
    putLe32(image, field(1, 108), big);
    putLe32(image, field(2, 104), static_cast<std::uint32_t>(kArea) + big);
    putLe32(image, field(2, 108), 16);
    writeFile(archive, image);
    fs::resize_file(archive, c.length);

    const auto result = runTool({"/C", archive.string(), output.string()});
    EXPECT_EQ(result.exitStatus, 255);
    EXPECT_EQ(result.output, "Data of entry " + std::to_string(c.refused) + " " + c.name +
                                 " would end past the 4 GiB - 1 limit (4294967295 bytes) of " +
                                 shownPath(output) + "\n");
    EXPECT_EQ(listTree(scratch.path), std::vector<std::string>{"a.vbq"});
    EXPECT_EQ(fs::file_size(archive), c.length);
    std::vector<std::uint8_t> area(kArea);
    std::ifstream(archive, std::ios::binary)
        .read(reinterpret_cast<char *>(area.data()), static_cast<std::streamsize>(kArea));
    EXPECT_EQ(area, image) << "the directory area changed";
  }
}

// The names by which OUTPUT can lead to the archive itself. In place means
// the file: a symbolic link stays a link and the file it names is
// compacted. A file with other names (hard links) is refused in place, as
// the others would keep the old bytes; to a new file it is fine.
TEST(Compact, InPlaceMeansTheFileWhateverNameLeadsToIt) {
  const std::string refusedLinks = "Can't compact dir file %s in place: it has 2 names (hard "
                                   "links), and the others would keep the old bytes; compact it "
                                   "to a new file instead\n";
  struct Case {
    std::string archive;
    std::string output;
    bool compacted;        // game/data.vbq compacted, every other name as it was
    std::string refusal;   // otherwise this message, %s the archive's path
    bool hardLink = false; // hard.vbq is a second name of game/data.vbq
  };
  const Case cases[] = {
      {"mod/data.vbq", "mod/data.vbq", true, ""},    // a link to the archive, in place
      {"game/data.vbq", "mod/data.vbq", true, ""},   // OUTPUT a link to ARCHIVE
      {"mod/data.vbq", "game/data.vbq", true, ""},   // OUTPUT the file ARCHIVE links to
      {"game/data.vbq", "alias/data.vbq", true, ""}, // the same file through a linked folder
      {"game/data.vbq", "hard.vbq", false, refusedLinks, true}, // OUTPUT a hard link
      {"hard.vbq", "hard.vbq", false, refusedLinks, true},      // in place, with two names
      {"mod/data.vbq", "new.vbq", true, "", true}, // a new file is fine with hard links
  };
  const auto before = rangesArchive();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.archive + " " + c.output);
    ScratchDir scratch;
    const fs::path real = scratch.path / "game" / "data.vbq";
    writeFile(real, before);
    fs::create_directories(scratch.path / "mod");
    fs::create_symlink("../game/data.vbq", scratch.path / "mod" / "data.vbq");
    fs::create_directory_symlink("game", scratch.path / "alias");
    if (c.hardLink)
      fs::create_hard_link(real, scratch.path / "hard.vbq");
    const auto tree = listTree(scratch.path);

    const fs::path archive = scratch.path / c.archive;
    const fs::path output = scratch.path / c.output;
    const auto result = runTool({"/C", archive.string(), output.string()});
    const bool toNewFile = c.output == "new.vbq";
    const std::uint64_t newLength = kArea + 430;
    if (c.compacted) {
      EXPECT_EQ(result.exitStatus, 0);
      EXPECT_EQ(result.output, shownPath(output) + ": " + std::to_string(newLength) +
                                   " bytes, was " + std::to_string(before.size()) + "\n");
    } else {
      EXPECT_EQ(result.exitStatus, 255);
      char expected[400];
      std::snprintf(expected, sizeof expected, c.refusal.c_str(), shownPath(archive).c_str());
      EXPECT_EQ(result.output, expected);
    }
    auto expectedTree = tree;
    if (toNewFile) {
      expectedTree.push_back("new.vbq");
      std::sort(expectedTree.begin(), expectedTree.end());
    }
    EXPECT_EQ(listTree(scratch.path), expectedTree);
    ASSERT_TRUE(fs::is_symlink(scratch.path / "mod" / "data.vbq")) << "the link was replaced";
    EXPECT_EQ(fs::read_symlink(scratch.path / "mod" / "data.vbq"), "../game/data.vbq");
    EXPECT_TRUE(fs::is_symlink(scratch.path / "alias"));
    const bool realCompacted = c.compacted && !toNewFile;
    EXPECT_EQ(fs::file_size(real), realCompacted ? newLength : before.size());
    if (c.hardLink) {
      EXPECT_TRUE(fs::equivalent(real, scratch.path / "hard.vbq")) << "a name lost its file";
      EXPECT_EQ(fs::hard_link_count(real), 2u);
    }
    if (toNewFile) {
      EXPECT_EQ(fs::file_size(output), newLength);
    }
  }
}

// Runs the tool as the user nobody (uid and gid 65534, no other groups).
testing_support::RunResult runAsNobody(const std::vector<std::string> &args) {
  std::vector<std::string> words = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                    toolCommand().tool};
  words.insert(words.end(), args.begin(), args.end());
  return testing_support::runCommand(words);
}

struct Owner {
  uid_t user;
  gid_t group;
  mode_t mode;
};

Owner ownerOf(const fs::path &path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return {st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
}

// In place the archive keeps its owner, group and permission bits; where
// the run can't give them to the new file, or may not write the archive
// itself (as update mode must), it is left alone.
TEST(Compact, InPlaceKeepsTheOwnerOrRefuses) {
  if (toolCommand().windowsPaths || geteuid() != 0)
    GTEST_SKIP() << "POSIX owners, and root to give files away";
  constexpr uid_t kNobody = 65534;
  struct Case {
    bool asNobody;
    Owner owner;
    std::string refusal; // %s the archive's path; empty: compacted
  };
  const Case cases[] = {
      {false, {kNobody, kNobody, 0600}, ""}, // root compacts nobody's file for nobody
      {true, {kNobody, kNobody, 0640}, ""},  // nobody compacts a file of its own
      {false, {kNobody, 0, 02750}, ""},      // set-group-id bit and all
      {true,
       {kNobody, 0, 0664},
       "Can't compact dir file %s in place: the new file can't "
       "have its owner and group (Operation not permitted); compact "
       "it to a new file instead\n"},                            // a group nobody is not in
      {true, {0, 0, 0444}, "Can't update data file %s\n"},       // read-only, root's
      {true, {0, kNobody, 0644}, "Can't update data file %s\n"}, // root's, nobody may read
  };
  const auto before = rangesArchive();
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.owner.user) + ":" + std::to_string(c.owner.group) + " " +
                 std::to_string(c.owner.mode) + (c.asNobody ? " as nobody" : " as root"));
    ScratchDir scratch;
    ASSERT_EQ(chmod(scratch.path.c_str(), 0755), 0);
    // A folder everybody may write: the new file could be made there.
    const fs::path folder = scratch.path / "shared";
    fs::create_directory(folder);
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    const fs::path archive = folder / "own.vbq";
    writeFile(archive, before);
    ASSERT_EQ(chown(archive.c_str(), c.owner.user, c.owner.group), 0);
    ASSERT_EQ(chmod(archive.c_str(), c.owner.mode), 0);

    const std::vector<std::string> args = {"/C", archive.string(), archive.string()};
    const auto result = c.asNobody ? runAsNobody(args) : runTool(args);
    if (c.refusal.empty()) {
      EXPECT_EQ(result.exitStatus, 0) << result.output;
      EXPECT_EQ(fs::file_size(archive), kArea + 430);
    } else {
      EXPECT_EQ(result.exitStatus, 255);
      char expected[400];
      std::snprintf(expected, sizeof expected, c.refusal.c_str(), shownPath(archive).c_str());
      EXPECT_EQ(result.output, expected);
      EXPECT_EQ(readBytes(archive), before);
    }
    const Owner after = ownerOf(archive);
    EXPECT_EQ(after.user, c.owner.user);
    EXPECT_EQ(after.group, c.owner.group);
    EXPECT_EQ(after.mode, c.owner.mode);
    EXPECT_EQ(listTree(folder), std::vector<std::string>{"own.vbq"});
  }
  // The owner can still use the archive compacted for it by root.
  ScratchDir scratch;
  ASSERT_EQ(chmod(scratch.path.c_str(), 0755), 0);
  const fs::path archive = scratch.path / "own.vbq";
  writeFile(archive, before);
  ASSERT_EQ(chown(archive.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(archive.c_str(), 0600), 0);
  ASSERT_EQ(runTool({"/C", archive.string(), archive.string()}).exitStatus, 0);
  const auto listed = runAsNobody({"/L", archive.string()});
  EXPECT_EQ(listed.output, runTool({"/L", archive.string()}).output);
  EXPECT_TRUE(listed.output.ends_with(" bytes, 0 unreferenced\n")) << listed.output;
}

// The files beside the archive whose names compact mode gives its
// temporary files.
std::vector<std::string> temporaryFiles(const fs::path &folder) {
  std::vector<std::string> found;
  for (const std::string &name : listTree(folder)) {
    if (name.find(".zarnik-") != std::string::npos)
      found.push_back(name);
  }
  return found;
}

// A signal that ends the tool during a compaction leaves no temporary file,
// with nameless files (the new archive has no name until it replaces the
// old one) and without (its temporary name is removed before the process
// ends as the signal asks). One that comes during the last step waits until
// the new archive is in place.
TEST(Compact, ASignalLeavesNoTemporaryFile) {
  REQUIRE_FAULT_SHIM();
  struct Case {
    int signal;
    bool nameless;
    std::string at; // the call the run is held at
    bool inPlace;
  };
  const Case cases[] = {
      {SIGINT, true, "copy_file_range", true},   {SIGINT, false, "copy_file_range", true},
      {SIGTERM, false, "copy_file_range", true}, {SIGHUP, false, "copy_file_range", false},
      {SIGTERM, true, "rename", true},           {SIGINT, false, "rename", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) +
                 (c.nameless ? ", nameless at " : ", named at ") + c.at +
                 (c.inPlace ? ", in place" : ", to a new file"));
    ScratchDir scratch;
    const fs::path folder = scratch.path / "game";
    const fs::path archive = folder / "a.vbq";
    const auto before = rangesArchive();
    writeFile(archive, before);
    const fs::path pause = scratch.path / "pause";
    fs::create_directories(pause);
    testing_support::FaultPlan plan{.rules = {{.action = "pause", .calls = c.at}},
                                    .pauseFolder = pause};
    if (!c.nameless)
      plan.disable.push_back("tmpfile");
    const fs::path output = c.inPlace ? archive : folder / "b.vbq";
    StartedTool tool = startTool({"/C", archive.string(), output.string()},
                                 {.environment = faultEnvironment(plan)});
    ASSERT_TRUE(appearsWithin(pause / "reached", 10'000));
    // The run is where the case wants it: a temporary name there or not.
    const bool named = !c.nameless || c.at == "rename";
    EXPECT_EQ(temporaryFiles(folder).size(), named ? 1u : 0u);
    kill(tool.pid, c.signal);
    // Held in the copy, the run ends by the signal where it is (however late
    // a loaded machine delivers it); held at the rename, it goes on once let
    // go, and ends by the signal then.
    if (c.at == "rename") {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_FALSE(endsWithin(tool, 0)) << "the signal did not wait for the last step";
    } else {
      EXPECT_TRUE(endsWithin(tool, 30'000)) << "the signal did not end the run where it was";
    }
    writeFile(pause / "release", "");
    const auto result = finishTool(tool);
    EXPECT_EQ(result.signal, c.signal);
    EXPECT_EQ(temporaryFiles(folder), std::vector<std::string>{});
    EXPECT_EQ(listTree(folder), std::vector<std::string>{"a.vbq"});
    if (c.at == "rename") {
      EXPECT_EQ(fs::file_size(archive), kArea + 430) << "the last step did not finish";
    } else {
      EXPECT_EQ(readBytes(archive), before);
    }
  }
}

// The name compact mode gives the new archive beside the one it replaces:
// the archive's name, a fixed mark, six random letters or digits, '-', and
// FNV-1a of all that before it, in eight hexadecimal digits.
std::string replacementName(const std::string &archiveName, const std::string &random) {
  const std::string named = "." + archiveName + ".zarnik-replacement-" + random + "-";
  std::uint32_t hash = 2166136261u;
  for (const char c : named) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  char check[9];
  std::snprintf(check, sizeof check, "%08X", static_cast<unsigned>(hash));
  return named + check;
}

// The notice of a run that found a file named like a leftover of its own
// but without the check, and left it.
std::string leftNotice(const fs::path &file) {
  return "Left file " + shownPath(file) + ": nothing shows that zarnik made it\n";
}

std::size_t occurrences(const std::string &text, const std::string &part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// What an interrupted compaction in place left beside the archive goes with
// the next run that holds the archive's exclusive lock, whatever it holds
// (an empty one, as a kill at its first instant leaves, too), where its name
// carries the check. A file that is only named like one (someone's, or one
// that a version of the tool without the check left) stays, and the run
// says so once; other archives' files, and names that merely look alike,
// stay without a word; a run that only reads the archive touches none.
TEST(Compact, TheNextRunRemovesOnlyWhatCarriesTheCheck) {
  const bool foldsCase = toolCommand().windowsPaths;
  enum class Fate { Removed, LeftAndNamed, LeftSilently };
  struct Leftover {
    std::string name;
    std::string bytes;
    Fate fate;
  };
  const std::string whole(kArea, '\0');
  const std::string made = replacementName("a.vbq", "Ab3dE9");
  std::string wrongCheck = replacementName("a.vbq", "Ab3dE9");
  wrongCheck.back() = wrongCheck.back() == '0' ? '1' : '0';
  const std::vector<Leftover> files = {
      {".a.vbq.zarnik-backup", "someone's notes", Fate::LeftAndNamed},
      {".a.vbq.zarnik-Ab3dE9", whole, Fate::LeftAndNamed}, // named as before the check
      {wrongCheck, "", Fate::LeftAndNamed},
      {".a.vbq.zarnik-replacement-notes", "someone's", Fate::LeftAndNamed},
      {made + ".a", "", Fate::LeftAndNamed},
      {made, "", Fate::Removed},                                      // killed at once
      {replacementName("a.vbq", "000000"), whole, Fate::Removed},     // killed late
      {replacementName("A.vbq", "zZ9aA0"), "",                        // the same archive's
       foldsCase ? Fate::Removed : Fate::LeftSilently},               // where case does not count
      {replacementName("b.vbq", "Ab3dE9"), "", Fate::LeftSilently},   // another archive's
      {".b.vbq.zarnik-Ab3dE9", "", Fate::LeftSilently},               // and as named before
      {".a.vbq.zarnik-Ab3dE", "", Fate::LeftSilently},                // too short
      {".a.vbq.zarnik-Ab3-E9", "", Fate::LeftSilently},               // not a letter or digit
      {".zarnik-Ab3dE9", "", Fate::LeftSilently},                     // expand mode's
      {made.substr(1), "", Fate::LeftSilently},                       // not hidden
  };
  const std::string folder = replacementName("a.vbq", "Folder");
  for (const std::string mode : {"/C", "/U", "/P", "/L"}) {
    SCOPED_TRACE(mode);
    ScratchDir scratch;
    const fs::path dir = fs::canonical(scratch.path);
    const fs::path archive = dir / "a.vbq";
    writeFile(archive, buildArchive({{.name = "f", .data = "old"}}));
    const fs::path tree = dir / "tree";
    writeFile(tree / "f", "new");
    for (const Leftover &file : files)
      writeFile(dir / file.name, file.bytes);
    fs::create_directory(dir / folder);
    const auto result =
        runTool({mode, archive.string(), mode == "/C" ? archive.string() : tree.string()});
    EXPECT_NE(result.exitStatus, 255) << result.output;
    // A run that only reads the archive holds no exclusive lock.
    const bool locked = mode != "/L";
    std::size_t named = 0;
    for (const Leftover &file : files) {
      SCOPED_TRACE(file.name);
      const bool removed = file.fate == Fate::Removed && locked;
      EXPECT_EQ(fs::exists(dir / file.name), !removed);
      if (!removed && fs::exists(dir / file.name)) {
        EXPECT_EQ(readFile(dir / file.name), file.bytes);
      }
      const std::size_t notices = file.fate == Fate::LeftAndNamed && locked ? 1 : 0;
      EXPECT_EQ(occurrences(result.output, leftNotice(dir / file.name)), notices);
      named += notices;
    }
    EXPECT_EQ(occurrences(result.output, "Left file "), named) << result.output;
    EXPECT_TRUE(fs::is_directory(dir / folder));
    const auto listed = runTool({"/L", archive.string()});
    EXPECT_EQ(listed.exitStatus, 0) << listed.output;
  }
}

// A compaction in place killed where no handler sees it leaves its new
// archive under a name with the check: empty where the kill came as the file
// was made (named from the start, where the file system has no nameless
// files), whole where it came at the rename. The next /C, /U or /P removes
// it, without a word about it.
TEST(Compact, WhatAKilledCompactionLeftGoesWithTheNextRun) {
  REQUIRE_FAULT_SHIM();
  struct Case {
    std::string name;
    bool nameless;
    std::string killedAt; // "open": as the replacement is made
    bool empty;
  };
  const Case cases[] = {
      {"named from the start, killed as it is made", false, "open", true},
      {"nameless, killed at the rename", true, "rename", false},
  };
  for (const Case &c : cases) {
    for (const std::string mode : {"/C", "/U", "/P"}) {
      SCOPED_TRACE(c.name + ", then " + mode);
      ScratchDir scratch;
      const fs::path dir = fs::canonical(scratch.path);
      const fs::path archive = dir / "a.vbq";
      const auto before = buildArchive({{.name = "f", .data = "first"}, {.name = "g", .data = "2"}});
      writeFile(archive, before);
      const fs::path tree = dir / "tree";
      fs::create_directory(tree);
      const fs::path expected = tree / "compacted.vbq";
      ASSERT_EQ(runTool({"/C", archive.string(), expected.string()}).exitStatus, 0);
      const auto compacted = fs::file_size(expected);
      fs::remove(expected);
      const std::vector<std::string> disable =
          c.nameless ? std::vector<std::string>{} : std::vector<std::string>{"tmpfile"};
      // The open that makes the replacement, found in a run that is let be.
      testing_support::FaultRule rule{.action = "kill", .calls = c.killedAt};
      if (c.killedAt == "open") {
        const fs::path copy = dir / "copy.vbq";
        writeFile(copy, before);
        const fs::path log = dir / "calls.log";
        ASSERT_EQ(runTool({"/C", copy.string(), copy.string()},
                          {.environment = faultEnvironment({.disable = disable, .log = log})})
                      .exitStatus,
                  0);
        unsigned long opens = 0;
        for (const auto &call : testing_support::readShimLog(log)) {
          if (call.name != "open")
            continue;
          ++opens;
          if (call.path.find(".copy.vbq.zarnik-replacement-") != std::string::npos)
            break;
        }
        fs::remove(log);
        fs::remove(copy);
        rule = {.action = "kill-after", .calls = "open", .at = opens};
      }
      const auto killed =
          runTool({"/C", archive.string(), archive.string()},
                  {.environment = faultEnvironment({.rules = {rule}, .disable = disable})});
      ASSERT_EQ(killed.signal, SIGKILL) << killed.output;
      ASSERT_EQ(readBytes(archive), before);
      std::vector<std::string> left;
      for (const std::string &item : listTree(dir))
        if (item != "a.vbq" && item != "tree/")
          left.push_back(item);
      ASSERT_EQ(left.size(), 1u);
      const std::string prefix = ".a.vbq.zarnik-replacement-";
      ASSERT_TRUE(left[0].starts_with(prefix)) << left[0];
      EXPECT_EQ(left[0], replacementName("a.vbq", left[0].substr(prefix.size(), 6)));
      EXPECT_EQ(fs::file_size(dir / left[0]), c.empty ? 0u : compacted);

      const auto next = runTool({mode, archive.string(), mode == "/C" ? archive.string() : tree.string()});
      EXPECT_EQ(next.exitStatus, 0) << next.output;
      EXPECT_EQ(next.output.find("Left file"), std::string::npos) << next.output;
      EXPECT_EQ(listTree(dir), (std::vector<std::string>{"a.vbq", "tree/"}));
      EXPECT_EQ(runTool({"/L", archive.string()}).exitStatus, 0);
    }
  }
}

// A file name so long that its replacement's name would not fit in one path
// level (reached through a short link, as the archive's path itself must be
// short): the temporary name stands for it by its first bytes and a hash of
// the whole, and the next run still tells it from the temporary file of
// another archive with the same first bytes.
TEST(Compact, ALongNamedArchiveIsCompactedInPlaceAndItsLeftoverFound) {
  REQUIRE_FAULT_SHIM();
  ScratchDir scratch;
  const std::string common(235, 'n');
  const fs::path real = scratch.path / (common + "-first.vbq");
  const fs::path other = scratch.path / (common + "-other.vbq");
  const auto before = rangesArchive();
  writeFile(real, before);
  writeFile(other, before);
  fs::create_symlink(real.filename(), scratch.path / "a.vbq");
  fs::create_symlink(other.filename(), scratch.path / "b.vbq");
  const auto killed = faultEnvironment(
      {.rules = {{.action = "kill", .calls = "copy_file_range"}}, .disable = {"tmpfile"}});
  const std::string a = (scratch.path / "a.vbq").string();
  const std::string b = (scratch.path / "b.vbq").string();
  ASSERT_EQ(runTool({"/C", a, a}, {.environment = killed}).signal, SIGKILL);
  ASSERT_EQ(runTool({"/C", b, b}, {.environment = killed}).signal, SIGKILL);
  const auto leftovers = temporaryFiles(scratch.path);
  ASSERT_EQ(leftovers.size(), 2u);
  for (const std::string &name : leftovers) {
    EXPECT_LE(name.size(), 255u) << name;
    EXPECT_TRUE(name.starts_with("." + common.substr(0, 200))) << name;
  }

  const auto result = runTool({"/C", a, a});
  EXPECT_EQ(result.exitStatus, 0) << result.output;
  EXPECT_EQ(fs::file_size(real), kArea + 430);
  const auto left = temporaryFiles(scratch.path);
  ASSERT_EQ(left.size(), 1u) << "removed none or both";
  EXPECT_EQ(runTool({"/C", b, b}).exitStatus, 0);
  EXPECT_EQ(temporaryFiles(scratch.path), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_symlink(scratch.path / "a.vbq"));
}

} // namespace
