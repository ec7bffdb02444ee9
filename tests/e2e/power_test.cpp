// Power cuts: the tool runs on a real file system over a disk whose write
// cache is lost when the power goes (tests/powerloss/). At each of many
// moments of a run (at the k-th flush the disk gets, after a delay, after the
// run ended) the power is cut; the disk then holds what was flushed and some
// of the writes that were not, each possibly torn at 4 KiB boundaries: none,
// all, and random choices. Each of these states is repaired (e2fsck -fy,
// xfs_repair) and mounted, and must be one the tool allows: an archive old
// or new entry by entry, a compacted archive old or new, a file complete or
// absent under its name, and after a run that ended with 0 before the cut,
// everything it reported.
//
// ZARNIK_POWERLOSS_POINTS=N sets the number of cut points per run, and
// half as many random subsets per point (16 by default): more of both for a
// longer sweep.
#include "tests/e2e/archive_check.h"
#include "tests/e2e/e2e.h"
#include "tests/powerloss/power_cut.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace powerloss {
// How gtest shows a parameter.
void PrintTo(const FileSystemKind &kind, std::ostream *out) { *out << kind.name; }
} // namespace powerloss

namespace {

namespace fs = std::filesystem;
using archive_check::EntryStates;
using archive_check::nativePath;
using archive_check::pattern;
using powerloss::FileSystemKind;
using powerloss::Subset;
using powerloss::SubsetKind;

const std::vector<FileSystemKind> kFileSystems = {
    // Big enough for mkfs's defaults for ordinary disks (4 KiB blocks), and
    // for XFS's smallest size. Sparse: only what is written takes room.
    {.name = "ext4", .mkfs = "mkfs.ext4", .imageSize = 512ull << 20},
    {.name = "xfs", .mkfs = "mkfs.xfs", .imageSize = 512ull << 20},
};

std::size_t pointsPerRun() {
  const char *value = std::getenv("ZARNIK_POWERLOSS_POINTS");
  const long points = value != nullptr ? std::atol(value) : 0;
  return points > 0 ? static_cast<std::size_t>(points) : 16;
}

// A mode's run and what may be left of it.
struct Scenario {
  // Makes the files the run starts from below root.
  std::function<void(const fs::path &root)> prepare;
  std::function<std::vector<std::string>(const fs::path &root)> args;
  // "" if the state below root is one the run may leave; `finished` holds
  // the run's output where it ended with 0 before the power went. `reached`
  // gets a word for the state (old, new, mixed), to count them by.
  std::function<std::string(const fs::path &root, const std::optional<std::string> &finished,
                            std::string &reached)>
      check;
  // Variables added to the tool's environment, as NAME=value.
  std::vector<std::string> environment;
};

// A moment to cut the power at.
struct CutPoint {
  std::uint64_t flush = 0;                  // at this flush of the run, if not 0
  std::chrono::microseconds delay{-1};      // else after this long, if not negative
  std::chrono::milliseconds quietAfter{-1}; // else once the run ended, after this long
  std::string what() const {
    if (flush != 0)
      return "at flush #" + std::to_string(flush) + " of the run";
    if (delay.count() >= 0)
      return std::to_string(delay.count()) + " us into the run";
    return std::to_string(quietAfter.count()) + " ms after the run ended";
  }
};

struct Sweep {
  std::size_t points = 0;
  std::size_t states = 0;
  std::size_t finishedRuns = 0;
  std::size_t failures = 0;
  std::size_t unflushed = 0; // states with unflushed writes to choose from
  std::size_t fixed = 0;     // states e2fsck changed (a replayed journal counts)
  std::map<std::string, std::size_t> reached;
};

// Runs the scenario once to the end (its flushes counted, its length
// measured, its flushed end state checked), then once for each cut point,
// checking every state the disk may be left in.
void sweep(const FileSystemKind &kind, const Scenario &scenario, const std::string &label) {
  powerloss::usePrivateMounts();
  ScratchDir scratch;
  const fs::path golden = scratch.path / "start.img";
  const fs::path base = scratch.path / "disk.img";
  const fs::path log = scratch.path / "disk.log";
  const fs::path state = scratch.path / "state.img";
  const fs::path served = scratch.path / "served";
  const fs::path root = scratch.path / "root";
  const fs::path output = scratch.path / "output.txt";
  powerloss::makeFileSystem(kind, golden);
  {
    powerloss::Mount mount(kind, golden, root);
    scenario.prepare(root);
  }

  // The run to its end, on the disk.
  std::uint64_t flushes = 0;
  std::chrono::microseconds length{};
  {
    powerloss::copySparse(golden, base);
    powerloss::Disk disk(base, log, served);
    {
      powerloss::Mount mount(kind, disk.device(), root);
      const std::uint64_t before = disk.status().flushes;
      const auto started = std::chrono::steady_clock::now();
      powerloss::Started tool = powerloss::start(scenario.args(root), output, scenario.environment);
      std::optional<int> status;
      while (!(status = powerloss::poll(tool)))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      length = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - started);
      flushes = disk.status().flushes - before;
      ASSERT_EQ(*status, 0) << readFile(output);
    }
    disk.cutNow();
    disk.stop();
    powerloss::Mount mount(kind, base, root);
    std::string reached;
    ASSERT_EQ(scenario.check(root, readFile(output), reached), "")
        << "the run's end, everything flushed";
  }
  std::printf("%s: a run took %lld us and sent %llu flushes\n", label.c_str(),
              static_cast<long long>(length.count()), static_cast<unsigned long long>(flushes));

