// Writes the seed corpus of the fuzz targets: make_fuzz_corpus FOLDER makes
// FOLDER/expand and FOLDER/group. The inputs are archives made by the
// project's own builder; the corpus in the repository is this program's
// output.
#include "tests/support/archive_builder.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using testing_support::BuildOptions;
using testing_support::buildArchive;
using testing_support::TestEntry;

void put(const fs::path &path, const std::vector<std::uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out)
    std::perror(path.c_str());
}

// The start of a directory area: the header and the entries, without data.
std::vector<std::uint8_t> areaStart(const std::vector<TestEntry> &entries,
                                    std::optional<std::uint32_t> count = std::nullopt) {
  auto image = buildArchive(entries, {.fullDirectoryArea = false, .entryCount = count});
  image.resize(64 + 128 * entries.size());
  return image;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_corpus FOLDER\n");
    return 2;
  }
  const fs::path expand = fs::path(argv[1]) / "expand";
  const fs::path group = fs::path(argv[1]) / "group";
  fs::create_directories(expand);
  fs::create_directories(group);
  const BuildOptions compact{.fullDirectoryArea = false};

  // Names that meet the files already in the fuzzers' folder, and ones that
  // try to leave it.
  const std::vector<TestEntry> meeting = {
      {.name = "exists.txt", .data = "other bytes"},
      {.name = "d\\c", .data = "c again"},
      {.name = "d\\e\\new", .data = "new in an old folder"},
      {.name = "exists.txt\\under", .data = "a file in the way"},
      {.name = "fresh\\x.bin", .data = std::string("\x00\x01\x02", 3)},
  };
  const std::vector<TestEntry> hostile = {
      {.name = "..\\up", .data = "u"},
      {.name = "a/../../up", .data = "u"},
      {.name = "\\abs", .data = "abs"},
      {.name = "", .data = "empty name"},
      {.name = "d\\", .data = "folder"},
      {.name = "", .unterminatedName = 'z'},
      {.name = "past", .data = "", .dataOffset = 0xFFFF'FFF0u, .dataSize = 0x20},
      {.name = "sizes", .data = "abcdef", .secondSize = 2},
  };
  put(expand / "sample.vbq", buildArchive(testing_support::sampleEntries(), compact));
  put(expand / "meeting.vbq", buildArchive(meeting, compact));
  put(expand / "hostile.vbq", buildArchive(hostile, compact));
  put(expand / "count-past-file.vbq", buildArchive(meeting, {.fullDirectoryArea = false, .entryCount = 9}));
  put(expand / "empty-count.vbq", buildArchive({}, compact));

  const std::vector<TestEntry> present = {
      {.name = "a", .data = "old"},       {.name = "b.bin", .data = "old"},
      {.name = "d\\c", .data = "old"},    {.name = "d/e/deep", .data = "old"},
      {.name = "empty", .data = "old"},   {.name = "missing", .data = "old"},
      {.name = "d", .data = "a folder"},  {.name = "d\\.\\c", .data = "again"},
  };
  put(group / "present.area", areaStart(present));
  put(group / "hostile.area", areaStart(hostile));
  put(group / "at-capacity.area", areaStart(present, 7213));
  put(group / "past-capacity.area", areaStart(present, 7214));
  put(group / "all-ones.area", areaStart(present, 0xFFFF'FFFFu));
  return 0;
}
