// Expand and restore under a small limit of open files (`ulimit -n`): the
// entries in flight fit what the process may open, down to one file at a
// time; a file that can't be made for want of descriptors is made again
// alone; and only where even that fails does the entry fail, with the
// system's reason, and the run end with -1. No line ever names a file that
// is not on disk.
#include "tests/e2e/archive_check.h"
#include "tests/e2e/e2e.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>

namespace {

namespace fs = std::filesystem;
using archive_check::nativePath;
using archive_check::pattern;
using testing_support::FaultRule;
using testing_support::RunOptions;

// The files the tool holds open before it makes the first one: its three
// standard streams and the archive. Under this limit, nothing can be
// written at all.
constexpr unsigned kOpenBeforeTheFirstFile = 4;

// 400 entries in 36 folders, mostly small, a few empty and a few longer
// than the pieces the tool copies in, so that entries stay in flight while
// their bytes are written.
std::vector<TestEntry> manyEntries() {
  std::vector<TestEntry> entries;
  for (unsigned i = 0; i < 400; ++i) {
    const std::size_t size = i % 97 == 5 ? (700u << 10) + i : i % 50 == 0 ? 0 : (i * 131) % 3000;
    entries.push_back({.name = "d" + std::to_string(i % 9) + "\\s" + std::to_string(i % 4) + "\\f" +
                               std::to_string(i) + ".bin",
                       .data = pattern(size, i)});
  }
  return entries;
}

// Whether the tool's process starts at all under the limit: the sanitizers'
// runtimes open files of their own before the tool runs. Without arguments
// the tool prints its usage and ends with -1.
bool toolStartsUnder(unsigned limit) {
  const auto result = runTool({}, {.openFileLimit = limit});
  return result.exitStatus == 255 && result.output == kUsage;
}

struct Fixture {
  ScratchDir scratch;
  fs::path archive = scratch.path / "a.vbq";
  fs::path out = scratch.path / "out";
  std::vector<TestEntry> entries = manyEntries();
  // The entries restore finds missing: every third file, and the folder d4
  // with everything in it.
  std::vector<bool> missing;

  Fixture() {
    writeFile(archive, buildArchive(entries));
    for (std::size_t i = 0; i < entries.size(); ++i)
      missing.push_back(i % 3 == 0 || entries[i].name.starts_with("d4\\"));
  }

  // The tree a restore starts from, made by an expand without any limit.
  void prepareRestore() {
    fs::remove_all(out);
    ASSERT_EQ(runTool({"/E", archive.string(), out.string()}).exitStatus, 0);
    fs::remove_all(out / "d4");
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (missing[i])
        fs::remove(nativePath(out, entries[i].name));
  }

  void prepare(const std::string &mode) {
    if (mode == "/R")
      prepareRestore();
    else
      fs::remove_all(out);
  }

  std::string shown(std::size_t i) const { return shownPath(nativePath(out, entries[i].name)); }

  // The output of a run that wrote every file it had to.
  std::string allWritten(const std::string &mode) const {
    std::string expected;
    unsigned restored = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (mode == "/R" && !missing[i])
        continue;
      expected += shown(i) + "\n";
      ++restored;
    }
    if (mode == "/R")
      expected += totals(restored, static_cast<unsigned>(entries.size()) - restored);
    return expected;
  }

  // Every file of the archive below out, byte for byte, and nothing else.
  void expectWholeTree() const {
    std::map<std::string, std::string> expected;
    for (const TestEntry &entry : entries) {
      const std::string relative = fs::relative(nativePath(out, entry.name), out).generic_string();
      expected[relative] = entry.data;
      for (std::size_t slash = relative.find('/'); slash != std::string::npos;
           slash = relative.find('/', slash + 1))
        expected[relative.substr(0, slash)] = "<folder>";
    }
    EXPECT_EQ(testing_support::treeContents(out), expected);
  }

  // Every line that names a file names one that is on disk with its bytes.
  void expectPrintedFilesOnDisk(const std::string &output) const {
    std::map<std::string, std::size_t> byPath;
    for (std::size_t i = 0; i < entries.size(); ++i)
      byPath.emplace(shown(i), i);
    std::size_t start = 0;
    while (start < output.size()) {
      const std::size_t end = output.find('\n', start);
      const std::string line = output.substr(start, end - start);
      start = end == std::string::npos ? output.size() : end + 1;
      const auto found = byPath.find(line);
      if (found == byPath.end())
        continue;
      const fs::path file = nativePath(out, entries[found->second].name);
      ASSERT_TRUE(fs::is_regular_file(file)) << line;
      EXPECT_EQ(readFile(file), entries[found->second].data) << line;
    }
  }
};

