// Runs stopped by SIGKILL at every point where they change something on
// disk. Between two calls that change a file nothing else reaches the disk,
// so killing the tool just before each such call (and in the middle of every
// call that moves bytes, at page boundaries, as a kill during a long write
// does) reaches every state a kill at any moment can leave. The calls are
// found in a run without faults, through the shim's log.
#include "tests/e2e/archive_check.h"
#include "tests/e2e/e2e.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using archive_check::EntryStates;
using archive_check::nativePath;
using archive_check::pattern;
using testing_support::faultEnvironment;
using testing_support::FaultRule;
using testing_support::ShimCall;

struct KillVariant {
  std::string name;
  std::vector<std::string> disable;
};

// One moment to stop the tool at: a rule for the shim, and what it is.
struct KillPoint {
  FaultRule rule;
  std::string what;
};

// Kill points from a run without faults: before each watched call, and
// inside each transfer of more than a page at up to `tearsPerCall` page
// boundaries spread over it (at every page boundary for the transfer that
// `everyPage` accepts, and there at some sector boundaries as well).
std::vector<KillPoint> killPoints(const std::vector<ShimCall> &log, const std::string &watched,
                                  std::size_t tearsPerCall,
                                  const std::function<bool(const ShimCall &)> &everyPage = {},
                                  std::uint64_t everyPageUpTo = 0) {
  std::vector<KillPoint> points;
  unsigned long position = 0;
  for (const ShimCall &call : log) {
    if (("|" + watched + "|").find("|" + call.name + "|") == std::string::npos)
      continue;
    ++position;
    const std::string name = call.name + " #" + std::to_string(position);
    points.push_back({{.action = "kill", .calls = watched, .at = position}, "before " + name});
    const bool transfer =
        call.name == "pwrite" || call.name == "write" || call.name == "copy_file_range";
    if (!transfer || call.size <= 4096)
      continue;
    std::set<std::uint64_t> cuts;
    if (everyPage && everyPage(call)) {
      const std::uint64_t upTo = std::min<std::uint64_t>(call.size, everyPageUpTo);
      for (std::uint64_t cut = 4096; cut < upTo; cut += 4096)
        cuts.insert(cut);
      for (std::uint64_t cut = 512; cut < upTo; cut += 512 * 7)
        cuts.insert(cut);
    } else {
      for (std::size_t k = 1; k <= tearsPerCall; ++k) {
        const std::uint64_t cut = call.size * k / (tearsPerCall + 1) / 4096 * 4096;
        if (cut > 0)
          cuts.insert(cut);
      }
    }
    for (const std::uint64_t cut : cuts)
      points.push_back(
          {{.action = "tear", .calls = watched, .at = position, .arg = static_cast<long>(cut)},
           name + " torn after " + std::to_string(cut) + " bytes"});
  }
  // And once everything is done, just before the process would end.
  points.push_back(
      {{.action = "kill-after", .calls = watched, .at = position}, "after the last call"});
  return points;
}

// --- Group mode ---------------------------------------------------------------

// Many entries over several pages of the directory, one in eleven with a
// file to append: empty, small, and some larger than a piece of the buffered
// copy.
struct GroupCrashFixture {
  ScratchDir scratch;
  fs::path archive = scratch.path / "a.vbq";
  fs::path tree = scratch.path / "tree";
  std::vector<std::uint8_t> before;
  std::vector<EntryStates> states;
  std::size_t present = 0;

