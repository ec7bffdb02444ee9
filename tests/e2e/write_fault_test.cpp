// Full disks, failing and interrupted file calls, in both modes. The faults
// come from the shim preloaded into the tool (tests/inject), or from a file
// size limit.
#include "tests/e2e/archive_check.h"
#include "tests/e2e/e2e.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;
using archive_check::EntryStates;
using archive_check::nativePath;
using archive_check::pattern;
using archive_check::withoutReasons;
using testing_support::faultEnvironment;
using testing_support::FaultPlan;
using testing_support::FaultRule;
using testing_support::ShimCall;

// The reasons glibc gives for the faults the tests cause, and the tool's own
// for a file that got shorter while it was read.
const std::string kNoSpace = "No space left on device";
// The group and expand tests compare this text with the tool's output in full, so it has to match
// character for character; the tests provoke it with EIO and kNoSpace with ENOSPC. The update and
// compact tests strip the reasons before comparing.
const std::string kIoError = "Input/output error";
const std::string kArchiveShrank = "The archive got shorter while it was read";
const std::string kFileShrank = "The file got shorter while it was read";

// The calls the tool may be made to fail in, by role.
const std::string kWrites = "write|pwrite|copy_file_range";
// Besides the transfers this takes in opening, locking, cutting, flushing and closing, so a run
// passes only if the tool gets over an interruption in whichever of these calls it makes.
const std::string kInterruptible =
    "read|pread|write|pwrite|copy_file_range|fsync|ftruncate|flock|open|close";
// These calls return how many bytes they moved and may move fewer than asked. After such a short
// result the tool has to go on from where the call stopped, or the file would lack its tail.
const std::string kTransfers = "read|pread|write|pwrite|copy_file_range";

// The 1-based position, among the calls named in `calls` (only those that
// make a file longer if `extending`), of the first call that `match` accepts.
unsigned long positionOf(const std::vector<ShimCall> &log, const std::string &calls, bool extending,
                         const std::function<bool(const ShimCall &)> &match) {
  // Counting starts at 1, which leaves 0 free to mean that nothing matched. The position holds for
  // a later run only if the fault rule names the same `calls` and the same `extending`, because
  // both decide which calls are counted.
  unsigned long position = 0;
  for (const ShimCall &call : log) {
    // The bars on both sides make this a comparison of whole names. Without them "read" would be
    // found inside "pread|copy_file_range" and counted by mistake.
    if (("|" + calls + "|").find("|" + call.name + "|") == std::string::npos)
      continue;
    if (extending && !call.extends)
      continue;
    // The call is counted before it is offered to `match`, so a match on the very first counted
    // call gives 1.
    ++position;
    if (match(call))
      return position;
  }
  // ADD_FAILURE marks the test as failed but does not end it, so the caller still gets a value and
  // the remaining cases still run.
  ADD_FAILURE() << "no such call in the tool's log";
  return 0;
}

// The sequence number of the first call after `after` that match accepts.
unsigned long sequenceOf(const std::vector<ShimCall> &log, unsigned long after,
                         const std::function<bool(const ShimCall &)> &match) {
  // Sequence numbers place a call among those of the whole run, whereas positionOf counts within a
  // chosen group of calls. The two combine: find when f was opened with this function, then ask
  // positionOf for the first read whose sequence is greater.
  for (const ShimCall &call : log)
    if (call.sequence > after && match(call))
      return call.sequence;
  ADD_FAILURE() << "no such call in the tool's log";
  return 0;
}

// Ways to copy bytes the tool has: the kernel's copy, or its own buffer (as on
// a system or a pair of files where the kernel can't copy); and for expand
// mode, nameless files or hidden temporary names.
struct Variant {
  std::string name;
  // Names of what the shim is to make unavailable, handed on unchanged as the plan's `disable`.
  // They are separate from a plan's rules, so any fault case can be run on top of any variant.
  std::vector<std::string> disable;
};

// The order matters to the callers: the group, update and compact tests take elements 0 and 1 by
// index, while the full expand fault test walks the whole list. A new variant put in front would
// change what those tests cover.
const std::vector<Variant> &variants() {
  static const std::vector<Variant> all = {
      {"kernel copy, nameless files", {}},
      {"buffered copy", {"copy_file_range"}},
      {"temporary names", {"tmpfile"}},
  };
  return all;
}

// --- Group mode ---------------------------------------------------------------

struct GroupFile {
  std::string name;
  std::string old;
  // Without a value the file is missing from the folder, which differs from an empty string: "b"
  // is never created and gets no append, while "e" exists with no bytes and still counts as
  // appended.
  std::optional<std::string> present;
};

