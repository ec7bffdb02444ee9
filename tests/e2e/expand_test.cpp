// Expand mode end to end.
#include "tests/e2e/e2e.h"

#include <gtest/gtest.h>

#include <tuple>

namespace {

namespace fs = std::filesystem;

// Joins the items into the exact output expected from the tool, each item ending in a newline, so
// an empty list gives an empty string. A message that spans two lines, such as the size warning,
// takes two items.
std::string lines(const std::vector<std::string> &items) {
  std::string text;
  for (const auto &item : items)
    text += item + "\n";
  return text;
}

TEST(Expand, WritesEveryEntryAndMakesItsFolders) {
  ScratchDir scratch;
  const auto archive = scratch.path / "a.vbq";
  // The length is given because the bytes hold zeros: built from the bare literal, the string
  // would stop at the first one and be empty. The five bytes check that data is copied by size and
  // not as text.
  const std::string binary("\x00\xff\x10\x00z", 5);
  // Data stored out of table order, shared, and with a gap nobody uses.
  auto image = buildArchive({{.name = "top.txt", .data = "top"},
                             {.name = "a\\b\\c\\deep.bin", .data = binary},
                             {.name = "a\\empty.dat", .data = ""},
                             {.name = "a\\b\\again.txt", .data = "gap"}},
                            {.fullDirectoryArea = false});
  writeFile(archive, image);
  // None of these three folders exists yet, so the run has to make the whole chain before it can
  // write the first file.
  const auto out = scratch.path / "not" / "yet" / "out";
  const auto result = runTool({"/E", archive.string(), out.string()});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output,
            lines({shownPath(out / "top.txt"), shownPath(out / "a" / "b" / "c" / "deep.bin"),
                   shownPath(out / "a" / "empty.dat"), shownPath(out / "a" / "b" / "again.txt")}));
  // The whole tree is compared, folders with a trailing slash, so a file left under another name
  // would fail the test as surely as a missing one.
  EXPECT_EQ(listTree(out), (std::vector<std::string>{"a/", "a/b/", "a/b/again.txt", "a/b/c/",
                                                     "a/b/c/deep.bin", "a/empty.dat", "top.txt"}));
  EXPECT_EQ(readFile(out / "top.txt"), "top");
  EXPECT_EQ(readFile(out / "a" / "b" / "c" / "deep.bin"), binary);
  EXPECT_EQ(readFile(out / "a" / "empty.dat"), "");
  EXPECT_EQ(readFile(archive), std::string(image.begin(), image.end())); // never written
}

TEST(Expand, SharedRunsAndEntriesOutOfOrder) {
  ScratchDir scratch;
  auto image = buildArchive({{.name = "one", .data = "0123456789"}, {.name = "two", .data = ""}},
                            {.fullDirectoryArea = false});
  // The header takes 64 bytes and each table entry 128. Within an entry the data offset is at byte
  // 104 and the two sizes are at 108 and 120, so this reads where the bytes of "one" begin.
  const std::uint32_t start = testing_support::readLe32(image, 64 + 104);
  // "two" points into the middle of "one"'s bytes.
  for (int i = 0; i < 4; ++i) {
    // Patches the second entry by hand, one little-endian byte per round. The offset becomes start
    // + 3 and both sizes become 4, so "two" covers bytes 3 to 6 of "0123456789", which is "3456".
    // The sizes have to agree, or the entry would count as one with different sizes.
    image[64 + 128 + 104 + static_cast<std::size_t>(i)] =
        static_cast<std::uint8_t>((start + 3) >> (8 * i));
    image[64 + 128 + 108 + static_cast<std::size_t>(i)] = i == 0 ? 4 : 0;
    image[64 + 128 + 120 + static_cast<std::size_t>(i)] = i == 0 ? 4 : 0;
  }
  writeFile(scratch.path / "a.vbq", image);
  const auto result =
      runTool({"/E", (scratch.path / "a.vbq").string(), (scratch.path / "o").string()});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(readFile(scratch.path / "o" / "one"), "0123456789");
  EXPECT_EQ(readFile(scratch.path / "o" / "two"), "3456");
}

