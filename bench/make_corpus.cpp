// Writes a benchmark corpus: a folder tree and the vbq archive that holds the
// same files, both made from a fixed seed so that every run of the benchmark
// measures the same work.
//
//   make_corpus mixed  DIR FILES TOTAL_BYTES FOLDERS   files mostly 1-64 KiB with a
//                                                       tail of several MiB
//   make_corpus tiny   DIR FILES FOLDERS               files of 1-256 bytes
//   make_corpus single DIR BYTES                       one file
//
// DIR receives tree/ (the files), archive.vbq (full directory area, the
// files' bytes behind it in entry order) and files.txt (the entries' paths
// relative to tree/, one a line, in entry order).
#include "archive/layout.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// splitmix64: small, fast and the same everywhere.
std::uint64_t nextRandom(std::uint64_t &state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15u);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

// Uniform in [0, bound).
std::uint64_t randomBelow(std::uint64_t &state, std::uint64_t bound) {
  return nextRandom(state) % bound;
}

// Uniform in [0, 1).
double randomUnit(std::uint64_t &state) {
  return static_cast<double>(nextRandom(state) >> 11) * 0x1.0p-53;
}

// Log-uniform in [low, high].
std::uint64_t randomLogUniform(std::uint64_t &state, double low, double high) {
  return static_cast<std::uint64_t>(
      std::exp(std::log(low) + randomUnit(state) * (std::log(high) - std::log(low))));
}

struct CorpusFile {
  std::string path; // below tree/, levels joined with '/', as the file is named
  std::uint64_t size = 0;
  std::string archiveName; // the entry's name bytes, where they differ from path's
};

// Names of another system's archive: every level starts with 表ソ, whose
// bytes in code page 932 (95 5C 83 5C) end in the byte of a backslash, as
// the names of Japanese games do. The tree holds the text in UTF-8, which
// the tool names the files by; the archive holds the names in code page 932
// or in UTF-8 (65001).
void giveJapaneseNames(std::vector<CorpusFile> &files, const std::string &codePage) {
  const std::string prefix = codePage == "932" ? "\x95\x5C\x83\x5C" : "表ソ";
  for (CorpusFile &file : files) {
    std::string text;
    std::string bytes;
    std::size_t start = 0;
    while (start <= file.path.size()) {
      const std::size_t slash = std::min(file.path.find('/', start), file.path.size());
      const std::string level = file.path.substr(start, slash - start);
      text += (start == 0 ? "" : "/") + std::string("表ソ") + level;
      bytes += (start == 0 ? "" : "\\") + prefix + level;
      start = slash + 1;
    }
    file.path = text;
    file.archiveName = bytes;
  }
}