  // Cut points: at flushes spread over the run, at delays spread over its
  // length, and after it ended, at once and after more than two of ext4's
  // five-second intervals between journal commits.
  const std::size_t wanted = pointsPerRun();
  std::vector<CutPoint> points;
  const std::size_t atFlushes = std::min<std::size_t>(flushes, (wanted + 1) / 2);
  for (std::size_t i = 0; i < atFlushes; ++i)
    points.push_back({.flush = 1 + i * flushes / atFlushes});
  const std::size_t delays = wanted > atFlushes + 2 ? wanted - atFlushes - 2 : 1;
  for (std::size_t i = 1; i <= delays; ++i)
    points.push_back({.delay = length * static_cast<long>(i) / static_cast<long>(delays + 1)});
  points.push_back({.quietAfter = std::chrono::milliseconds(0)});
  points.push_back({.quietAfter = std::chrono::milliseconds(11000)});

  Sweep done;
  unsigned seed = 1;
  // Much longer than a run takes: it hangs.
  const auto hang = std::max<std::chrono::microseconds>(std::chrono::seconds(60), length * 50);
  for (const CutPoint &point : points) {
    powerloss::copySparse(golden, base);
    fs::remove(log);
    std::optional<std::string> finished;
    {
      powerloss::Disk disk(base, log, served);
      powerloss::Mount mount(kind, disk.device(), root);
      if (point.flush != 0)
        disk.cutAtFlush(point.flush);
      const auto started = std::chrono::steady_clock::now();
      powerloss::Started tool = powerloss::start(scenario.args(root), output, scenario.environment);
      std::optional<int> status;
      bool cut = false;
      for (;;) {
        if ((status = powerloss::poll(tool))) {
          // Ended before the power went, unless the cut came in between.
          cut = disk.status().cut;
          break;
        }
        if (disk.status().cut) {
          cut = true;
          break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (point.delay.count() >= 0 && now - started >= point.delay) {
          disk.cutNow();
          cut = true;
          break;
        }
        if (now - started > hang) {
          powerloss::killAndWait(tool);
          FAIL() << label << ", power cut " << point.what() << ": the run still went on after "
                 << std::chrono::duration_cast<std::chrono::seconds>(hang).count() << " s";
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      if (!cut) {
        if (point.quietAfter.count() > 0)
          std::this_thread::sleep_for(point.quietAfter);
        disk.cutNow();
      }
      if (!status)
        powerloss::killAndWait(tool);
      if (status && *status == 0 && !cut) {
        finished = readFile(output);
        ++done.finishedRuns;
      }
      mount.unmount();
      disk.stop();
    }
    const auto writes = powerloss::readLog(log);
    std::vector<Subset> subsets = {{SubsetKind::None}};
    if (!writes.empty()) {
      subsets.push_back({SubsetKind::All});
      for (std::size_t i = 0; i < std::max<std::size_t>(3, wanted / 2); ++i)
        subsets.push_back({i % 3 == 0   ? SubsetKind::Prefix
                           : i % 3 == 1 ? SubsetKind::Random
                                        : SubsetKind::Torn,
                           seed++});
    }
    ++done.points;
    // The first two failed states of each point are told in full.
    std::size_t failedHere = 0;
    const auto failed = [&](const std::string &where, const std::string &wrong) {
      ++done.failures;
      if (failedHere++ < 2)
        ADD_FAILURE() << where << ":\n" << wrong;
    };
    for (const Subset &subset : subsets) {
      powerloss::copySparse(base, state);
      const std::string applied = powerloss::applyWrites(state, writes, subset);
      const std::string where = label + ", power cut " + point.what() +
                                (finished ? " (the run had ended with 0)" : "") + ", " + applied;
      bool fixed = false;
      const std::string repaired = powerloss::repair(kind, state, scratch.path, fixed);
      ++done.states;
      done.unflushed += writes.empty() ? 0u : 1u;
      done.fixed += fixed ? 1u : 0u;
      if (!repaired.empty()) {
        failed(where, repaired);
        continue;
      }
      powerloss::Mount mount(kind, state, root);
      std::string reached;
      if (const std::string wrong = scenario.check(root, finished, reached); !wrong.empty())
        failed(where, wrong);
      else
        ++done.reached[reached];
    }
    if (failedHere > 2)
      ADD_FAILURE() << failedHere - 2 << " more failed states at this point";
  }
  std::printf("%s: %zu cut points (%zu after the run ended with 0), %zu states checked (%zu "
              "with unflushed writes, %zu that e2fsck changed), %zu failed\n",
              label.c_str(), done.points, done.finishedRuns, done.states, done.unflushed,
              done.fixed, done.failures);
  std::string tally;
  for (const auto &[what, count] : done.reached)
    tally += (tally.empty() ? "" : ", ") + std::to_string(count) + " " + what;
  std::printf("%s: states that passed: %s\n", label.c_str(), tally.c_str());
  // Some cuts come before the run changed anything, some after it ended.
  EXPECT_GT(done.reached["old"], 0u) << "no cut left the state before the run";
  EXPECT_GT(done.reached["new"], 0u) << "no cut left the state the run reaches";
}

// --- Group and update ---------------------------------------------------------

// Many entries over several pages of the directory, one in eleven with a
// file to append: empty, small, and some of a few hundred KiB.
struct GroupData {
  std::vector<std::uint8_t> before;
  std::vector<EntryStates> states;
  std::vector<std::pair<std::string, std::string>> files;
  std::size_t present = 0;
  std::size_t unchanged = 0; // files that hold their entry's bytes already
};

std::string entryName(std::size_t i) {
  return "d" + std::to_string(i % 7) + "\\f" + std::to_string(i);
}

GroupData groupData(bool someUnchanged) {
  constexpr std::size_t kEntries = 900;
  GroupData data;
  std::vector<TestEntry> entries;
  for (std::size_t i = 0; i < kEntries; ++i) {
    const std::string old = pattern(50 + i % 700, static_cast<unsigned>(i + 7));
    entries.push_back({.name = entryName(i), .data = old});
    std::optional<std::string> fresh;
    if (i % 11 == 3) {
      const std::size_t size = i % 50 == 3 ? 0 : (i % 9 == 0 ? 200'000 + i * 37 : 1 + i % 5000);
      fresh = pattern(size, static_cast<unsigned>(i));
    } else if (someUnchanged && i % 11 == 5) {
      // Update mode leaves these be: they hold their entry's bytes already.
      fresh = old;
      ++data.unchanged;
    }
    if (fresh) {
      data.files.emplace_back(entryName(i), *fresh);
      ++data.present;
    }
    data.states.push_back({old, fresh});
  }
  data.before = buildArchive(entries);
  return data;
}

Scenario groupScenario(const std::string &option) {
  auto data = std::make_shared<GroupData>(groupData(option == "/U"));
  return {
      .prepare =
          [data](const fs::path &root) {
            writeFile(root / "a.vbq", data->before);
            for (const auto &[name, bytes] : data->files)
              writeFile(nativePath(root / "tree", name), bytes);
          },
      .args =
          [option](const fs::path &root) {
            return std::vector<std::string>{testing_support::toolCommand().tool, option,
                                            (root / "a.vbq").string(), (root / "tree").string()};
          },
      .check =
          [data](const fs::path &root, const std::optional<std::string> &finished,
                 std::string &reached) {
            std::size_t fresh = 0;
            const std::string wrong = archive_check::checkWhole(
                data->before, readBytes(root / "a.vbq"), data->states, &fresh);
            if (!wrong.empty())
              return "the archive: " + wrong;
            if (finished && fresh != data->present)
              return "the run ended with 0, but only " + std::to_string(fresh) + " of " +
                     std::to_string(data->present) + " entries point at their files";
            reached = fresh == data->unchanged ? "old" : fresh == data->present ? "new" : "mixed";
            return std::string();
          }};
}

// --- Compact ------------------------------------------------------------------

// An archive after group mode ran over it twice (so that half of its bytes
// are no entry's), and what compact mode makes of it.
struct CompactData {
  std::vector<std::uint8_t> grown;
  std::vector<std::uint8_t> compacted;
};

CompactData compactData() {
  ScratchDir scratch;
  GroupData data = groupData(false);
  const fs::path archive = scratch.path / "a.vbq";
  const fs::path tree = scratch.path / "tree";
  writeFile(archive, data.before);
  for (const auto &[name, bytes] : data.files)
    writeFile(nativePath(tree, name), bytes + "first");
  if (runTool({"/P", archive.string(), tree.string()}).exitStatus != 0)
    throw std::runtime_error("group mode failed");
  for (const auto &[name, bytes] : data.files)
    writeFile(nativePath(tree, name), bytes);
  if (runTool({"/P", archive.string(), tree.string()}).exitStatus != 0)
    throw std::runtime_error("group mode failed");
  const fs::path compacted = scratch.path / "b.vbq";
  if (runTool({"/C", archive.string(), compacted.string()}).exitStatus != 0)
    throw std::runtime_error("compact mode failed");
  CompactData result{readBytes(archive), readBytes(compacted)};
  if (result.compacted.size() >= result.grown.size())
    throw std::runtime_error("compact mode did not shrink the archive");
  return result;
}

// What a file holds against the two archives it may be.
std::string describe(const std::vector<std::uint8_t> &bytes, const CompactData &data) {
  const auto firstDifference = [&bytes](const std::vector<std::uint8_t> &other) {
    const std::size_t n = std::min(bytes.size(), other.size());
    std::size_t i = 0;
    while (i < n && bytes[i] == other[i])
      ++i;
    return std::to_string(i);
  };
  return std::to_string(bytes.size()) + " bytes, neither the old archive (" +
         std::to_string(data.grown.size()) + " bytes, first difference at byte " +
         firstDifference(data.grown) + ") nor the compacted one (" +
         std::to_string(data.compacted.size()) + " bytes, first difference at byte " +
         firstDifference(data.compacted) + ")";
}

// Files in root besides the ones named: only the tool's temporary files.
std::string unexpectedFiles(const fs::path &root, const std::set<std::string> &known) {
  for (const auto &item : fs::directory_iterator(root)) {
    const std::string name = item.path().filename().string();
    if (!known.contains(name) && !name.starts_with(".zarnik-") && name != "lost+found")
      return "unexpected file " + name;
  }
  return {};
}

Scenario compactScenario(bool inPlace) {
  auto data = std::make_shared<CompactData>(compactData());
  const std::string target = inPlace ? "a.vbq" : "b.vbq";
  return {.prepare = [data](const fs::path &root) { writeFile(root / "a.vbq", data->grown); },
          .args =
              [target](const fs::path &root) {
                return std::vector<std::string>{testing_support::toolCommand().tool, "/C",
                                                (root / "a.vbq").string(),
                                                (root / target).string()};
              },
          .check =
              [data, inPlace](const fs::path &root, const std::optional<std::string> &finished,
                              std::string &reached) {
                if (std::string wrong = unexpectedFiles(root, {"a.vbq", "b.vbq"}); !wrong.empty())
                  return wrong;
                const auto source = readBytes(root / "a.vbq");
                if (!inPlace && source != data->grown)
                  return "the archive compacted from changed: " + describe(source, *data);
                const fs::path result = root / (inPlace ? "a.vbq" : "b.vbq");
                reached = "old";
                if (!fs::exists(result))
                  return finished ? std::string("the run ended with 0, but its output is not there")
                                  : std::string();
                const auto bytes = readBytes(result);
                if (bytes == data->compacted)
                  reached = "new";
                if (bytes == data->compacted || (inPlace && bytes == data->grown && !finished))
                  return std::string();
                if (inPlace && bytes == data->grown)
                  return std::string("the run ended with 0, but the archive is the old one");
                return (inPlace ? "the archive: " : "the output: ") + describe(bytes, *data);
              }};
}

// --- Expand -------------------------------------------------------------------

std::vector<TestEntry> expandEntries() {
  std::vector<TestEntry> entries;
  for (std::size_t i = 0; i < 400; ++i) {
    const std::size_t size = i % 40 == 0 ? 0 : (i % 23 == 1 ? 300'000 + i * 101 : 1 + i * 53);
    entries.push_back({.name = "l" + std::to_string(i % 3) + "\\m" + std::to_string(i % 5) + "\\e" +
                               std::to_string(i),
                       .data = pattern(size, static_cast<unsigned>(i + 1000))});
  }
  return entries;
}

// What was below out before a restore: every fifth file there already,
// every seventh of them edited; the others missing.
std::map<std::string, std::string> filesBeforeRestore(const std::vector<TestEntry> &entries) {
  std::map<std::string, std::string> before;
  for (std::size_t i = 0; i < entries.size(); i += 5)
    before[entries[i].name] = i % 7 == 0 ? entries[i].data + "edited" : entries[i].data;
  return before;
}

// Expand into a folder that is not there (or, with restore, restore into
// a tree with some files there). With temporaryNames, the fault shim takes
// nameless files away from the tool, as a file system without them does: it
// writes each file under a temporary name and renames it.
Scenario expandScenario(bool temporaryNames, bool restore) {
  auto entries = std::make_shared<std::vector<TestEntry>>(expandEntries());
  auto before = std::make_shared<std::map<std::string, std::string>>(
      restore ? filesBeforeRestore(*entries) : std::map<std::string, std::string>{});
  return {
      .prepare =
          [entries, before](const fs::path &root) {
            writeFile(root / "a.vbq", buildArchive(*entries));
            for (const auto &[name, bytes] : *before)
              writeFile(nativePath(root / "out", name), bytes);
          },
      .args =
          [restore](const fs::path &root) {
            return std::vector<std::string>{testing_support::toolCommand().tool,
                                            restore ? "/R" : "/E", (root / "a.vbq").string(),
                                            (root / "out").string()};
          },
      .check =
          [entries, before](const fs::path &root, const std::optional<std::string> &finished,
                            std::string &reached) {
            const fs::path out = root / "out";
            std::set<std::string> finals;
            std::set<std::string> printed;
            if (finished) {
              std::istringstream lines(*finished);
              for (std::string line; std::getline(lines, line);)
                printed.insert(line);
            }
            std::size_t complete = 0;
            std::size_t missing = 0;
            for (const TestEntry &entry : *entries) {
              const fs::path path = nativePath(out, entry.name);
              finals.insert(fs::relative(path, out).generic_string());
              const auto kept = before->find(entry.name);
              if (!fs::exists(path)) {
                if (kept != before->end())
                  return entry.name + " was there before the run and is gone";
                if (printed.contains(shownPath(path)))
                  return "the run ended with 0 and printed " + entry.name + ", but it is not there";
                ++missing;
                continue;
              }
              const std::string bytes = readFile(path);
              const std::string &expected = kept != before->end() ? kept->second : entry.data;
              if (bytes != expected)
                return entry.name + " is under its name with " + std::to_string(bytes.size()) +
                       " bytes, not its " + std::to_string(expected.size()) +
                       (bytes == expected.substr(0, bytes.size()) ? " (the start of them)" : "") +
                       " (" + std::to_string(complete) +
                       " files before it in the archive complete)";
              ++complete;
            }
            if (finished && missing > 0)
              return "the run ended with 0, but " + std::to_string(missing) + " files are missing";
            reached = complete == before->size()    ? "old"
                      : complete == entries->size() ? "new"
                                                    : "mixed";
            if (!fs::exists(out))
              return std::string();
            for (const std::string &item : listTree(out))
              if (!item.ends_with('/') && !finals.contains(item) &&
                  !fs::path(item).filename().string().starts_with(".zarnik-"))
                return "unexpected file " + item;
            return std::string();
          },
      .environment = temporaryNames ? testing_support::faultEnvironment({.disable = {"tmpfile"}})
                                    : std::vector<std::string>{}};
}

// --- The table ----------------------------------------------------------------

struct ModeCase {
  std::string name;
  std::function<Scenario()> scenario;
};

const std::vector<ModeCase> kModes = {
    {"group", [] { return groupScenario("/P"); }},
    {"update", [] { return groupScenario("/U"); }},
    {"compact_in_place", [] { return compactScenario(true); }},
    {"compact_to_output", [] { return compactScenario(false); }},
};

void PrintTo(const ModeCase &mode, std::ostream *out) { *out << mode.name; }

class PowerLoss : public testing::TestWithParam<std::tuple<ModeCase, FileSystemKind>> {};

TEST_P(PowerLoss, CutsLeaveOnlyStatesTheModeAllows) {
  const auto &[mode, kind] = GetParam();
  REQUIRE_POWER_CUTS(kind);
  sweep(kind, mode.scenario(), mode.name + " on " + kind.name);
}

std::string caseName(const testing::TestParamInfo<std::tuple<ModeCase, FileSystemKind>> &info) {
  return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Modes, PowerLoss,
                         testing::Combine(testing::ValuesIn(kModes),
                                          testing::ValuesIn(kFileSystems)),
                         caseName);

// Expand and restore, where the file system has nameless files and where
// it has not.
const std::vector<ModeCase> kExpandModes = {
    {"nameless_files", [] { return expandScenario(false, false); }},
    {"temporary_names", [] { return expandScenario(true, false); }},
    {"restore", [] { return expandScenario(false, true); }},
};

class PowerLossExpand : public testing::TestWithParam<std::tuple<ModeCase, FileSystemKind>> {};

TEST_P(PowerLossExpand, CutsLeaveOnlyCompleteFilesUnderTheirNames) {
  const auto &[mode, kind] = GetParam();
  REQUIRE_POWER_CUTS(kind);
  if (mode.name == "temporary_names" && !testing_support::faultShimUsable()) {
    if (powerloss::powerCutsRequired())
      FAIL() << "power cut tests required, but the fault shim is missing";
    GTEST_SKIP() << "needs the fault shim";
  }
  sweep(kind, mode.scenario(), "expand with " + mode.name + " on " + kind.name);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, PowerLossExpand,
                         testing::Combine(testing::ValuesIn(kExpandModes),
                                          testing::ValuesIn(kFileSystems)),
                         caseName);

} // namespace