  GroupCrashFixture() {
    constexpr std::size_t kEntries = 800;
    std::vector<TestEntry> entries;
    for (std::size_t i = 0; i < kEntries; ++i) {
      const std::string name = "d" + std::to_string(i % 7) + "\\f" + std::to_string(i);
      const std::string old = "old " + std::to_string(i);
      entries.push_back({.name = name, .data = old});
      std::optional<std::string> fresh;
      if (i % 11 == 3) {
        const std::size_t size = i % 50 == 3 ? 0 : (i % 9 == 0 ? 100'000 + i * 37 : 1 + i % 3000);
        fresh = pattern(size, static_cast<unsigned>(i));
        writeFile(nativePath(tree, name), *fresh);
        ++present;
      }
      states.push_back({old, fresh});
    }
    before = buildArchive(entries);
    reset();
  }
  void reset() const { writeFile(archive, before); }
};

// Kills a run of `option` (group or update mode) at every point and checks
// what it leaves.
void killAnywhere(GroupCrashFixture &f, const std::string &option) {
  // Closing a file the tool only read changes nothing on disk; the
  // archive's own close comes after its last flush.
  const std::string watched = "pread|pwrite|copy_file_range|ftruncate|fsync";
  const std::vector<KillVariant> kinds = {{"kernel copy", {}},
                                          {"buffered copy", {"copy_file_range"}}};
  // The page holding the last entry's fields, and one more.
  const std::uint64_t fieldsEnd = archive_check::field(f.states.size(), 0) + 4096;
  std::size_t total = 0;
  std::size_t mixed = 0;
  for (const KillVariant &kind : kinds) {
    const fs::path log = f.scratch.path / "clean.log";
    fs::remove(log);
    ASSERT_EQ(runTool({option, f.archive.string(), f.tree.string()},
                      {.environment = faultEnvironment({.disable = kind.disable, .log = log})})
                  .exitStatus,
              0);
    f.reset();
    const auto points = killPoints(
        testing_support::readShimLog(log), watched, kind.disable.empty() ? 3 : 1,
        [](const ShimCall &c) { return c.offset == 0 && c.size == archive_check::kArea; },
        fieldsEnd);
    std::size_t index = 0;
    for (const KillPoint &point : points) {
      SCOPED_TRACE(kind.name + ", killed " + point.what);
      const auto result = runTool(
          {option, f.archive.string(), f.tree.string()},
          {.environment = faultEnvironment({.rules = {point.rule}, .disable = kind.disable})});
      ASSERT_EQ(result.signal, SIGKILL) << result.output;
      const auto after = readBytes(f.archive);
      std::size_t fresh = 0;
      ASSERT_EQ(archive_check::checkWhole(f.before, after, f.states, &fresh), "");
      mixed += fresh > 0 && fresh < f.present ? 1u : 0u;

      // The tool's own expand mode reads the result the same way, and a
      // later run finishes the job. Both for a share of the points, to keep
      // the test quick.
      if (index++ % 24 == 0) {
        const fs::path out = f.scratch.path / "out";
        ASSERT_EQ(runTool({"/E", f.archive.string(), out.string()}).exitStatus, 0);
        for (std::size_t i = 0; i < f.states.size(); i += 1) {
          const std::string name = "d" + std::to_string(i % 7) + "\\f" + std::to_string(i);
          const std::string bytes = readFile(nativePath(out, name));
          ASSERT_TRUE(bytes == f.states[i].before || bytes == f.states[i].after) << name;
        }
        fs::remove_all(out);
        ASSERT_EQ(runTool({option, f.archive.string(), f.tree.string()}).exitStatus, 0);
        ASSERT_EQ(archive_check::checkWhole(f.before, readBytes(f.archive), f.states, &fresh), "");
        ASSERT_EQ(fresh, f.present);
      }
      f.reset();
    }
    total += points.size();
  }
  std::printf("%s: %zu kill points, %zu of them left some entries new and some old\n",
              option.c_str(), total, mixed);
  // The write-back was really cut in the middle, not only before or after.
  EXPECT_GT(mixed, 0u);
}

TEST(CrashConsistency, GroupKilledAnywhereLeavesEveryEntryWhole) {
  REQUIRE_FAULT_SHIM();
  GroupCrashFixture f;
  killAnywhere(f, "/P");
}

TEST(CrashConsistency, UpdateKilledAnywhereLeavesEveryEntryWhole) {
  REQUIRE_FAULT_SHIM();
  GroupCrashFixture f;
  // Some files hold their entry's bytes already: update mode leaves them be.
  for (std::size_t i = 5; i < f.states.size(); i += 11) {
    const std::string name = "d" + std::to_string(i % 7) + "\\f" + std::to_string(i);
    writeFile(nativePath(f.tree, name), f.states[i].before);
    f.states[i].after = f.states[i].before;
    ++f.present;
  }
  killAnywhere(f, "/U");
}

// In place, compact mode leaves the whole old archive or the whole new one,
// and besides it at most its temporary file, which the next run removes.
TEST(CrashConsistency, CompactInPlaceKilledAnywhereLeavesTheOldOrTheNewArchive) {
  REQUIRE_FAULT_SHIM();
  GroupCrashFixture f;
  ASSERT_EQ(runTool({"/P", f.archive.string(), f.tree.string()}).exitStatus, 0);
  const auto grown = readBytes(f.archive);
  const fs::path expected = f.scratch.path / "expected.vbq";
  ASSERT_EQ(runTool({"/C", f.archive.string(), expected.string()}).exitStatus, 0);
  const auto compacted = readBytes(expected);
  fs::remove(expected);
  ASSERT_LT(compacted.size(), grown.size());

  // Everything in the scratch folder but the archive and the tree.
  const auto leftovers = [&f] {
    std::vector<std::string> names;
    for (const auto &item : fs::directory_iterator(f.scratch.path))
      if (item.path() != f.archive && item.path() != f.tree)
        names.push_back(item.path().filename().string());
    return names;
  };
  const std::string watched = "pwrite|copy_file_range|fsync|rename|unlink|ftruncate";
  const std::vector<KillVariant> kinds = {{"kernel copy", {}},
                                          {"buffered copy", {"copy_file_range"}}};
  std::size_t oldCount = 0;
  std::size_t newCount = 0;
  std::size_t litter = 0;
  for (const KillVariant &kind : kinds) {
    const fs::path log = f.scratch.path / "clean.log";
    writeFile(f.archive, grown);
    ASSERT_EQ(runTool({"/C", f.archive.string(), f.archive.string()},
                      {.environment = faultEnvironment({.disable = kind.disable, .log = log})})
                  .exitStatus,
              0);
    ASSERT_EQ(readBytes(f.archive), compacted);
    // The copy is one call per run of bytes, hundreds of them alike: a kill
    // at every tenth of them, and at every other call (the directory's
    // write, the flush, the rename).
    std::vector<KillPoint> points;
    std::size_t copies = 0;
    for (const KillPoint &point : killPoints(testing_support::readShimLog(log), watched, 2)) {
      const bool copy =
          point.what.find("copy_file_range") != std::string::npos ||
          (point.what.find("pwrite") != std::string::npos &&
           point.what.find("#1 ") == std::string::npos && !point.what.ends_with("#1"));
      if (!copy || copies++ % 10 == 0)
        points.push_back(point);
    }
    fs::remove(log);
    std::size_t index = 0;
    for (const KillPoint &point : points) {
      SCOPED_TRACE(kind.name + ", killed " + point.what);
      writeFile(f.archive, grown);
      const auto result = runTool(
          {"/C", f.archive.string(), f.archive.string()},
          {.environment = faultEnvironment({.rules = {point.rule}, .disable = kind.disable})});
      ASSERT_EQ(result.signal, SIGKILL) << result.output;
      const auto after = readBytes(f.archive);
      ASSERT_TRUE(after == grown || after == compacted)
          << "neither the old nor the new archive, " << after.size() << " bytes";
      oldCount += after == grown ? 1u : 0u;
      newCount += after == compacted ? 1u : 0u;
      const std::string temporary = "." + f.archive.filename().string() + ".zarnik-";
      for (const std::string &name : leftovers()) {
        ASSERT_TRUE(name.starts_with(temporary)) << "left behind: " << name;
        ++litter;
      }
      if (index++ % 8 == 0) {
        ASSERT_EQ(runTool({"/C", f.archive.string(), f.archive.string()}).exitStatus, 0);
        ASSERT_EQ(readBytes(f.archive), compacted);
        EXPECT_EQ(leftovers(), std::vector<std::string>{}) << "the next run left them";
      }
      for (const std::string &name : leftovers())
        fs::remove(f.scratch.path / name);
    }
  }
  std::printf("compact: %zu kills left the old archive, %zu the new one, %zu a temporary file\n",
              oldCount, newCount, litter);
  EXPECT_GT(oldCount, 0u);
  EXPECT_GT(newCount, 0u);
}

// Kills from outside at moments spread over the run's measured length: the
// kernel, not the shim, decides where a write stops.
TEST(CrashConsistency, GroupKilledAfterTimedDelaysLeavesEveryEntryWhole) {
  if (testing_support::toolCommand().windowsPaths)
    GTEST_SKIP() << "stops a Linux process";
  GroupCrashFixture f;
  using Clock = std::chrono::steady_clock;
  auto duration = Clock::duration::max();
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    ASSERT_EQ(runTool({"/P", f.archive.string(), f.tree.string()}).exitStatus, 0);
    duration = std::min(duration, Clock::now() - start);
    f.reset();
  }
  constexpr int kPoints = 120;
  int killed = 0;
  for (int k = 0; k < kPoints; ++k) {
    const auto delay = duration * k / kPoints;
    SCOPED_TRACE(
        "killed after " +
        std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(delay).count()) +
        " us");
    auto started = testing_support::startTool({"/P", f.archive.string(), f.tree.string()});
    std::this_thread::sleep_for(delay);
    kill(started.pid, SIGKILL);
    const auto result = testing_support::finishTool(started);
    killed += result.signal == SIGKILL ? 1 : 0;
    ASSERT_EQ(archive_check::checkWhole(f.before, readBytes(f.archive), f.states), "");
    f.reset();
  }
  std::printf("group: %d of %d timed kills landed before the run ended\n", killed, kPoints);
}