[[noreturn]] void fail(const std::string &what) {
  std::fprintf(stderr, "make_corpus: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

std::uint64_t number(const char *text) {
  char *end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') {
    std::fprintf(stderr, "make_corpus: not a number: %s\n", text);
    std::exit(2);
  }
  return value;
}

// A nested tree of `count` folders below the root, a few levels deep, as a
// project's source or asset tree grows: every folder is placed below one made
// before it.
std::vector<std::string> makeFolders(std::uint64_t &random, std::size_t count) {
  static const char *const kWords[] = {"src",   "assets", "data",  "maps",  "sound",  "tex",
                                       "model", "script", "ui",    "fonts", "levels", "shader",
                                       "cache", "common", "tools", "locale"};
  constexpr std::size_t kWordCount = sizeof kWords / sizeof kWords[0];
  constexpr std::size_t kMaxDepth = 5;
  std::vector<std::string> folders;
  std::vector<std::size_t> depth;
  for (std::size_t i = 0; i < count; ++i) {
    std::string parent;
    std::size_t level = 1;
    if (!folders.empty() && randomBelow(random, 8) != 0) {
      const std::size_t pick = randomBelow(random, folders.size());
      if (depth[pick] < kMaxDepth) {
        parent = folders[pick] + "/";
        level = depth[pick] + 1;
      }
    }
    char name[32];
    std::snprintf(name, sizeof name, "%s%03zu", kWords[randomBelow(random, kWordCount)], i);
    folders.push_back(parent + name);
    depth.push_back(level);
  }
  return folders;
}

// Spreads `count` files over the folders (and the root), unevenly, and sorts
// them by path, which is the order a packer walking the tree would list them.
std::vector<CorpusFile> placeFiles(std::uint64_t &random, const std::vector<std::string> &folders,
                                   std::size_t count) {
  static const char *const kExtensions[] = {".txt", ".bin", ".png", ".json",
                                            ".dat", ".wav", ".lua"};
  constexpr std::size_t kExtensionCount = sizeof kExtensions / sizeof kExtensions[0];
  std::vector<CorpusFile> files;
  for (std::size_t i = 0; i < count; ++i) {
    // Squaring the pick makes the first folders hold most of the files.
    const double u = randomUnit(random);
    const auto slot = static_cast<std::size_t>(u * u * static_cast<double>(folders.size() + 1));
    const std::string folder = slot == 0 ? std::string() : folders[slot - 1] + "/";
    char name[40];
    std::snprintf(name, sizeof name, "file%05zu%s", i,
                  kExtensions[randomBelow(random, kExtensionCount)]);
    files.push_back({folder + name, 0, {}});
  }
  std::sort(files.begin(), files.end(),
            [](const CorpusFile &a, const CorpusFile &b) { return a.path < b.path; });
  return files;
}

// Sizes mostly between 1 and 64 KiB with one file in 150 of 1 to 8 MiB, the
// tail then scaled so that the whole comes to `total` bytes.
void sizeMixed(std::uint64_t &random, std::vector<CorpusFile> &files, std::uint64_t total) {
  std::vector<std::size_t> tail;
  std::uint64_t body = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (randomBelow(random, 150) == 0) {
      files[i].size = randomLogUniform(random, 1 << 20, 8 << 20);
      tail.push_back(i);
    } else {
      files[i].size = randomLogUniform(random, 1 << 10, 64 << 10);
      body += files[i].size;
    }
  }
  std::uint64_t tailSum = 0;
  for (const std::size_t i : tail)
    tailSum += files[i].size;
  // Scale the tail where it can carry the difference, otherwise everything.
  const bool tailOnly = !tail.empty() && total > body && total - body >= tail.size() * (64u << 10);
  const double factor = tailOnly ? static_cast<double>(total - body) / static_cast<double>(tailSum)
                                 : static_cast<double>(total) / static_cast<double>(body + tailSum);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const bool inTail = std::find(tail.begin(), tail.end(), i) != tail.end();
    if (inTail || !tailOnly)
      files[i].size = static_cast<std::uint64_t>(static_cast<double>(files[i].size) * factor);
    sum += files[i].size;
  }
  // The rounding left over goes to the largest file.
  auto largest = std::max_element(files.begin(), files.end(),
                                  [](const auto &a, const auto &b) { return a.size < b.size; });
  if (largest != files.end())
    largest->size = largest->size + total - sum;
}

