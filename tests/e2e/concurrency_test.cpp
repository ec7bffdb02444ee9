// Runs of the tool over the same archive at the same time. The runs take
// turns through an advisory lock on the archive; these tests start them
// together many times, and hold one run still at a chosen call (through the
// shim) while another starts, to see that the other waits. The same
// interleavings with the lock taken away show what the checks would catch.
#include "tests/e2e/archive_check.h"
#include "tests/e2e/e2e.h"

#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using archive_check::EntryStates;
using archive_check::pattern;
using testing_support::appearsWithin;
using testing_support::endsWithin;
using testing_support::faultEnvironment;
using testing_support::FaultPlan;
using testing_support::FaultRule;
using testing_support::finishTool;
using testing_support::StartedTool;
using testing_support::startTool;

// How long a run that waits for another is given to show that it waits, and
// how long one that doesn't wait is given to end.
constexpr int kWaits = 300;
constexpr int kEnds = 10'000;

// An archive whose entries two trees fill: "a" names only in the first,
// "b" names only in the second, "s" names in both with different bytes.
struct TwoTrees {
  ScratchDir scratch;
  fs::path archive = scratch.path / "a.vbq";
  fs::path trees[2] = {scratch.path / "one", scratch.path / "two"};
  std::vector<std::string> names;
  std::vector<std::uint8_t> before;
  std::vector<std::optional<std::string>> files[2]; // per entry, per tree

  explicit TwoTrees(std::size_t perKind, std::size_t size) {
    std::vector<TestEntry> entries;
    for (const char kind : {'a', 'b', 's'}) {
      for (std::size_t i = 0; i < perKind; ++i) {
        const std::string name = std::string(1, kind) + std::to_string(i);
        names.push_back(name);
        entries.push_back({.name = name, .data = "old " + name});
        for (int t = 0; t < 2; ++t) {
          std::optional<std::string> bytes;
          if (kind == 's' || kind == "ab"[t]) {
            bytes = pattern(size + i * 13 + static_cast<std::size_t>(t) * 7,
                            static_cast<unsigned>(names.size() * 2 + static_cast<std::size_t>(t)));
            writeFile(trees[t] / name, *bytes);
          }
          files[t].push_back(bytes);
        }
      }
    }
    before = buildArchive(entries);
    writeFile(archive, before);
  }

  std::vector<std::string> args(int t) const { return {"/P", archive.string(), trees[t].string()}; }

  // Empty if the archive holds both runs' appends whole, one behind the other
  // (first, then second), and every entry points at what the later of the two
  // wrote for it, or the earlier where the later had no file.
  std::string checkBothApplied(int first, int second) const {
    const auto after = readBytes(archive);
    std::string tail;
    for (const int t : {first, second})
      for (const auto &bytes : files[t])
        tail += bytes.value_or("");
    if (after.size() != before.size() + tail.size())
      return "the archive is " + std::to_string(after.size()) + " bytes long, not " +
             std::to_string(before.size() + tail.size());
    if (std::string(after.begin() + static_cast<long>(before.size()), after.end()) != tail)
      return "the appended bytes are not both runs' files one behind the other";
    std::vector<EntryStates> states;
    for (std::size_t i = 0; i < names.size(); ++i)
      states.push_back({"old " + names[i], files[second][i] ? files[second][i] : files[first][i]});
    std::size_t fresh = 0;
    std::string whole = archive_check::checkWhole(before, after, states, &fresh);
    if (!whole.empty())
      return whole;
    if (fresh != names.size())
      return std::to_string(names.size() - fresh) + " entries lost their new bytes";
    return {};
  }
};

TEST(Concurrency, TwoGroupRunsStartedTogetherLoseNothing) {
  TwoTrees trees(12, 40'000);
  constexpr int kRounds = 40;
  int secondWaited = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    writeFile(trees.archive, trees.before);
    StartedTool runs[2] = {startTool(trees.args(0)), startTool(trees.args(1))};
    const auto one = finishTool(runs[0]);
    const auto two = finishTool(runs[1]);
    ASSERT_EQ(one.exitStatus, 0) << one.output;
    ASSERT_EQ(two.exitStatus, 0) << two.output;
    // Whichever got the lock first appended first.
    const std::string oneFirst = trees.checkBothApplied(0, 1);
    const std::string twoFirst = trees.checkBothApplied(1, 0);
    ASSERT_TRUE(oneFirst.empty() || twoFirst.empty())
        << "first one, then two: " << oneFirst << "\nfirst two, then one: " << twoFirst;
    secondWaited += twoFirst.empty() ? 1 : 0;
  }
  std::printf("%d rounds, the second run started went first in %d\n", kRounds, secondWaited);
}