// --- Expand mode --------------------------------------------------------------

// Whether the file system under folder has nameless files; without them the
// tool falls back to hidden temporary names, which a kill may leave behind.
bool hasNamelessFiles(const fs::path &folder) {
  const int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd == -1)
    return false;
  close(fd);
  return true;
}

std::vector<TestEntry> expandCrashEntries() {
  std::vector<TestEntry> entries;
  for (std::size_t i = 0; i < 30; ++i) {
    const std::size_t size = i % 8 == 0 ? 0 : (i % 5 == 1 ? 150'000 + i * 101 : 1 + i * 97);
    entries.push_back({.name = "l" + std::to_string(i % 3) + "\\m" + std::to_string(i % 4) + "\\e" +
                               std::to_string(i),
                       .data = pattern(size, static_cast<unsigned>(i + 1000))});
  }
  return entries;
}

// Every file under an entry's name is complete (those go into `complete`);
// other files in the tree are only hidden temporary ones, counted in litter.
void expectCompleteOrAbsent(const fs::path &out, const std::vector<TestEntry> &entries,
                            bool litterAllowed, std::set<std::string> &complete,
                            std::size_t &litter) {
  std::set<std::string> finals;
  complete.clear();
  for (const TestEntry &entry : entries) {
    const fs::path path = nativePath(out, entry.name);
    finals.insert(fs::relative(path, out).generic_string());
    if (!fs::exists(path))
      continue;
    ASSERT_EQ(readFile(path), entry.data) << entry.name << " is under its name but not complete";
    complete.insert(entry.name);
  }
  litter = 0;
  for (const std::string &item : listTree(out)) {
    if (item.ends_with('/') || finals.contains(item))
      continue;
    ASSERT_TRUE(litterAllowed && fs::path(item).filename().string().starts_with(".zarnik-"))
        << "unexpected file " << item;
    ++litter;
  }
}

// Expand, and restore, which writes through the same code.
TEST(CrashConsistency, ExpandKilledAnywhereLeavesOnlyCompleteFiles) {
  REQUIRE_FAULT_SHIM();
  ScratchDir scratch;
  const fs::path archive = scratch.path / "a.vbq";
  const auto entries = expandCrashEntries();
  writeFile(archive, buildArchive(entries));
  const fs::path out = scratch.path / "out";
  // Making a nameless file, opening to test a name and closing change
  // nothing that a later look at the tree could see.
  const std::string watched = "mkdir|pwrite|copy_file_range|link|unlink";
  const std::vector<KillVariant> kinds = {
      {"kernel copy, nameless files", {}},
      {"buffered copy, nameless files", {"copy_file_range"}},
      {"kernel copy, temporary names", {"tmpfile"}},
      {"buffered copy, temporary names", {"copy_file_range", "tmpfile"}}};
  std::size_t total = 0;
  std::size_t partial = 0;
  std::size_t litterRuns = 0;
  for (const std::string mode : {"/E", "/R"})
    for (const KillVariant &kind : kinds) {
      // Restore over the first two kinds: its writing is expand's.
      if (mode == "/R" && &kind - kinds.data() >= 2)
        continue;
      const fs::path log = scratch.path / "clean.log";
      fs::remove(log);
      ASSERT_EQ(runTool({mode, archive.string(), out.string()},
                        {.environment = faultEnvironment({.disable = kind.disable, .log = log})})
                    .exitStatus,
                0);
      fs::remove_all(out);
      const auto points = killPoints(testing_support::readShimLog(log), watched, 2);
      const bool named =
          std::find(kind.disable.begin(), kind.disable.end(), "tmpfile") != kind.disable.end() ||
          !hasNamelessFiles(scratch.path);
      for (const KillPoint &point : points) {
        SCOPED_TRACE(mode + " " + kind.name + ", killed " + point.what);
        const auto result = runTool(
            {mode, archive.string(), out.string()},
            {.environment = faultEnvironment({.rules = {point.rule}, .disable = kind.disable})});
        ASSERT_EQ(result.signal, SIGKILL) << result.output;
        std::set<std::string> complete;
        std::size_t litter = 0;
        expectCompleteOrAbsent(out, entries, named, complete, litter);
        if (HasFatalFailure())
          return;
        partial += !complete.empty() && complete.size() < entries.size() ? 1u : 0u;
        litterRuns += litter > 0 ? 1u : 0u;

        // Nothing left behind is in the way: a later run writes every file that
        // is missing and leaves the others alone.
        const auto again = runTool({"/E", archive.string(), out.string()});
        ASSERT_EQ(again.exitStatus, 0);
        std::string expected;
        for (const TestEntry &entry : entries) {
          const std::string shown = shownPath(nativePath(out, entry.name));
          expected +=
              complete.contains(entry.name) ? "File " + shown + " alredy exists\n" : shown + "\n";
        }
        ASSERT_EQ(again.output, expected);
        expectCompleteOrAbsent(out, entries, named, complete, litter);
        ASSERT_EQ(complete.size(), entries.size());
        fs::remove_all(out);
      }
      total += points.size();
    }
  std::printf("expand: %zu kill points, %zu left some files written and some not, %zu left "
              "hidden temporary files\n",
              total, partial, litterRuns);
}

// Where the file system has no nameless files, a run killed while it
// writes many files side by side leaves a few temporary files at most, not
// one for every entry under way: 16 for the entries in flight and one for
// each of up to 9 threads.
TEST(CrashConsistency, ExpandKilledWithTemporaryNamesLeavesFewOfThem) {
  REQUIRE_FAULT_SHIM();
  constexpr std::size_t kMostLeft = 16 + 9;
  ScratchDir scratch;
  std::vector<TestEntry> entries;
  for (unsigned i = 0; i < 2000; ++i)
    entries.push_back({.name = "d" + std::to_string(i % 10) + "\\f" + std::to_string(i),
                       .data = pattern(1000 + i % 7, i)});
  const fs::path archive = scratch.path / "a.vbq";
  writeFile(archive, buildArchive(entries));
  const fs::path out = scratch.path / "out";
  for (const unsigned long at : {20ul, 300ul, 900ul, 1500ul}) {
    SCOPED_TRACE("killed before pwrite #" + std::to_string(at));
    fs::remove_all(out);
    const auto result = runTool({"/E", archive.string(), out.string()},
                                {.environment = faultEnvironment(
                                     {.rules = {{.action = "kill", .calls = "pwrite", .at = at}},
                                      .disable = {"tmpfile"}})});
    ASSERT_EQ(result.signal, SIGKILL) << result.output;
    std::set<std::string> complete;
    std::size_t litter = 0;
    expectCompleteOrAbsent(out, entries, true, complete, litter);
    if (HasFatalFailure())
      return;
    EXPECT_LE(litter, kMostLeft);
    std::printf("killed before pwrite #%lu: %zu temporary files left\n", at, litter);
  }
}

TEST(CrashConsistency, ExpandKilledAfterTimedDelaysLeavesOnlyCompleteFiles) {
  if (testing_support::toolCommand().windowsPaths)
    GTEST_SKIP() << "stops a Linux process";
  ScratchDir scratch;
  const fs::path archive = scratch.path / "a.vbq";
  const auto entries = expandCrashEntries();
  writeFile(archive, buildArchive(entries));
  const fs::path out = scratch.path / "out";
  using Clock = std::chrono::steady_clock;
  auto duration = Clock::duration::max();
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    ASSERT_EQ(runTool({"/E", archive.string(), out.string()}).exitStatus, 0);
    duration = std::min(duration, Clock::now() - start);
    fs::remove_all(out);
  }
  constexpr int kPoints = 120;
  for (int k = 0; k < kPoints; ++k) {
    SCOPED_TRACE("point " + std::to_string(k));
    auto started = testing_support::startTool({"/E", archive.string(), out.string()});
    std::this_thread::sleep_for(duration * k / kPoints);
    kill(started.pid, SIGKILL);
    testing_support::finishTool(started);
    std::set<std::string> complete;
    std::size_t litter = 0;
    expectCompleteOrAbsent(out, entries, !hasNamelessFiles(scratch.path), complete, litter);
    if (HasFatalFailure())
      return;
    fs::remove_all(out);
  }
}

} // namespace