// Writes the tree, the archive and the list.
void writeCorpus(const fs::path &dir, const std::vector<CorpusFile> &files, std::uint64_t seed) {
  if (files.size() > archive::kDirectoryCapacity) {
    std::fprintf(stderr, "make_corpus: at most %zu files fit in an archive\n",
                 archive::kDirectoryCapacity);
    std::exit(2);
  }
  std::error_code error;
  fs::remove_all(dir / "tree", error);
  fs::create_directories(dir / "tree");

  std::vector<std::uint8_t> area(archive::kDirectoryAreaSize, 0);
  archive::writeLe32(area, archive::kEntryCountOffset, static_cast<std::uint32_t>(files.size()));
  std::uint64_t offset = archive::kDirectoryAreaSize;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string name = files[i].archiveName.empty() ? files[i].path : files[i].archiveName;
    std::replace(name.begin(), name.end(), '/', '\\');
    if (name.size() >= archive::kNameSize || offset + files[i].size > archive::kMaxDataEnd) {
      std::fprintf(stderr, "make_corpus: %s does not fit the format\n", name.c_str());
      std::exit(2);
    }
    const auto entry = *archive::entryAt(std::span<std::uint8_t>(area), i);
    std::memcpy(entry.data(), name.data(), name.size());
    archive::setDataOffset(entry, static_cast<std::uint32_t>(offset));
    archive::setDataSize(entry, static_cast<std::uint32_t>(files[i].size));
    archive::setSecondSize(entry, static_cast<std::uint32_t>(files[i].size));
    offset += files[i].size;
  }

  const fs::path archivePath = dir / "archive.vbq";
  std::FILE *archiveOut = std::fopen(archivePath.c_str(), "wb");
  if (archiveOut == nullptr || std::fwrite(area.data(), 1, area.size(), archiveOut) != area.size())
    fail(archivePath);
  const fs::path listPath = dir / "files.txt";
  std::FILE *list = std::fopen(listPath.c_str(), "w");
  if (list == nullptr)
    fail(listPath);

  std::vector<std::uint64_t> chunk(1 << 17); // 1 MiB
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path path = dir / "tree" / files[i].path;
    fs::create_directories(path.parent_path());
    std::FILE *out = std::fopen(path.c_str(), "wb");
    if (out == nullptr)
      fail(path);
    std::uint64_t bytes = seed ^ (0x632BE59BD9B4E019u * (i + 1));
    for (std::uint64_t left = files[i].size; left > 0;) {
      const std::size_t piece =
          static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size() * sizeof chunk[0]));
      for (std::size_t w = 0; w < (piece + 7) / 8; ++w)
        chunk[w] = nextRandom(bytes);
      if (std::fwrite(chunk.data(), 1, piece, out) != piece ||
          std::fwrite(chunk.data(), 1, piece, archiveOut) != piece)
        fail(path);
      left -= piece;
    }
    if (std::fclose(out) != 0)
      fail(path);
    std::fprintf(list, "%s\n", files[i].path.c_str());
  }
  if (std::fclose(archiveOut) != 0)
    fail(archivePath);
  if (std::fclose(list) != 0)
    fail(listPath);
  std::printf("%s: %zu files, %llu bytes\n", dir.c_str(), files.size(),
              static_cast<unsigned long long>(offset - archive::kDirectoryAreaSize));
}

int usage() {
  std::fprintf(stderr, "usage: make_corpus mixed DIR FILES TOTAL_BYTES FOLDERS [NAMES]\n"
                       "       make_corpus tiny DIR FILES FOLDERS [NAMES]\n"
                       "       make_corpus single DIR BYTES\n"
                       "NAMES: ascii (the default), or 932 or 65001 for Japanese names\n"
                       "in that code page\n");
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 3)
    return usage();
  const std::string kind = argv[1];
  const fs::path dir = argv[2];
  fs::create_directories(dir);
  constexpr std::uint64_t kSeed = 0x7A61726E696B0001u;
  std::uint64_t random = kSeed;
  std::vector<CorpusFile> files;
  std::string names = "ascii";
  if (kind == "mixed" && (argc == 6 || argc == 7)) {
    files = placeFiles(random, makeFolders(random, number(argv[5])), number(argv[3]));
    sizeMixed(random, files, number(argv[4]));
    if (argc == 7)
      names = argv[6];
  } else if (kind == "tiny" && (argc == 5 || argc == 6)) {
    files = placeFiles(random, makeFolders(random, number(argv[4])), number(argv[3]));
    for (auto &file : files)
      file.size = 1 + randomBelow(random, 256);
    if (argc == 6)
      names = argv[5];
  } else if (kind == "single" && argc == 4) {
    files.push_back({"single.bin", number(argv[3]), {}});
  } else {
    return usage();
  }
  if (names == "932" || names == "65001")
    giveJapaneseNames(files, names);
  else if (names != "ascii")
    return usage();
  writeCorpus(dir, files, kSeed);
  return 0;
}