// Holds the first run still inside its appends and starts the second: the
// second must wait for the first to finish, and then append behind it.
TEST(Concurrency, ASecondGroupRunWaitsForTheFirst) {
  REQUIRE_FAULT_SHIM();
  for (const bool locked : {true, false}) {
    SCOPED_TRACE(locked ? "with the lock" : "without the lock");
    TwoTrees trees(6, 30'000);
    const fs::path pause = trees.scratch.path / "pause";
    fs::create_directories(pause);
    FaultPlan held{.rules = {{.action = "pause", .calls = "copy_file_range|pwrite", .at = 3}},
                   .pauseFolder = pause};
    std::vector<std::string> free;
    if (!locked) {
      held.disable.push_back("flock");
      free = faultEnvironment({.disable = {"flock"}});
    }
    StartedTool first = startTool(trees.args(0), {.environment = faultEnvironment(held)});
    ASSERT_TRUE(appearsWithin(pause / "reached", 10'000));
    StartedTool second = startTool(trees.args(1), {.environment = free});
    const bool waited = !endsWithin(second, locked ? kWaits : kEnds);
    writeFile(pause / "release", "");
    const auto one = finishTool(first);
    const auto two = finishTool(second);
    EXPECT_EQ(one.exitStatus, 0);
    EXPECT_EQ(two.exitStatus, 0);
    if (locked) {
      EXPECT_TRUE(waited) << "the second run did not wait for the lock";
      EXPECT_EQ(trees.checkBothApplied(0, 1), "");
    } else {
      // The check sees what happens without the lock: the second run's
      // appends are overwritten and its entries lost.
      EXPECT_FALSE(waited);
      EXPECT_NE(trees.checkBothApplied(0, 1), "");
      EXPECT_NE(trees.checkBothApplied(1, 0), "");
    }
  }
}

// An archive with many entries and a file for each, so that the directory
// fills several pages.
struct ManyEntries {
  ScratchDir scratch;
  fs::path archive = scratch.path / "a.vbq";
  fs::path tree = scratch.path / "tree";
  std::vector<TestEntry> entries;

  ManyEntries() {
    for (std::size_t i = 0; i < 200; ++i) {
      const std::string name = "e" + std::to_string(i);
      entries.push_back({.name = name, .data = "old " + name});
      writeFile(tree / name, "new " + name);
    }
    writeFile(archive, buildArchive(entries));
  }

  // How many of the files of an expand run hold the old bytes and how many
  // the new ones; -1 for both if any holds neither.
  std::pair<int, int> oldAndNew(const fs::path &out) const {
    int old = 0;
    int fresh = 0;
    for (const TestEntry &entry : entries) {
      const std::string bytes = readFile(out / entry.name);
      if (bytes == entry.data)
        ++old;
      else if (bytes == "new " + entry.name)
        ++fresh;
      else
        return {-1, -1};
    }
    return {old, fresh};
  }
};

// Holds a group run still half way through writing the directory back and
// starts an expand run: it must wait, and then see the whole new directory.
TEST(Concurrency, ExpandDuringAGroupRunSeesAWholeDirectory) {
  REQUIRE_FAULT_SHIM();
  for (const bool locked : {true, false}) {
    SCOPED_TRACE(locked ? "with the lock" : "without the lock");
    ManyEntries m;
    const fs::path pause = m.scratch.path / "pause";
    fs::create_directories(pause);
    // The write-back is the first pwrite that does not make the file longer;
    // it stops after two pages, which hold about half of the entries.
    FaultPlan held{.rules = {{.action = "pause", .calls = "pwrite", .arg = 8192}},
                   .pauseFolder = pause};
    std::vector<std::string> free;
    if (!locked) {
      held.disable.push_back("flock");
      free = faultEnvironment({.disable = {"flock"}});
    }
    StartedTool group = startTool({"/P", m.archive.string(), m.tree.string()},
                                  {.environment = faultEnvironment(held)});
    ASSERT_TRUE(appearsWithin(pause / "reached", 10'000));
    const fs::path out = m.scratch.path / "out";
    StartedTool expand = startTool({"/E", m.archive.string(), out.string()}, {.environment = free});
    const bool waited = !endsWithin(expand, locked ? kWaits : kEnds);
    writeFile(pause / "release", "");
    EXPECT_EQ(finishTool(group).exitStatus, 0);
    EXPECT_EQ(finishTool(expand).exitStatus, 0);
    const auto [old, fresh] = m.oldAndNew(out);
    if (locked) {
      EXPECT_TRUE(waited) << "expand did not wait for the group run";
      EXPECT_EQ(fresh, 200) << old << " files came out with their old bytes";
    } else {
      EXPECT_FALSE(waited);
      EXPECT_GT(old, 0);
      EXPECT_GT(fresh, 0);
    }
  }
}

// And the other way round: a group run started during an expand run waits
// until expand has written every file from the directory it began with.
TEST(Concurrency, GroupDuringAnExpandRunWaitsForIt) {
  REQUIRE_FAULT_SHIM();
  ManyEntries m;
  const fs::path pause = m.scratch.path / "pause";
  fs::create_directories(pause);
  const fs::path out = m.scratch.path / "out";
  StartedTool expand =
      startTool({"/E", m.archive.string(), out.string()},
                {.environment = faultEnvironment(
                     {.rules = {{.action = "pause", .calls = "copy_file_range|pwrite", .at = 100}},
                      .pauseFolder = pause})});
  ASSERT_TRUE(appearsWithin(pause / "reached", 10'000));
  StartedTool group = startTool({"/P", m.archive.string(), m.tree.string()});
  EXPECT_FALSE(endsWithin(group, kWaits)) << "group mode did not wait for expand mode";
  writeFile(pause / "release", "");
  EXPECT_EQ(finishTool(expand).exitStatus, 0);
  EXPECT_EQ(finishTool(group).exitStatus, 0);
  EXPECT_EQ(m.oldAndNew(out), std::make_pair(200, 0));
  const fs::path again = m.scratch.path / "again";
  ASSERT_EQ(runTool({"/E", m.archive.string(), again.string()}).exitStatus, 0);
  EXPECT_EQ(m.oldAndNew(again), std::make_pair(0, 200));
}

// A group run that waits for the lock while compact mode puts a new archive
// in the old one's place must append to the new one: in the old file, which
// no name leads to any more, its appends would be lost.
TEST(Concurrency, GroupWaitingWhileCompactReplacesTheArchiveAppendsToTheNewOne) {
  REQUIRE_FAULT_SHIM();
  TwoTrees trees(6, 30'000);
  ASSERT_EQ(runTool(trees.args(0)).exitStatus, 0);
  const std::uint64_t grown = fs::file_size(trees.archive);
  const fs::path pause = trees.scratch.path / "pause";
  fs::create_directories(pause);
  StartedTool compact =
      startTool({"/C", trees.archive.string(), trees.archive.string()},
                {.environment = faultEnvironment(
                     {.rules = {{.action = "pause", .calls = "rename"}}, .pauseFolder = pause})});
  ASSERT_TRUE(appearsWithin(pause / "reached", 10'000));
  StartedTool group = startTool(trees.args(1));
  EXPECT_FALSE(endsWithin(group, kWaits)) << "group mode did not wait for compact mode";
  writeFile(pause / "release", "");
  EXPECT_EQ(finishTool(compact).exitStatus, 0);
  EXPECT_EQ(finishTool(group).exitStatus, 0);

  // Every entry gives the bytes of the later run's file where it had one.
  const fs::path out = trees.scratch.path / "out";
  ASSERT_EQ(runTool({"/E", trees.archive.string(), out.string()}).exitStatus, 0);
  std::uint64_t appended = 0;
  for (std::size_t i = 0; i < trees.names.size(); ++i) {
    const auto &later = trees.files[1][i];
    appended += later ? later->size() : 0;
    EXPECT_EQ(readFile(out / trees.names[i]),
              later ? *later : trees.files[0][i].value_or("old " + trees.names[i]))
        << trees.names[i];
  }
  EXPECT_LT(fs::file_size(trees.archive), grown + appended)
      << "the group run's bytes went into the old file";
}

// Takes the lock another run of the tool would hold on the archive at path:
// flock's for the Linux tool; for the Windows tool the byte-range lock at
// 2^62, which Wine keeps as a POSIX record lock. The lock goes with the
// returned descriptor.
int holdRunsLock(const fs::path &path) {
  const int descriptor = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (descriptor < 0)
    return -1;
  if (!testing_support::toolCommand().windowsPaths)
    return flock(descriptor, LOCK_EX) == 0 ? descriptor : -1;
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = off_t{1} << 62;
  range.l_len = 1;
  return fcntl(descriptor, F_SETLK, &range) == 0 ? descriptor : -1;
}

// A run that finds the archive's lock taken says on standard error which
// archive it waits for, once, and waits; it goes on when the lock is free.
// The test holds the lock itself, as another run would.
TEST(Concurrency, EveryModeThatFindsTheLockTakenSaysSoOnStandardErrorAndWaits) {
  ScratchDir scratch;
  const fs::path archive = scratch.path / "a.vbq";
  const fs::path tree = scratch.path / "tree";
  const fs::path errors = scratch.path / "stderr";
  writeFile(archive, buildArchive({{.name = "a", .data = "a"}}));
  writeFile(tree / "a", "a");
  // Standard error of a Windows program is in text mode too.
  const std::string notice = "Waiting for dir file " + shownPath(archive) +
                             ": another run of zarnik is using it" +
                             (testing_support::toolCommand().windowsPaths ? "\r\n" : "\n");
  const std::vector<std::vector<std::string>> runs = {
      {"/E", archive.string(), (scratch.path / "out").string()},
      {"/P", archive.string(), tree.string()},
      {"/U", archive.string(), tree.string()},
      {"/L", archive.string(), tree.string()},
      {"/C", archive.string(), (scratch.path / "compacted.vbq").string()},
      {"/G", archive.string(), "a"},
  };
  for (const auto &args : runs) {
    SCOPED_TRACE(args[0]);
    // Alone, the run says nothing there.
    auto alone = testing_support::runTool(args, {.errorFile = errors});
    EXPECT_EQ(readFile(errors), "");
    fs::remove_all(scratch.path / "out");
    fs::remove(scratch.path / "compacted.vbq");

    const int held = holdRunsLock(archive);
    ASSERT_GE(held, 0);
    StartedTool waiting = startTool(args, {.errorFile = errors});
    bool said = false;
    for (int waited = 0; waited < 10'000 && !said; waited += 5) {
      said = readFile(errors) == notice;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(said) << readFile(errors);
    EXPECT_FALSE(endsWithin(waiting, kWaits)) << "the run did not wait for the lock";
    close(held);
    const auto result = finishTool(waiting);
    EXPECT_EQ(result.exitStatus, alone.exitStatus);
    EXPECT_EQ(result.output, alone.output) << "standard output holds the mode's own lines only";
    EXPECT_EQ(readFile(errors), notice);
    fs::remove_all(scratch.path / "out");
    fs::remove(scratch.path / "compacted.vbq");
  }
}

// With standard error closed as it starts, a run that finds the lock taken
// has nowhere to say so: the notice is lost, and must not land in the first
// file the run opened (the archive, which got it over its entry count).
TEST(Concurrency, AWaitWithStandardErrorClosedLeavesTheArchiveAsAWaitWithIt) {
  if (testing_support::toolCommand().windowsPaths)
    GTEST_SKIP() << "closing Wine's own descriptors would test Wine";
  for (const char *mode : {"/P", "/U", "/C"}) {
    SCOPED_TRACE(mode);
    std::map<std::string, std::string> trees[2];
    int statuses[2] = {};
    for (const bool closed : {false, true}) {
      ScratchDir scratch;
      const fs::path archive = scratch.path / "a.vbq";
      writeFile(archive, buildArchive({{.name = "a", .data = "a"}, {.name = "b", .data = "b"}}));
      writeFile(scratch.path / "tree" / "a", "changed");
      const std::string last =
          std::string(mode) == "/C" ? archive.string() : (scratch.path / "tree").string();
      const int held = holdRunsLock(archive);
      ASSERT_GE(held, 0);
      StartedTool waiting =
          startTool({mode, archive.string(), last},
                    {.closedStreams = closed ? std::vector<int>{2} : std::vector<int>{}});
      EXPECT_FALSE(endsWithin(waiting, kWaits)) << "the run did not wait for the lock";
      close(held);
      statuses[closed] = finishTool(waiting).exitStatus;
      trees[closed] = testing_support::treeContents(scratch.path);
    }
    EXPECT_EQ(statuses[1], statuses[0]);
    EXPECT_EQ(trees[1], trees[0]);
  }
}

} // namespace