// Short entries one behind the other are read many at a time; entries that
// point back into bytes read long ago, into the bytes just read, or at the
// last bytes of the file must get exactly their own bytes all the same.
TEST(Expand, ShortEntriesReadTogetherAndEntriesPointingBack) {
  ScratchDir scratch;
  constexpr std::size_t kRun = 2'000; // about 1.5 MiB: several reads' worth
  std::vector<TestEntry> entries;
  std::string stored; // the entries' bytes as the builder stores them
  for (std::size_t i = 0; i < kRun; ++i) {
    // Sizes go from 600 to 900 bytes in steps of 50, so entries don't start at regular distances.
    // The bytes depend on the entry number as well as the position: neighbours differ at every
    // position they share, and data taken from the wrong entry shows.
    std::string data(600 + (i % 7) * 50, '\0');
    for (std::size_t j = 0; j < data.size(); ++j)
      data[j] = static_cast<char>((i * 31 + j * 7) % 251);
    stored += data;
    entries.push_back({.name = "s\\" + std::to_string(i), .data = data});
  }
  // name, start within the stored bytes, size
  const std::vector<std::tuple<std::string, std::size_t, std::size_t>> back = {
      {"far", 3'001, 5'000},             // long behind the last read
      {"onwards", 8'001, 2'000},         // goes on from where "far" ended
      {"inside", 8'500, 700},            // within the bytes just read
      {"across", (1u << 19) - 100, 300}, // over the end of one read's bytes
      {"last", stored.size() - 10, 10},  // the file's last bytes
  };
  // These go in without data first, so that they add nothing to the stored bytes but already count
  // in the table. Their real ranges are filled in below, once the start of the data is known.
  for (const auto &[name, start, size] : back)
    entries.push_back({.name = "b\\" + name, .data = ""});
  // A trial build tells where the first entry's data starts. It has to hold the full number of
  // entries, because the data lies behind the table and moves with its length.
  const std::uint32_t base =
      testing_support::readLe32(buildArchive(entries, {.fullDirectoryArea = false}), 64 + 104);
  // The entries pointing back follow the kRun ordinary ones, hence the index kRun + k. For example
  // "far" starts at base + 3,001 and ends at base + 8,001, just where "onwards" begins; "across"
  // starts 100 bytes before the 512 KiB mark and ends 200 bytes behind it.
  for (std::size_t k = 0; k < back.size(); ++k) {
    entries[kRun + k].dataOffset = base + static_cast<std::uint32_t>(std::get<1>(back[k]));
    entries[kRun + k].dataSize = static_cast<std::uint32_t>(std::get<2>(back[k]));
    entries[kRun + k].secondSize = entries[kRun + k].dataSize;
  }
  const auto image = buildArchive(entries, {.fullDirectoryArea = false});
  // Guards the arithmetic above: the data must fill the image from base to its end without
  // padding. Otherwise offsets counted in stored would point at other bytes, and "last" would not
  // end at the last byte of the file.
  ASSERT_EQ(image.size(), std::size_t{base} + stored.size());
  writeFile(scratch.path / "a.vbq", image);

  const auto out = scratch.path / "o";
  const auto result = runTool({"/E", (scratch.path / "a.vbq").string(), out.string()});
  EXPECT_EQ(result.exitStatus, 0);
  // Contents are compared inside ASSERT_TRUE, so a failure prints the entry's number and not
  // hundreds of raw bytes. The first wrong entry ends the test.
  for (std::size_t i = 0; i < kRun; ++i)
    ASSERT_TRUE(readFile(out / "s" / std::to_string(i)) == entries[i].data) << i;
  for (const auto &[name, start, size] : back)
    EXPECT_TRUE(readFile(out / "b" / name) == stored.substr(start, size)) << name;
}

TEST(Expand, SecondRunLeavesExistingFilesAlone) {
  ScratchDir scratch;
  const auto archive = scratch.path / "a.vbq";
  writeFile(archive,
            buildArchive({{.name = "x.txt", .data = "new"}, {.name = "d\\y.txt", .data = "y"}}));
  const auto out = scratch.path / "out";
  // The first run has to succeed, since the second one is only of interest when both files are
  // already there.
  ASSERT_EQ(runTool({"/E", archive.string(), out.string()}).exitStatus, 0);
  // The new text differs from the archive's "new", so overwriting the file would be noticed.
  // d\y.txt stays as the first run wrote it.
  writeFile(out / "x.txt", "edited");
  // No console is attached, so the key wait returns at once; standard input
  // holds keys that must not be read.
  const auto result = runTool({"/E", archive.string(), out.string()}, {.input = "yyyy\n"});
  EXPECT_EQ(result.exitStatus, 0);
  // Messages are compared letter for letter, spelling included. A skipped entry gives this line in
  // place of its path, and the exit status stays 0.
  EXPECT_EQ(result.output, lines({"File " + shownPath(out / "x.txt") + " alredy exists",
                                  "File " + shownPath(out / "d" / "y.txt") + " alredy exists"}));
  EXPECT_EQ(readFile(out / "x.txt"), "edited");
  EXPECT_EQ(readFile(out / "d" / "y.txt"), "y");
}

TEST(Expand, DifferentSizesWarnAndWriteDataSizeBytes) {
  ScratchDir scratch;
  writeFile(scratch.path / "a.vbq",
            buildArchive({{.name = "w.txt", .data = "abcdef", .secondSize = 2}}));
  const auto out = scratch.path / "out";
  const auto result = runTool({"/E", (scratch.path / "a.vbq").string(), out.string()});
  EXPECT_EQ(result.exitStatus, 0);
  // The warning comes before the path, and its second line starts with a space. The entry stores
  // six bytes but gives 2 as its second size; all six are still written, so the second size does
  // not shorten the file.
  EXPECT_EQ(result.output, "Warning!\n Different sizes!!!\n" + shownPath(out / "w.txt") + "\n");
  EXPECT_EQ(readFile(out / "w.txt"), "abcdef");
}

// Entries of several MiB go out in pieces; every byte must arrive, whatever
// the alignment of the entry in the archive and of its neighbours.
TEST(Expand, LargeEntriesArriveWholeBesideSmallOnes) {
  ScratchDir scratch;
  // Makes repeatable bytes from a seed with a linear congruential generator, whose 32-bit unsigned
  // state wraps around by design. The top byte is used because the low bits of such a generator
  // repeat after short periods. Each entry has its own seed, so swapped or shifted pieces don't
  // match.
  auto pattern = [](std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint32_t state = seed;
    for (char &c : bytes) {
      state = state * 1'103'515'245u + 12'345u;
      c = static_cast<char>(state >> 24);
    }
    return bytes;
  };
  // The sizes lie on and beside round values: 3 MiB plus 4,097 bytes, one byte less than 1 MiB,
  // and exactly 5 MiB. Small entries stand before, between and behind the big ones, so a piece
  // that runs too far or stops too early would damage a neighbour or itself.
  const std::vector<TestEntry> entries = {
      {.name = "small1", .data = pattern(1'234, 1)},
      {.name = "big\\a.bin", .data = pattern((3u << 20) + 4'097, 2)},
      {.name = "small2", .data = pattern(77, 3)},
      {.name = "big\\b.bin", .data = pattern((1u << 20) - 1, 4)},
      {.name = "big\\c.bin", .data = pattern(5u << 20, 5)},
      {.name = "small3", .data = pattern(4'096, 6)},
  };
  writeFile(scratch.path / "a.vbq", buildArchive(entries));
  const auto out = scratch.path / "out";
  const auto result = runTool({"/E", (scratch.path / "a.vbq").string(), out.string()});
  EXPECT_EQ(result.exitStatus, 0);
  for (const auto &entry : entries) {
    std::string relative = entry.name;
    // Names in the archive use backslashes, while the test looks the files up with forward
    // slashes. Without the exchange it would ask for a single file with a backslash in its name.
    std::replace(relative.begin(), relative.end(), '\\', '/');
    EXPECT_TRUE(readFile(out / relative) == entry.data) << entry.name;
  }
}

TEST(Expand, ShippedSampleExpands) {
  // SamplePath stays empty unless --sample is given, and then the test fails here; it is not
  // skipped.
  ASSERT_FALSE(SamplePath.empty());
  // The shipped sample is exactly what the project's builder makes.
  const auto expected = buildArchive(testing_support::sampleEntries());
  ASSERT_EQ(readBytes(SamplePath), expected) << "samples/sample.vbq is out of date: "
                                                "rebuild it with make_sample";
  ScratchDir scratch;
  const auto result = runTool({"/E", SamplePath, (scratch.path / "out").string()});
  EXPECT_EQ(result.exitStatus, 0);
  for (const auto &entry : testing_support::sampleEntries()) {
    std::string relative = entry.name;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    EXPECT_EQ(readFile(scratch.path / "out" / relative), entry.data) << entry.name;
  }
}

// Archives too short for what they declare are refused before anything is
// written.
TEST(Expand, TruncatedArchivesAreRefused) {
  ScratchDir scratch;
  const auto sound = buildArchive({{.name = "a", .data = "aa"}, {.name = "b", .data = "bb"}},
                                  {.fullDirectoryArea = false});
  // That is 64 + 256 = 320 bytes, so the loop tries every length from 0 to 319. All of them leave
  // the header or the table incomplete.
  const std::size_t directoryEnd = 64 + 2 * 128;
  // Every cut inside the header and the two entries, and one with no bytes.
  for (std::size_t cut = 0; cut < directoryEnd; ++cut) {
    const auto archive = scratch.path / "cut.vbq";
    writeFile(archive,
              std::vector<std::uint8_t>(sound.begin(), sound.begin() + static_cast<long>(cut)));
    const auto out = scratch.path / "out";
    const auto result = runTool({"/E", archive.string(), out.string()});
    // Each round uses the same extract folder, so a run that made it would spoil the rounds behind
    // it. ASSERT stops at the first bad cut and names it.
    ASSERT_EQ(result.exitStatus, 255) << "cut at " << cut;
    ASSERT_EQ(result.output, "Dir file " + shownPath(archive) + " is too short\n")
        << "cut at " << cut;
    ASSERT_FALSE(fs::exists(out)) << "cut at " << cut;
  }
}

TEST(Expand, DamagedEntriesAreSkippedAndTheRunGoesOn) {
  ScratchDir scratch;
  const auto archive = scratch.path / "a.vbq";
  // With its closing zero byte this name takes 104 bytes, all the room there is before the data
  // offset at byte 104 of the entry. It is the longest name that is still valid.
  const std::string longName(103, 'n');
  // The two bad ranges would pass a check done in 32 bits: 0xfffffff0 + 0x20 wraps to 0x10, and
  // 0xffffffff + 2 wraps to 1. The sound entries at both ends show that the damaged ones between
  // them don't stop the run.
  auto image =
      buildArchive({{.name = "before", .data = "1"},
                    {.name = "past.end", .data = "", .dataOffset = 0xfffffff0u, .dataSize = 0x20},
                    {.name = "wraps", .data = "", .dataOffset = 0xffffffffu, .dataSize = 2},
                    {.name = "", .unterminatedName = 'q'},
                    {.name = "a\\..\\..\\escape", .data = "e"},
                    {.name = "a/../../escape2", .data = "e"},
                    {.name = "..", .data = "e"},
                    {.name = longName, .data = "l"},
                    {.name = "after", .data = "2"}},
                   {.fullDirectoryArea = false});
  writeFile(archive, image);
  const auto out = scratch.path / "o";
  const std::string root = shownPath(out) + testing_support::toolSeparator();
  const std::string sep(1, testing_support::toolSeparator());
  const auto result = runTool({"/E", archive.string(), out.string()});
  EXPECT_EQ(result.exitStatus, 0);
  // Entries are counted from 0, so the fourth is "entry 3", and that message names the archive
  // because the entry has no usable name. In the unsafe paths a backslash appears as the tool's
  // own separator, while a forward slash in the name is shown as it was stored.
  EXPECT_EQ(result.output,
            lines({shownPath(out / "before"),
                   "Data of " + shownPath(out / "past.end") + " lies past the end of dir file",
                   "Data of " + shownPath(out / "wraps") + " lies past the end of dir file",
                   "Bad name in entry 3 of " + shownPath(archive),
                   "Unsafe path " + root + "a" + sep + ".." + sep + ".." + sep + "escape skipped",
                   "Unsafe path " + root + "a/../../escape2 skipped",
                   "Unsafe path " + root + ".. skipped", shownPath(out / longName),
                   shownPath(out / "after")}));
  EXPECT_EQ(listTree(out), (std::vector<std::string>{"after", "before", longName}));
  // Looks one level above the extract folder too, because o/a/../../escape would end up beside the
  // archive. The listing of o alone would not show it.
  EXPECT_EQ(listTree(scratch.path),
            (std::vector<std::string>{"a.vbq", "o/", "o/after", "o/before", "o/" + longName}));
}

TEST(Expand, DataEndingAtTheLastByteIsWrittenOnePastIsNot) {
  ScratchDir scratch;
  auto image = buildArchive({{.name = "last", .data = "xyz"}}, {.fullDirectoryArea = false});
  const auto archive = scratch.path / "a.vbq";
  writeFile(archive, image);
  auto result = runTool({"/E", archive.string(), (scratch.path / "o1").string()});
  EXPECT_EQ(readFile(scratch.path / "o1" / "last"), "xyz");
  // The entry still declares three bytes, but the file now ends after two, so the data reaches
  // exactly one byte too far. The second run gets its own folder, o2; in o1 the file from the
  // first run would already be there.
  image.pop_back();
  writeFile(archive, image);
  result = runTool({"/E", archive.string(), (scratch.path / "o2").string()});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output, "Data of " + shownPath(scratch.path / "o2" / "last") +
                               " lies past the end of dir file\n");
  EXPECT_FALSE(fs::exists(scratch.path / "o2" / "last"));
}

TEST(Expand, JoinedPathThatDoesNotFitIsSkipped) {
  ScratchDir scratch;
  // Root and name together are 260 bytes or more.
  const auto out = scratch.path / std::string(240 - scratch.path.string().size(), 'r');
  const std::string root = shownPath(out) + testing_support::toolSeparator();
  // The lengths are worked out from the path as the tool shows it, so a drive prefix counts. If
  // root has 242 characters, the names get 17 and 18: the joined paths are then 259, the longest
  // that is accepted, and 260, the shortest that is refused.
  const std::string fits(259 - root.size(), 'f');
  const std::string tooLong(260 - root.size(), 't');
  writeFile(scratch.path / "a.vbq",
            buildArchive({{.name = fits, .data = "f"}, {.name = tooLong, .data = "t"}}));
  const auto result = runTool({"/E", (scratch.path / "a.vbq").string(), out.string()});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output, lines({root + fits, "Path too long " + root + tooLong}));
  EXPECT_EQ(listTree(out), std::vector<std::string>{fits});
}

TEST(Expand, SomethingInTheWayOfAFileOrFolder) {
  ScratchDir scratch;
  const auto out = scratch.path / "o";
  fs::create_directories(out / "dir.txt");   // a folder where a file goes
  writeFile(out / "blocker", "i am a file"); // a file where a folder goes
  writeFile(scratch.path / "a.vbq", buildArchive({{.name = "dir.txt", .data = "d"},
                                                  {.name = "blocker\\inner.txt", .data = "i"},
                                                  {.name = "fine.txt", .data = "f"}}));
  const auto result = runTool({"/E", (scratch.path / "a.vbq").string(), out.string()});
  EXPECT_EQ(result.exitStatus, 0);
  // A folder in the file's place is found before any call fails; the file
  // in the way of a folder fails the file's own creation, with its reason.
  EXPECT_EQ(result.output, lines({"Can't create file " + shownPath(out / "dir.txt"),
                                  "Can't create file " + shownPath(out / "blocker" / "inner.txt") +
                                      ": " + systemReason("Not a directory", "Path not found"),
                                  shownPath(out / "fine.txt")}));
  EXPECT_EQ(readFile(out / "blocker"), "i am a file");
}

// The same outcomes whether the folder existed before the run or the run
// made it: a name listed twice is written once and then exists, and a
// folder the run made in a file's place blocks the file.
TEST(Expand, NamesListedTwiceAndFoldersInTheWayOfFiles) {
  for (const bool folderExists : {false, true}) {
    ScratchDir scratch;
    const auto out = scratch.path / "o";
    if (folderExists)
      fs::create_directories(out / "d");
    // Order matters here: d\sub\inner comes before d\sub, so the run itself has made the folder
    // d/sub by the time an entry wants a file of that name.
    writeFile(scratch.path / "a.vbq",
              buildArchive({{.name = "d\\twice", .data = "first"},
                            {.name = "d\\twice", .data = "second", .secondSize = 1},
                            {.name = "d\\sub\\inner", .data = "i"},
                            {.name = "d\\sub", .data = "file where a folder is"},
                            {.name = "d\\after", .data = "a", .secondSize = 9}}));
    const auto result = runTool({"/E", (scratch.path / "a.vbq").string(), out.string()});
    EXPECT_EQ(result.exitStatus, 0);
    // The second "twice" also has sizes that differ, 6 and 1, but gets no warning: only the
    // message about the existing file appears. The one warning belongs to d\after, with sizes 1
    // and 9, and stands directly before its path.
    EXPECT_EQ(result.output, lines({shownPath(out / "d" / "twice"),
                                    "File " + shownPath(out / "d" / "twice") + " alredy exists",
                                    shownPath(out / "d" / "sub" / "inner"),
                                    "Can't create file " + shownPath(out / "d" / "sub"), "Warning!",
                                    " Different sizes!!!", shownPath(out / "d" / "after")}))
        << (folderExists ? "folder there before" : "folder made by the run");
    EXPECT_EQ(readFile(out / "d" / "twice"), "first");
    EXPECT_EQ(listTree(out),
              (std::vector<std::string>{"d/", "d/after", "d/sub/", "d/sub/inner", "d/twice"}));
  }
}

// A name whose last level is empty or "." names a folder: its folders are
// made and its file can't be created, as the steps go, run after run, and
// never "alredy exists" for the folder; on many processors and on one.
TEST(Expand, ANameEndingInASeparatorMakesItsFolderAndNoFile) {
  ScratchDir scratch;
  const auto archive = scratch.path / "a.vbq";
  writeFile(archive, buildArchive({{.name = "x\\", .data = "x"},
                                   {.name = "y\\.", .data = "y"},
                                   {.name = "z\\\\", .data = "z"},
                                   {.name = "ok", .data = "ok"}}));
  const std::string sep(1, testing_support::toolSeparator());
  unsigned count = 0;
  const int one = testing_support::firstUsableProcessor(count);
  for (const bool alone : {false, true}) {
    SCOPED_TRACE(alone ? "one processor" : "many processors");
    const auto out = scratch.path / "o";
    fs::remove_all(out);
    testing_support::RunOptions options;
    if (alone && one >= 0)
      options.processor = one;
    const std::string root = shownPath(out) + sep;
    const std::string folders = lines({"Can't create file " + root + "x" + sep,
                                       "Can't create file " + root + "y" + sep + ".",
                                       "Can't create file " + root + "z" + sep + sep});
    const auto first = runTool({"/E", archive.string(), out.string()}, options);
    EXPECT_EQ(first.exitStatus, 0);
    EXPECT_EQ(first.output, folders + lines({root + "ok"}));
    EXPECT_EQ(listTree(out), (std::vector<std::string>{"ok", "x/", "y/", "z/"}));
    const auto second = runTool({"/E", archive.string(), out.string()}, options);
    EXPECT_EQ(second.output, folders + lines({"File " + root + "ok alredy exists"}));
    EXPECT_EQ(listTree(out), (std::vector<std::string>{"ok", "x/", "y/", "z/"}));
  }
}

TEST(Expand, FailedWriteLeavesNoFileBehind) {
  ScratchDir scratch;
  const std::string big(200'000, 'B');
  writeFile(scratch.path / "a.vbq", buildArchive({{.name = "small", .data = "s"},
                                                  {.name = "d\\big", .data = big},
                                                  {.name = "small2", .data = "t"}}));
  const auto out = scratch.path / "o";
  // Files may not grow past 100,000 bytes: the write fails as on a full disk.
  const auto result =
      runTool({"/E", (scratch.path / "a.vbq").string(), out.string()}, {.fileSizeLimit = 100'000});
  // In expand mode a failed write shows only in the output; the exit status is still 0, and the
  // entry behind the failed one is written as usual.
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output,
            lines({shownPath(out / "small"),
                   "Can't write file " + shownPath(out / "d" / "big") + ": " + fileTooLarge(),
                   shownPath(out / "small2")}));
  // Neither a shortened "big" nor a file under a temporary name may remain, though the folder made
  // for it does.
  EXPECT_EQ(listTree(out), (std::vector<std::string>{"d/", "small", "small2"}));
  // Nothing in the way of a later run that has room.
  const auto again = runTool({"/E", (scratch.path / "a.vbq").string(), out.string()});
  // A partial file left by the first run would count as existing and be kept, so the full content
  // proves that the name was free again.
  EXPECT_EQ(readFile(out / "d" / "big"), big);
}

TEST(Expand, EntryCountZeroWritesNothingButTheRunSucceeds) {
  ScratchDir scratch;
  writeFile(scratch.path / "a.vbq", buildArchive({}, {.fullDirectoryArea = false}));
  const auto result =
      runTool({"/E", (scratch.path / "a.vbq").string(), (scratch.path / "o").string()});
  // A table without entries needs no bytes behind the header, so this archive is not refused as
  // too short. The test checks only the status and the empty output, not whether the folder o gets
  // made.
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output, "");
}

} // namespace