// The present sizes are 70,000, 5, 0, 200,000 and 1 bytes, 270,006 together. The file size limits
// in the tests below are picked around the running sums of these numbers, so changing a size or
// the order means choosing the limits again.
const std::vector<GroupFile> &groupFiles() {
  static const std::vector<GroupFile> files = {
      {"a", "old a", pattern(70'000, 1)}, // two pieces of the buffered copy
      {"b", "old b", std::nullopt},        {"c\\d", "old d", "ddddd"}, {"e", "old e", ""},
      {"f", "old f", pattern(200'000, 2)}, {"g", "old g", "g"},
  };
  return files;
}

// The archive holds the old contents and the tree the new ones, so a run over the tree should move
// entries from the first state to the second. `scratch` must stay the first member: members are
// initialized in order of declaration, and both paths are built from it.
struct GroupFixture {
  ScratchDir scratch;
  fs::path archive = scratch.path / "a.vbq";
  fs::path tree = scratch.path / "tree";
  std::vector<std::uint8_t> before;
  std::vector<EntryStates> states;

  // `states` gets one element per entry in archive order, pairing the old content with the new one
  // if there is any. checkWhole is given these pairs, so an entry holding a mixture or a fragment
  // has nothing to match.
  GroupFixture() {
    std::vector<TestEntry> entries;
    for (const GroupFile &file : groupFiles()) {
      entries.push_back({.name = file.name, .data = file.old});
      states.push_back({file.old, file.present});
      if (file.present)
        writeFile(nativePath(tree, file.name), *file.present);
    }
    before = buildArchive(entries);
    reset();
  }
  void reset() const { writeFile(archive, before); }
  // Where the present file `name` is appended in a run without faults; for a
  // name that is not listed, the end of every append.
  std::uint64_t startOf(const std::string &name) const {
    // The sum leaves out missing files. With the sizes above, f starts 70,005 bytes after the old
    // end and g 270,005; an unlisted name such as "" runs through the loop and gives 270,006. Once
    // an append has failed, later files start earlier than this says.
    std::uint64_t at = before.size();
    for (const GroupFile &file : groupFiles()) {
      if (file.name == name)
        return at;
      at += file.present ? file.present->size() : 0;
    }
    return at;
  }
  // Runs the tool without fault rules but with the variant's disabled calls, since the two ways of
  // copying make different calls and a position taken from one would be wrong for the other.
  std::vector<ShimCall> cleanLog(const Variant &variant) const {
    const fs::path log = scratch.path / "clean.log";
    // An earlier variant used the same path, and its calls must not be counted together with this
    // run's.
    fs::remove(log);
    const auto result =
        runTool({"/P", archive.string(), tree.string()},
                {.environment = faultEnvironment({.disable = variant.disable, .log = log})});
    EXPECT_EQ(result.exitStatus, 0);
    // The run has just appended to the archive, so the old bytes are put back before a case with
    // faults starts from it.
    reset();
    return testing_support::readShimLog(log);
  }
};

// The defaults describe a run in which everything works, so a case names just what its fault
// changes. The expected messages, archive size and number of renewed entries are computed from
// these fields together with groupFiles().
struct GroupOutcome {
  int exitStatus = 0;
  std::set<std::string> failed; // files whose append fails
  std::string trailer;          // the run's last message, if any
  std::string reason;           // the system's reason behind those messages
  // When false, no entry may show new content, even though the appended bytes may still lie at the
  // end of the archive.
  bool directoryWritten = true; // the entries point at the new bytes
  // This concerns the length of the file alone. A failed write-back leaves the appended bytes in
  // place with no entry pointing at them, whereas a failed flush of those bytes has the archive
  // cut back to its old length.
  bool appendsKept = true;      // the appended bytes stay in the file
  bool readsNothing = false;    // the run stops before the first entry
  // Left empty, the number of flushes is not checked. It is set where a flush itself fails, to
  // show at which flush the run ended.
  std::optional<int> fsyncCalls;
};

// The rules come from a function and not a fixed list because the position of a call depends on
// the variant: it is worked out from the fixture and from that variant's log of a run without
// faults.
struct GroupFaultCase {
  std::string what;
  std::function<std::vector<FaultRule>(const GroupFixture &, const std::vector<ShimCall> &)> rules;
  GroupOutcome outcome;
};

// Runs /P through the cases with the kernel's copy and again with the buffered one, checking
// messages, exit status, archive contents and length. A file that can't be appended leaves the
// exit status at 0; the cases that end with 255 are those where the archive as a whole can't be
// locked, read, written, flushed or closed.
TEST(WriteFaults, GroupKeepsEveryEntryWholeAndCutsBackFailedAppends) {
  REQUIRE_FAULT_SHIM();
  // Returns a function, so the position is looked up later, once a log exists. An append is
  // recognized by where it lands: in a clean run the first extending write at f's start offset is
  // the first one carrying f's bytes. `name` is captured by value because the returned function
  // outlives the parameter.
  const auto firstWriteOf = [](const std::string &name) {
    return [name](const GroupFixture &f, const std::vector<ShimCall> &log) {
      return positionOf(log, kWrites, true, [&](const ShimCall &c) {
        return c.offset == static_cast<std::int64_t>(f.startOf(name));
      });
    };
  };
  // The write of the whole directory area at offset 0 is what makes the entries point at the new
  // bytes. It doesn't lengthen the file, so `extending` is false here and in the rules that use
  // the position.
  const auto writeBack = [](const std::vector<ShimCall> &log) {
    return positionOf(log, "pwrite", false, [](const ShimCall &c) {
      return c.offset == 0 && c.size == archive_check::kArea;
    });
  };
  const std::string writeFailed = "Can't write dir file ";
  const std::vector<GroupFaultCase> cases = {
      {"no fault", [](auto &, auto &) { return std::vector<FaultRule>{}; }, {}},
      {"every call interrupted once",
       [&](auto &, auto &) {
         return std::vector<FaultRule>{{.action = "eintr", .calls = kInterruptible, .times = 0}};
       },
       {}},
      {"every transfer short",
       [&](auto &, auto &) {
         return std::vector<FaultRule>{{.action = "short", .calls = kTransfers, .times = 0}};
       },
       {}},
      {"disk full from the start",
       [&](auto &, auto &) {
         // With `extending` set, just those writes fail that need new room. The empty file "e"
         // needs none, so it is still appended and its entry renewed; the directory's write-back
         // succeeds too, and the archive keeps its old length.
         return std::vector<FaultRule>{
             {.action = "fail", .calls = kWrites, .times = 0, .arg = ENOSPC, .extending = true}};
       },
       {.failed = {"a", "c\\d", "f", "g"}, .reason = kNoSpace}},
      {"disk fills up inside f",
       [&](auto &f, auto &log) {
         // f gets 50,000 bytes onto the disk, then the next extending write and the ones after it
         // fail. Those 50,000 bytes have to be cut off again: the archive ends 70,005 bytes past
         // its old end, after a and c\d, and a, c\d and e are renewed.
         const unsigned long at = firstWriteOf("f")(f, log);
         return std::vector<FaultRule>{
             {.action = "short", .calls = kWrites, .at = at, .arg = 50'000, .extending = true},
             {.action = "fail",
              .calls = kWrites,
              .at = at + 1,
              .times = 0,
              .arg = ENOSPC,
              .extending = true}};
       },
       {.failed = {"f", "g"}, .reason = kNoSpace}},
      {"one write of f fails",
       [&](auto &f, auto &log) {
         // The fault strikes once, so g after it succeeds. It lands where f would have begun, as
         // f's remains are cut away, and the archive grows by 70,000 + 5 + 0 + 1 = 70,006 bytes.
         return std::vector<FaultRule>{{.action = "fail",
                                        .calls = kWrites,
                                        .at = firstWriteOf("f")(f, log),
                                        .arg = EIO,
                                        .extending = true}};
       },
       {.failed = {"f"}, .reason = kIoError}},
      {"f can't be read",
       [&](auto &f, auto &log) {
         // The reads that come before f, of the directory and the earlier files, must succeed. So
         // the rule aims at the first read or kernel copy after f was opened, which serves both
         // ways of copying.
         const unsigned long opened = sequenceOf(log, 0, [&](const ShimCall &c) {
           return c.name == "open" && c.path == (f.tree / "f").string();
         });
         return std::vector<FaultRule>{
             {.action = "fail",
              .calls = "pread|copy_file_range",
              .at = positionOf(log, "pread|copy_file_range", false,
                               [&](const ShimCall &c) { return c.sequence > opened; }),
              .arg = EIO}};
       },
       {.failed = {"f"}, .reason = kIoError}},
      {"the appended bytes can't be flushed",
       [&](auto &, auto &) {
         // The first flush comes between the appends and the write-back. If it fails, the
         // directory must not be written, or entries could point at bytes that never reached the
         // disk. The file names were already printed by then, so they stay in the expected output.
         return std::vector<FaultRule>{{.action = "fail", .calls = "fsync", .arg = EIO}};
       },
       {.exitStatus = 255,
        .trailer = writeFailed,
        .reason = kIoError,
        .directoryWritten = false,
        .appendsKept = false,
        .fsyncCalls = 1}},
      {"the appended bytes can't be flushed, nor the archive cut back",
       [&](auto &, auto &) {
         // With the cut refused, the archive stays 270,006 bytes longer. That is harmless to its
         // entries, since the directory still points at the old bytes.
         return std::vector<FaultRule>{{.action = "fail", .calls = "fsync", .arg = EIO},
                                       {.action = "fail", .calls = "ftruncate", .arg = EPERM}};
       },
       // The reason is the flush's, not that of the cleanup behind it.
       {.exitStatus = 255,
        .trailer = writeFailed,
        .reason = kIoError,
        .directoryWritten = false,
        .fsyncCalls = 1}},
      {"the directory can't be written back",
       [&](auto &, auto &log) {
         return std::vector<FaultRule>{
             {.action = "fail", .calls = "pwrite", .at = writeBack(log), .arg = EIO}};
       },
       {.exitStatus = 255, .trailer = writeFailed, .reason = kIoError, .directoryWritten = false}},
      {"the write-back fails after its first page",
       [&](auto &, auto &log) {
         // The first 4,096 bytes of the directory arrive and the rest is refused at the next
         // pwrite. The run must report failure although the entries already show new content, so
         // directoryWritten keeps its default of true.
         const unsigned long at = writeBack(log);
         return std::vector<FaultRule>{
             {.action = "short", .calls = "pwrite", .at = at, .arg = 4096},
             {.action = "fail", .calls = "pwrite", .at = at + 1, .arg = EIO}};
       },
       // Every entry lies in the first page, which did reach the file.
       {.exitStatus = 255, .trailer = writeFailed, .reason = kIoError}},
      {"the flush after the write-back fails",
       [&](auto &, auto &) {
         // The second flush follows the write-back, so by now the directory holds the new entries.
         // The appended bytes must stay, as cutting them off would leave entries pointing past the
         // end.
         return std::vector<FaultRule>{{.action = "fail", .calls = "fsync", .at = 2, .arg = EIO}};
       },
       {.exitStatus = 255, .trailer = writeFailed, .reason = kIoError, .fsyncCalls = 2}},
      {"closing the archive fails",
       [&](auto &, auto &log) {
         // The archive is the last file the run closes.
         const auto closes = std::count_if(log.begin(), log.end(),
                                           [](const ShimCall &c) { return c.name == "close"; });
         // Close calls are counted from 1, so their total in the clean log is the position of the
         // last one.
         return std::vector<FaultRule>{{.action = "fail",
                                        .calls = "close",
                                        .at = static_cast<unsigned long>(closes),
                                        .arg = EIO}};
       },
       {.exitStatus = 255, .trailer = writeFailed, .reason = kIoError}},
      {"the directory can't be read",
       [&](auto &, auto &) {
         // The first pread of the run reads the directory. Failing there means no file is looked
         // at, so the output consists of the one message and the archive keeps its length.
         return std::vector<FaultRule>{{.action = "fail", .calls = "pread", .arg = EIO}};
       },
       {.exitStatus = 255,
        .trailer = "Can't read dir file ",
        .reason = kIoError,
        .directoryWritten = false,
        .appendsKept = false,
        .readsNothing = true}},
      {"the archive can't be locked",
       [&](auto &, auto &) {
         return std::vector<FaultRule>{{.action = "fail", .calls = "flock", .arg = ENOLCK}};
       },
       {.exitStatus = 255,
        .trailer = "Can't lock dir file ",
        .reason = "No locks available",
        .directoryWritten = false,
        .appendsKept = false,
        .readsNothing = true}},
  };

  // One fixture serves both variants and their cases, which is why the archive is restored at the
  // end of each round.
  GroupFixture f;
  for (const Variant &variant : {variants()[0], variants()[1]}) {
    const std::vector<ShimCall> clean = f.cleanLog(variant);
    for (const GroupFaultCase &c : cases) {
      SCOPED_TRACE(variant.name + ": " + c.what);
      const fs::path log = f.scratch.path / "run.log";
      fs::remove(log);
      FaultPlan plan{.rules = c.rules(f, clean), .disable = variant.disable, .log = log};
      const auto result = runTool({"/P", f.archive.string(), f.tree.string()},
                                  {.environment = faultEnvironment(plan)});
      const GroupOutcome &o = c.outcome;

      // The expected output is built in the order of groupFiles(), with one line for each present
      // file. Missing files leave no line in this mode, unlike update mode, which counts them in
      // its last line.
      std::string expected;
      std::uint64_t growth = 0;
      std::size_t expectedNew = 0;
      for (const GroupFile &file : groupFiles()) {
        if (o.readsNothing || !file.present)
          continue;
        const std::string shown = shownPath(nativePath(f.tree, file.name));
        if (o.failed.contains(file.name)) {
          expected += "Can't append file " + shown + ": " + o.reason + "\n";
          continue;
        }
        expected += shown + "\n";
        // A failed file is skipped before this point, so the expected length already takes for
        // granted that whatever it had written was cut off again.
        growth += file.present->size();
        expectedNew += o.directoryWritten ? 1 : 0;
      }
      if (!o.trailer.empty())
        expected += o.trailer + shownPath(f.archive) + ": " + o.reason + "\n";
      EXPECT_EQ(result.exitStatus, o.exitStatus);
      EXPECT_EQ(result.output, expected);

      const auto after = readBytes(f.archive);
      std::size_t fresh = 0;
      // An empty string means that checkWhole found nothing to object to. `fresh` is then compared
      // with the expected number of renewed entries, since an archive in which nothing was renewed
      // would also be whole.
      EXPECT_EQ(archive_check::checkWhole(f.before, after, f.states, &fresh), "");
      EXPECT_EQ(fresh, expectedNew);
      EXPECT_EQ(after.size(), f.before.size() + (o.appendsKept ? growth : 0));
      if (o.fsyncCalls) {
        const auto calls = testing_support::readShimLog(log);
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                                [](const ShimCall &call) { return call.name == "fsync"; }),
                  *o.fsyncCalls)
            << "a failed flush is reported, not tried again";
      }
      f.reset();
    }
  }
}

// A file size limit stands for a disk that has only so much room: whatever
// does not fit is not appended, and what does is.
TEST(WriteFaults, GroupUnderEveryFileSizeLimit) {
  GroupFixture f;
  // The limit is applied to the tool's process and not by the shim, so this test runs without the
  // shim as well.
  std::vector<std::uint64_t> limits;
  const std::uint64_t end = f.startOf("");
  for (std::uint64_t room : {0ull, 1ull, 4ull, 5ull, 69'999ull, 70'000ull, 70'004ull, 70'005ull,
                             70'006ull, 200'000ull, 270'004ull, 270'005ull, 270'006ull})
    limits.push_back(f.before.size() + room);
  limits.push_back(end + 1);
  for (const std::uint64_t limit : limits) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    const auto result =
        runTool({"/P", f.archive.string(), f.tree.string()}, {.fileSizeLimit = limit});
    std::string expected;
    std::uint64_t at = f.before.size();
    std::size_t appended = 0;
    for (const GroupFile &file : groupFiles()) {
      if (!file.present)
        continue;
      const std::string shown = shownPath(nativePath(f.tree, file.name));
      // A file that doesn't fit leaves `at` where it was, so a later, smaller one may still fit.
      // With 70,004 bytes of room a fits, c\d would end at 70,005 and fails, f fails, and g ends
      // at 70,001 and is appended.
      if (at + file.present->size() > limit) {
        expected += "Can't append file " + shown + ": " + fileTooLarge() + "\n";
        continue;
      }
      expected += shown + "\n";
      at += file.present->size();
      ++appended;
    }
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.output, expected);
    const auto after = readBytes(f.archive);
    std::size_t fresh = 0;
    EXPECT_EQ(archive_check::checkWhole(f.before, after, f.states, &fresh), "");
    EXPECT_EQ(fresh, appended);
    EXPECT_EQ(after.size(), at);
    f.reset();
  }
}

// --- Update mode --------------------------------------------------------------

// The output of update mode over the group fixture when the files in
// `failed` can't be appended, the system's reasons cut off.
std::string updateOutput(const GroupFixture &f, const std::set<std::string> &failed,
                         const std::string &trailer = {}) {
  // If every extending write fails, just "e" is appended and "b" is missing, which gives "1
  // appended, 0 unchanged, 1 missing". Failed files enter none of the counts, and none is
  // unchanged because each present file differs from its old content.
  std::string expected;
  std::size_t appended = 0;
  std::size_t missing = 0;
  for (const GroupFile &file : groupFiles()) {
    if (!file.present) {
      ++missing;
      continue;
    }
    const std::string shown = shownPath(nativePath(f.tree, file.name));
    if (failed.contains(file.name)) {
      expected += "Can't append file " + shown + ": \n";
      continue;
    }
    expected += shown + "\n";
    ++appended;
  }
  // A run that fails on the archive itself ends with that message in place of the line of counts.
  if (!trailer.empty())
    return expected + trailer;
  return expected + std::to_string(appended) + " appended, 0 unchanged, " +
         std::to_string(missing) + " missing\n";
}

// Uses the group fixture and much the same faults, but here one failed append is enough to turn
// the exit status into 255. The archive is held to the same rule as in group mode: an entry is
// wholly old or wholly new.
TEST(WriteFaults, UpdateKeepsEveryEntryWholeAndEndsMinusOneWhenAnAppendFails) {
  REQUIRE_FAULT_SHIM();
  struct Case {
    std::string what;
    std::function<std::vector<FaultRule>(const GroupFixture &, const std::vector<ShimCall> &)>
        rules;
    std::set<std::string> failed;
    bool directoryWritten = true;
  };
  const auto firstWriteOf = [](const GroupFixture &f, const std::vector<ShimCall> &log,
                               const std::string &name) {
    return positionOf(log, kWrites, true, [&](const ShimCall &c) {
      return c.offset == static_cast<std::int64_t>(f.startOf(name));
    });
  };
  const std::vector<Case> cases = {
      {"every call interrupted once",
       [](auto &, auto &) {
         return std::vector<FaultRule>{{.action = "eintr", .calls = kInterruptible, .times = 0}};
       },
       {}},
      {"every transfer short",
       [](auto &, auto &) {
         return std::vector<FaultRule>{{.action = "short", .calls = kTransfers, .times = 0}};
       },
       {}},
      {"disk full from the start",
       [](auto &, auto &) {
         return std::vector<FaultRule>{
             {.action = "fail", .calls = kWrites, .times = 0, .arg = ENOSPC, .extending = true}};
       },
       {"a", "c\\d", "f", "g"}},
      {"disk fills up inside f",
       [&](auto &f, auto &log) {
         const unsigned long at = firstWriteOf(f, log, "f");
         return std::vector<FaultRule>{
             {.action = "short", .calls = kWrites, .at = at, .arg = 50'000, .extending = true},
             {.action = "fail",
              .calls = kWrites,
              .at = at + 1,
              .times = 0,
              .arg = ENOSPC,
              .extending = true}};
       },
       {"f", "g"}},
      {"one write of f fails",
       [&](auto &f, auto &log) {
         return std::vector<FaultRule>{{.action = "fail",
                                        .calls = kWrites,
                                        .at = firstWriteOf(f, log, "f"),
                                        .arg = EIO,
                                        .extending = true}};
       },
       {"f"}},
      {"the appended bytes can't be flushed",
       [](auto &, auto &) {
         return std::vector<FaultRule>{{.action = "fail", .calls = "fsync", .arg = EIO}};
       },
       {},
       false},
  };
  GroupFixture f;
  for (const Variant &variant : {variants()[0], variants()[1]}) {
    const std::vector<ShimCall> clean = f.cleanLog(variant);
    for (const Case &c : cases) {
      SCOPED_TRACE(variant.name + ": " + c.what);
      FaultPlan plan{.rules = c.rules(f, clean), .disable = variant.disable};
      const auto result = runTool({"/U", f.archive.string(), f.tree.string()},
                                  {.environment = faultEnvironment(plan)});
      const std::string trailer =
          c.directoryWritten ? "" : "Can't write dir file " + shownPath(f.archive) + ": \n";
      EXPECT_EQ(result.exitStatus, c.failed.empty() && c.directoryWritten ? 0 : 255);
      EXPECT_EQ(withoutReasons(result.output), updateOutput(f, c.failed, trailer));
      std::size_t fresh = 0;
      EXPECT_EQ(archive_check::checkWhole(f.before, readBytes(f.archive), f.states, &fresh), "");
      // These are a, c\d, e, f and g. With the disk full from the start four of them fail, leaving
      // one renewed entry; when the directory isn't written none is renewed, whatever was
      // appended.
      const std::size_t present = 5;
      EXPECT_EQ(fresh, c.directoryWritten ? present - c.failed.size() : 0);
      f.reset();
    }
  }
}

// Works out which files fit by the same running sum as the group test. With 5 bytes of room a
// fails, c\d takes all five, f fails and so does g, which would end at 6. Just the limit with room
// for 270,006 bytes lets the run end with 0.
TEST(WriteFaults, UpdateUnderEveryFileSizeLimit) {
  GroupFixture f;
  for (std::uint64_t room : {0ull, 5ull, 69'999ull, 70'005ull, 270'004ull, 270'006ull}) {
    const std::uint64_t limit = f.before.size() + room;
    SCOPED_TRACE("limit " + std::to_string(limit));
    const auto result =
        runTool({"/U", f.archive.string(), f.tree.string()}, {.fileSizeLimit = limit});
    std::set<std::string> failed;
    std::uint64_t at = f.before.size();
    for (const GroupFile &file : groupFiles()) {
      if (!file.present)
        continue;
      if (at + file.present->size() > limit)
        failed.insert(file.name);
      else
        at += file.present->size();
    }
    EXPECT_EQ(result.exitStatus, failed.empty() ? 0 : 255);
    EXPECT_EQ(withoutReasons(result.output), updateOutput(f, failed));
    const auto after = readBytes(f.archive);
    EXPECT_EQ(archive_check::checkWhole(f.before, after, f.states), "");
    EXPECT_EQ(after.size(), at);
    f.reset();
  }
}

// --- Compact mode -------------------------------------------------------------

// An archive grown by a group run, which compact mode shrinks again.
struct CompactFixture {
  GroupFixture group;
  // A shorter name for the group fixture's path. As a reference it needs `group` to be initialized
  // first, so it has to stay declared after it.
  fs::path &archive = group.archive;
  std::vector<std::uint8_t> grown;
  std::vector<std::uint8_t> compacted;

  // Grows the archive with /P, then compacts it into a second file to learn the bytes an in-place
  // run must produce. That second file is removed again because expectUntouched lists the folder
  // and accepts just the archive and the tree.
  CompactFixture() {
    EXPECT_EQ(runTool({"/P", archive.string(), group.tree.string()}).exitStatus, 0);
    grown = readBytes(archive);
    const fs::path expected = group.scratch.path / "expected.vbq";
    EXPECT_EQ(runTool({"/C", archive.string(), expected.string()}).exitStatus, 0);
    compacted = readBytes(expected);
    fs::remove(expected);
  }
  // The old archive is all there is, as it was.
  void expectUntouched() const {
    // Compares contents first, then the folder's listing, which would show a half-written new
    // archive left under another name. Tests that call this must not put logs into the scratch
    // folder.
    EXPECT_EQ(readBytes(archive), grown);
    std::vector<std::string> names;
    for (const auto &item : fs::directory_iterator(group.scratch.path))
      names.push_back(item.path().filename().string());
    // A directory iterator gives names in no particular order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.vbq", "tree"})) << "left something behind";
  }
};

// In-place compaction must either give the whole new archive or leave the old one. The limits fall
// at the start, inside the directory area, on both sides of its end and one byte short of the full
// size, so of the seven just the last leaves enough room.
TEST(WriteFaults, CompactInPlaceUnderEveryFileSizeLimit) {
  CompactFixture f;
  const std::uint64_t size = f.compacted.size();
  const std::uint64_t area = archive_check::kArea;
  for (const std::uint64_t limit :
       std::vector<std::uint64_t>{0, 1, 4096, area - 1, area, size - 1, size}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    const auto result =
        runTool({"/C", f.archive.string(), f.archive.string()}, {.fileSizeLimit = limit});
    if (limit >= size) {
      EXPECT_EQ(result.exitStatus, 0);
      EXPECT_EQ(readBytes(f.archive), f.compacted);
      // Success replaced the archive, so the grown one is put back for any limit that follows.
      writeFile(f.archive, f.grown);
      continue;
    }
    EXPECT_EQ(result.exitStatus, 255);
    EXPECT_EQ(withoutReasons(result.output), "Can't write file " + shownPath(f.archive) + ": \n");
    f.expectUntouched();
  }
}

// Stops compaction at successive steps, up to the rename that would put the new archive in the old
// one's place. A finished new archive that can't be renamed must be removed as well, and the user
// sees the same message whichever step failed.
TEST(WriteFaults, CompactInPlaceKeepsTheOldArchiveWhenAStepFails) {
  REQUIRE_FAULT_SHIM();
  const std::vector<std::pair<std::string, std::vector<FaultRule>>> cases = {
      {"disk full",
       {{.action = "fail", .calls = kWrites, .times = 0, .arg = ENOSPC, .extending = true}}},
      {"the directory can't be written", {{.action = "fail", .calls = "pwrite", .arg = EIO}}},
      {"the data can't be read",
       {{.action = "fail", .calls = "pread|copy_file_range", .at = 2, .arg = EIO}}},
      {"the new archive can't be flushed", {{.action = "fail", .calls = "fsync", .arg = EIO}}},
      {"the new archive can't be renamed", {{.action = "fail", .calls = "rename", .arg = EIO}}},
  };
  CompactFixture f;
  for (const Variant &variant : {variants()[0], variants()[1]}) {
    for (const auto &[what, rules] : cases) {
      SCOPED_TRACE(variant.name + ": " + what);
      const auto result =
          runTool({"/C", f.archive.string(), f.archive.string()},
                  {.environment = faultEnvironment({.rules = rules, .disable = variant.disable})});
      EXPECT_EQ(result.exitStatus, 255);
      EXPECT_EQ(withoutReasons(result.output), "Can't write file " + shownPath(f.archive) + ": \n");
      f.expectUntouched();
      // The archive should be unchanged already; writing it again keeps a case that did damage it
      // from making the following ones fail too.
      writeFile(f.archive, f.grown);
    }
  }
}

// --- Expand mode --------------------------------------------------------------

const std::vector<TestEntry> &expandEntries() {
  // The sizes must stay different from one another, because the expand fault test recognizes an
  // entry's write by its size alone. The empty entry needs no extending write, so it arrives even
  // on a full disk and brings the folder "sub" with it.
  static const std::vector<TestEntry> entries = {
      {.name = "a", .data = pattern(70'000, 3)},
      {.name = "sub\\e", .data = ""},
      {.name = "sub\\f", .data = pattern(200'000, 4)},
      {.name = "g", .data = "g"},
      {.name = "h", .data = "hhhhh"},
  };
  return entries;
}

struct ExpandFaultCase {
  std::string what;
  std::function<std::vector<FaultRule>(const fs::path &out, const std::vector<ShimCall> &)> rules;
  std::set<std::string> failed; // entries that give "Can't write file"
  std::string reason;           // the system's reason behind that message
  // The disk fills up: every entry whose bytes were written after that (they
  // may be written side by side) fails too, however often it is tried.
  bool laterWritesFail = false;
};

// Every file under its final name is complete, and nothing else is there.
void expectCompleteOrAbsent(const fs::path &out, const std::set<std::string> &absent) {
  // The folder is expected in any case, so sub\e must not be among the absent entries.
  std::vector<std::string> tree = {"sub/"};
  for (const TestEntry &entry : expandEntries()) {
    const fs::path path = nativePath(out, entry.name);
    if (absent.contains(entry.name)) {
      EXPECT_FALSE(fs::exists(path)) << entry.name;
      continue;
    }
    tree.push_back(fs::relative(path, out).generic_string());
    // A file that should exist but doesn't is skipped here and shows up in the comparison of the
    // listings below, which avoids reading a path that isn't there.
    if (fs::is_regular_file(path)) {
      EXPECT_EQ(readFile(path), entry.data) << entry.name;
    }
  }
  std::sort(tree.begin(), tree.end());
  EXPECT_EQ(listTree(out), tree) << "partial or temporary files left behind";
}

// Each case has two runs: one with the fault, after which failed entries must be absent and the
// others complete, and one without, which must supply just the missing ones. Failed entries don't
// change the exit status, which is 0 in all cases.
TEST(WriteFaults, ExpandLeavesNoPartialFile) {
  REQUIRE_FAULT_SHIM();
  // f is the only entry of 200,000 bytes, written with one call; entries
  // may be written side by side, so its calls are known by their size.
  const unsigned long sizeOfF = 200'000;
  const std::vector<ExpandFaultCase> cases = {
      {"no fault", [](auto &, auto &) { return std::vector<FaultRule>{}; }, {}},
      {"every call interrupted once",
       [&](auto &, auto &) {
         return std::vector<FaultRule>{{.action = "eintr", .calls = kInterruptible, .times = 0}};
       },
       {}},
      {"every transfer short",
       [&](auto &, auto &) {
         return std::vector<FaultRule>{{.action = "short", .calls = kTransfers, .times = 0}};
       },
       {}},
      {"disk full from the start",
       [&](auto &, auto &) {
         return std::vector<FaultRule>{
             {.action = "fail", .calls = kWrites, .times = 0, .arg = ENOSPC, .extending = true}};
       },
       {"a", "sub\\f", "g", "h"},
       kNoSpace},
      {"disk fills up inside f",
       [&](auto &, auto &) {
         // Here "fill" takes the place of the "short" and "fail" pair used for group mode. That
         // pair relies on the position of f's write, which isn't fixed when entries are written
         // side by side; this rule finds the write by its size.
         return std::vector<FaultRule>{{.action = "fill",
                                        .calls = kWrites,
                                        .arg = 50'000,
                                        .extending = true,
                                        .size = sizeOfF}};
       },
       {"sub\\f"},
       kNoSpace,
       true},
      {"one write of f fails",
       [&](auto &, auto &) {
         return std::vector<FaultRule>{
             {.action = "fail", .calls = kWrites, .arg = EIO, .extending = true, .size = sizeOfF}};
       },
       {"sub\\f"},
       kIoError},
      // Files may be named by several threads: f's link and the close that
      // follows it are known by f's name.
      {"f can't be given its name",
       [&](auto &out, auto &) {
         return std::vector<FaultRule>{{.action = "fail",
                                        .calls = "link",
                                        .arg = EIO,
                                        .path = nativePath(out, "sub\\f").string()}};
       },
       {"sub\\f"},
       kIoError},
      {"closing f fails",
       [&](auto &out, auto &) {
         return std::vector<FaultRule>{{.action = "fail",
                                        .calls = "close",
                                        .arg = EIO,
                                        .path = nativePath(out, "sub\\f").string()}};
       },
       {"sub\\f"},
       kIoError},
  };

  ScratchDir scratch;
  const fs::path archive = scratch.path / "a.vbq";
  writeFile(archive, buildArchive(expandEntries()));
  for (const Variant &variant : variants()) {
    const fs::path out = scratch.path / "out";
    const fs::path cleanLog = scratch.path / "clean.log";
    fs::remove(cleanLog);
    ASSERT_EQ(
        runTool({"/E", archive.string(), out.string()},
                {.environment = faultEnvironment({.disable = variant.disable, .log = cleanLog})})
            .exitStatus,
        0);
    const auto clean = testing_support::readShimLog(cleanLog);
    // Files from the clean run would otherwise be reported as existing in the first case, and
    // nothing would be written.
    fs::remove_all(out);
    for (const ExpandFaultCase &c : cases) {
      SCOPED_TRACE(variant.name + ": " + c.what);
      const fs::path runLog = scratch.path / "run.log";
      fs::remove(runLog);
      FaultPlan plan{.rules = c.rules(out, clean), .disable = variant.disable, .log = runLog};
      const auto result =
          runTool({"/E", archive.string(), out.string()}, {.environment = faultEnvironment(plan)});
      // A copy, because the entries that fail after the disk filled differ from run to run and are
      // added below from the log of this very run.
      std::set<std::string> failed = c.failed;
      if (c.laterWritesFail) {
        const auto calls = testing_support::readShimLog(runLog);
        // The last write of an entry's whole bytes in one call: a file that
        // was written before the disk filled may be thrown away and written
        // again after the one that did not fit.
        const auto lastWrite = [&](std::uint64_t size) {
          // Stays 0 if no write of that size is found. The entry would then count as written in
          // time, so the check below reports it as an error.
          unsigned long last = 0;
          for (const ShimCall &call : calls)
            if (("|" + kWrites + "|").find("|" + call.name + "|") != std::string::npos &&
                call.extends && call.size == size)
              last = call.sequence;
          EXPECT_NE(last, 0u) << "no write of " << size << " bytes";
          return last;
        };
        // The first attempt to write f's 200,000 bytes marks the moment the disk filled. If g's
        // one-byte write has a higher sequence number than this, g is expected to fail; if lower,
        // g is expected to be there.
        const unsigned long filled = sequenceOf(
            calls, 0, [&](const ShimCall &call) { return call.extends && call.size == sizeOfF; });
        for (const TestEntry &entry : expandEntries())
          if (!entry.data.empty() && lastWrite(entry.data.size()) > filled)
            failed.insert(entry.name);
      }
      std::string expected;
      for (const TestEntry &entry : expandEntries()) {
        const std::string shown = shownPath(nativePath(out, entry.name));
        expected += failed.contains(entry.name)
                        ? "Can't write file " + shown + ": " + c.reason + "\n"
                        : shown + "\n";
      }
      EXPECT_EQ(result.exitStatus, 0);
      EXPECT_EQ(result.output, expected);
      expectCompleteOrAbsent(out, failed);

      // Nothing is in the way of a later run, which writes what is missing.
      const auto again = runTool({"/E", archive.string(), out.string()});
      std::string expectedAgain;
      for (const TestEntry &entry : expandEntries()) {
        const std::string shown = shownPath(nativePath(out, entry.name));
        expectedAgain +=
            failed.contains(entry.name) ? shown + "\n" : "File " + shown + " alredy exists\n";
      }
      EXPECT_EQ(again.output, expectedAgain);
      expectCompleteOrAbsent(out, {});
      fs::remove_all(out);
    }
  }
}

// File systems without hard links (FAT, exFAT, some network file systems)
// refuse link() with EPERM and nameless files with EOPNOTSUPP; some (FUSE
// ones) also refuse a rename that never replaces with EINVAL. Expand works
// there all the same: every file arrives whole under its name, nothing stays
// under a temporary name, and a file already there is never replaced (the
// archive lists g twice).
TEST(WriteFaults, ExpandOnFileSystemsWithoutHardLinks) {
  REQUIRE_FAULT_SHIM();
  // `times` of 0 keeps the rule in force for the whole run, as a file system's refusal would be,
  // and not just for the first file.
  const FaultRule noLinks{.action = "fail", .calls = "link", .times = 0, .arg = EPERM};
  const FaultRule noExclusiveRename{
      .action = "fail", .calls = "renameat2", .times = 0, .arg = EINVAL};
  const std::vector<std::pair<std::string, FaultPlan>> systems = {
      {"no hard links, no nameless files", {.rules = {noLinks}, .disable = {"tmpfile"}}},
      {"nameless files that can't be linked",
       {.rules = {{.action = "fail", .calls = "link", .times = 0, .arg = EOPNOTSUPP}}}},
      {"and no rename that refuses to replace",
       {.rules = {noLinks, noExclusiveRename}, .disable = {"tmpfile"}}},
  };
  ScratchDir scratch;
  const fs::path archive = scratch.path / "a.vbq";
  // `auto` makes a copy here, so the second g is added to this archive alone and the shared list
  // stays as the other tests need it.
  auto entries = expandEntries();
  entries.push_back({.name = "g", .data = "listed again"});
  writeFile(archive, buildArchive(entries));
  for (const auto &[what, plan] : systems) {
    SCOPED_TRACE(what);
    const fs::path out = scratch.path / "out";
    const auto result =
        runTool({"/E", archive.string(), out.string()}, {.environment = faultEnvironment(plan)});
    std::string expected;
    for (const TestEntry &entry : expandEntries())
      expected += shownPath(nativePath(out, entry.name)) + "\n";
    expected += "File " + shownPath(out / "g") + " alredy exists\n";
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.output, expected);
    // Compares g with the content of its first listing, "g", so the test would fail if "listed
    // again" had replaced it.
    expectCompleteOrAbsent(out, {});

    // A second run finds every file and leaves it alone.
    const auto again =
        runTool({"/E", archive.string(), out.string()}, {.environment = faultEnvironment(plan)});
    std::string expectedAgain;
    // This loop goes over the list with both entries named g, so g is reported twice, while the
    // first run's loop went over the shared list and added the one refusal by hand.
    for (const TestEntry &entry : entries)
      expectedAgain += "File " + shownPath(nativePath(out, entry.name)) + " alredy exists\n";
    EXPECT_EQ(again.output, expectedAgain);
    expectCompleteOrAbsent(out, {});
    fs::remove_all(out);
  }
}

// Each entry becomes a file of its own, so the limit is compared with single sizes and not with a
// running sum. A limit of 5 lets the empty entry, g and h through, while a and f fail; at 200,000
// they all arrive.
TEST(WriteFaults, ExpandUnderEveryFileSizeLimit) {
  ScratchDir scratch;
  const fs::path archive = scratch.path / "a.vbq";
  writeFile(archive, buildArchive(expandEntries()));
  for (const std::uint64_t limit :
       {0ull, 1ull, 4ull, 5ull, 6ull, 69'999ull, 70'000ull, 199'999ull, 200'000ull}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    // A folder per limit means that no file of an earlier round is in the way.
    const fs::path out = scratch.path / ("out" + std::to_string(limit));
    const auto result = runTool({"/E", archive.string(), out.string()}, {.fileSizeLimit = limit});
    std::set<std::string> failed;
    std::string expected;
    for (const TestEntry &entry : expandEntries()) {
      const std::string shown = shownPath(nativePath(out, entry.name));
      if (entry.data.size() > limit) {
        failed.insert(entry.name);
        expected += "Can't write file " + shown + ": " + fileTooLarge() + "\n";
        continue;
      }
      expected += shown + "\n";
    }
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.output, expected);
    expectCompleteOrAbsent(out, failed);
  }
}

// A file that gets shorter while the tool reads it makes no system call fail:
// the message says what happened instead of showing a stale reason (expand
// reports the entry's bytes as gone, as for an entry that never fitted). The
// tool is held before a read, the file is cut, and the tool goes on.
TEST(WriteFaults, FilesCutShortWhileReadAreSaidToHaveShrunk) {
  REQUIRE_FAULT_SHIM();
  struct Case {
    std::string what;
    std::string mode;
    std::string heldCall; // the tool is held before the first of these
    bool cutArchive;      // the archive is cut while it waits, or else the file
    std::uint64_t cutTo;
    std::string before; // what the message says before the path
    bool namesArchive;  // the message's path is the archive's, or else the file's
    std::string after;  // and after it
    int exitStatus;
  };
  // Cutting the archive to kArea keeps the directory and drops the entries' bytes, while 4,096
  // ends inside the directory. In the last case the 200,000-byte file keeps 10 bytes. Only the
  // damaged directory ends the run with 255.
  const std::vector<Case> cases = {
      {"expand: the archive, before an entry's bytes", "/E", "pread", true, archive_check::kArea,
       "Data of ", false, " lies past the end of dir file", 0},
      {"group: the archive, inside its directory", "/P", "pread", true, 4096,
       "Can't read dir file ", true, std::string(": ") + kArchiveShrank, 255},
      {"group: the file, before its bytes are copied", "/P", "copy_file_range", false, 10,
       "Can't append file ", false, std::string(": ") + kFileShrank, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir scratch;
    const fs::path archive = scratch.path / "a.vbq";
    const fs::path folder = scratch.path / (c.mode == "/E" ? "out" : "tree");
    const fs::path pause = scratch.path / "pause";
    // The folder has to exist before the tool starts, as the tool and the test signal each other
    // through files in it.
    fs::create_directories(pause);
    writeFile(archive, buildArchive({{.name = "big", .data = pattern(200'000, 5)}}));
    if (c.mode == "/P")
      writeFile(folder / "big", pattern(200'000, 6));
    auto tool = testing_support::startTool(
        {c.mode, archive.string(), folder.string()},
        {.environment = faultEnvironment(
             {.rules = {{.action = "pause", .calls = c.heldCall}}, .pauseFolder = pause})});
    // Waits up to about ten seconds, in steps of 5 milliseconds, for the tool to show that it is
    // held. Cutting sooner could let it see the short length from the beginning, which is another
    // situation.
    for (int waited = 0; waited < 10'000 && !fs::exists(pause / "reached"); waited += 5)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // This expectation doesn't end the test on failure, so the release below is still written and
    // the started tool is still waited for.
    EXPECT_TRUE(fs::exists(pause / "reached"));
    fs::resize_file(c.cutArchive ? archive : folder / "big", c.cutTo);
    // Written after the cut, so that the held read is sure to meet the shortened file.
    writeFile(pause / "release", "");
    const auto result = testing_support::finishTool(tool);
    EXPECT_EQ(result.output,
              c.before + shownPath(c.namesArchive ? archive : folder / "big") + c.after + "\n");
    EXPECT_EQ(result.exitStatus, c.exitStatus);
  }
}

} // namespace