// From a limit of 5 on (one file at a time beside what the tool holds open
// before it), on one processor and on all: every file is written, the lines
// are those of a run without a limit, and the run ends with 0.
TEST(OpenFiles, EveryFileIsWrittenUnderASmallLimit) {
  if (testing_support::toolCommand().windowsPaths)
    GTEST_SKIP() << "Windows has no limit of open files for a process to set";
  unsigned processors = 0;
  const int one = testing_support::firstUsableProcessor(processors);
  ASSERT_GE(one, 0);
  Fixture f;
  for (const unsigned limit : {kOpenBeforeTheFirstFile + 1, 12u, 13u, 16u, 24u, 64u}) {
    if (!toolStartsUnder(limit)) {
      // The sanitizers' runtimes need more than the tool does.
      std::printf("the tool's runtime does not start under %u open files: skipped\n", limit);
      continue;
    }
    for (const bool onOne : {true, false}) {
      for (const std::string mode : {"/E", "/R"}) {
        SCOPED_TRACE(mode + " under " + std::to_string(limit) + " open files, " +
                     (onOne ? "one processor" : std::to_string(processors) + " processors"));
        f.prepare(mode);
        RunOptions options{.openFileLimit = limit};
        if (onOne)
          options.processor = one;
        const auto result = runTool({mode, f.archive.string(), f.out.string()}, options);
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.output, f.allWritten(mode));
        f.expectWholeTree();
      }
    }
  }
}

// Under a limit that leaves no room for one file beside the archive, each
// entry fails with the reason, no line names a file as written, and the run
// ends with -1.
TEST(OpenFiles, NoRoomForOneFileFailsTheRunWithTheReason) {
  if (testing_support::toolCommand().windowsPaths)
    GTEST_SKIP() << "Windows has no limit of open files for a process to set";
  if (!toolStartsUnder(kOpenBeforeTheFirstFile))
    GTEST_SKIP() << "the tool's runtime does not start under " << kOpenBeforeTheFirstFile
                 << " open files";
  unsigned processors = 0;
  const int one = testing_support::firstUsableProcessor(processors);
  ASSERT_GE(one, 0);
  Fixture f;
  for (const bool onOne : {true, false}) {
    for (const std::string mode : {"/E", "/R"}) {
      SCOPED_TRACE(mode + (onOne ? " on one processor" : " on every processor"));
      f.prepare(mode);
      const auto before = testing_support::treeContents(f.out.parent_path(), f.archive);
      RunOptions options{.openFileLimit = kOpenBeforeTheFirstFile};
      if (onOne)
        options.processor = one;
      const auto result = runTool({mode, f.archive.string(), f.out.string()}, options);
      EXPECT_EQ(result.exitStatus, 255);
      std::string expected;
      unsigned failed = 0;
      for (std::size_t i = 0; i < f.entries.size(); ++i) {
        if (mode == "/R" && !f.missing[i])
          continue;
        expected += "Can't create file " + f.shown(i) + ": Too many open files\n";
        ++failed;
      }
      if (mode == "/R")
        expected += totals(0, static_cast<unsigned>(f.entries.size()) - failed, failed);
      EXPECT_EQ(result.output, expected);
      // No file was added: the tree holds what it held, and folders at most.
      for (const auto &[name, bytes] :
           testing_support::treeContents(f.out.parent_path(), f.archive)) {
        if (bytes != "<folder>") {
          EXPECT_TRUE(before.contains(name) && before.at(name) == bytes) << name;
        }
      }
    }
  }
}

// Files that can't be opened for a while (another thread of the process,
// or the system's whole table, holding as many as may be open) are made
// again alone: every file is written and the run ends with 0. Where no file
// can be opened from some point on, the entries before are there, each
// later one fails with the reason, and the run ends with -1.
TEST(OpenFiles, AFileThatCantBeOpenedIsMadeAgainAlone) {
  REQUIRE_FAULT_SHIM();
  unsigned processors = 0;
  const int one = testing_support::firstUsableProcessor(processors);
  ASSERT_GE(one, 0);
  Fixture f;
  struct Case {
    std::string name;
    int error;
    unsigned long times; // 0: every open from the 30th on
  };
  const Case cases[] = {
      // An entry made again alone tries twice (once more after it lets go
      // of the folder it holds open): two failures in a row are the most
      // that every schedule of the threads is sure to get past, however
      // few of them the entries still in flight take.
      {"too many open files, for a while", EMFILE, 2},
      {"the system's table full, for a while", ENFILE, 2},
      {"too many open files from then on", EMFILE, 0},
  };
  for (const Case &c : cases) {
    for (const bool onOne : {true, false}) {
      for (const std::string mode : {"/E", "/R"}) {
        SCOPED_TRACE(mode + " " + c.name + (onOne ? ", one processor" : ", every processor"));
        f.prepare(mode);
        RunOptions options{.environment = testing_support::faultEnvironment(
                               {.rules = {FaultRule{.action = "fail",
                                                    .calls = "open",
                                                    .at = 30,
                                                    .times = c.times,
                                                    .arg = c.error}}})};
        if (onOne)
          options.processor = one;
        const auto result = runTool({mode, f.archive.string(), f.out.string()}, options);
        f.expectPrintedFilesOnDisk(result.output);
        if (c.times > 0) {
          EXPECT_EQ(result.exitStatus, 0);
          EXPECT_EQ(result.output, f.allWritten(mode));
          f.expectWholeTree();
          continue;
        }
        EXPECT_EQ(result.exitStatus, 255);
        EXPECT_NE(result.output.find(": Too many open files\n"), std::string::npos);
        // Each line is a file written or a failure with its reason, and
        // the last entry is one of the failures.
        const std::string last =
            "Can't create file " + f.shown(f.entries.size() - 1) + ": Too many open files\n";
        EXPECT_NE(result.output.find(last), std::string::npos);
      }
    }
  }
}

} // namespace
