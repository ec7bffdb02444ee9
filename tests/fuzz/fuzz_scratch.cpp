/*
 * Gives the fuzz targets a private folder to run in and the means to compare it before and after a
 * run. The first call of scratch() builds the folder, fills it with known files and records a
 * snapshot; later calls return the same object. A target writes its archive there, points the
 * tool's global paths at it, runs, and then compares a fresh snapshot with the recorded one. The
 * parsing helpers at the end read entry names and numbers independently of the tool, so that its
 * results can be checked against them.
 */
#include "tests/fuzz/fuzz_scratch.h"

#include "operations/modes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fuzz_scratch {

namespace fs = std::filesystem;

// Aborts instead of returning an error, since the fuzzer records a crash together with the input
// that caused it.
void require(bool ok, const std::string &what) {
  if (ok)
    return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

const std::map<std::string, std::string> &existingFiles() {
  static const std::map<std::string, std::string> files = [] {
    std::map<std::string, std::string> made = {
        {"a", "bytes of a"},
        {"exists.txt", "this file was here first"},
        {"d/c", "c in d"},
        {"d/e/deep", "deep down"},
        {"empty", ""},
    };
    std::string big(70'000, '\0');
    // The first term alone repeats every 256 bytes; the second shifts the pattern by one every
    // 1021 bytes, so misplaced blocks show up. At i = 1021 the sum is 37777 + 1, which gives byte
    // 146 instead of 145.
    for (std::size_t i = 0; i < big.size(); ++i)
      big[i] = static_cast<char>((i * 37 + i / 1021) & 0xFF);
    made["b.bin"] = big;
    return made;
  }();
  return files;
}

// Both in place, without truncating first: the file keeps its pages, which
// spares the fuzzers most of their time for archives of a megabyte.
void writeBytes(const fs::path &path, std::span<const std::uint8_t> bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  require(fd != -1, "can't open " + path.string());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    // A short write just continues from `done`; zero must fail too, or the loop would never end.
    require(put > 0, "can't write " + path.string());
    done += static_cast<std::size_t>(put);
  }
  // Cuts off what a longer earlier file left behind: 200 bytes written over 500 leave 200. Empty
  // input skips the loop and leaves an empty file.
  require(ftruncate(fd, static_cast<off_t>(bytes.size())) == 0 && close(fd) == 0,
          "can't write " + path.string());
}

void readBytesInto(const fs::path &path, std::string &bytes) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  require(fd != -1 && fstat(fd, &st) == 0, "can't read " + path.string());
  // Resizing the caller's string lets repeated reads reuse its memory.
  bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    require(got > 0, "can't read " + path.string());
    done += static_cast<std::size_t>(got);
  }
  close(fd);
}

std::string readBytes(const fs::path &path) {
  std::string bytes;
  readBytesInto(path, bytes);
  return bytes;
}

std::map<std::string, std::string> snapshot(const fs::path &root,
                                            const std::optional<fs::path> &except) {
  std::map<std::string, std::string> items;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (except && it->path() == *except) {
      // Without this the walk would skip the folder itself but still list its contents.
      it.disable_recursion_pending();
      continue;
    }
    const std::string name = fs::relative(it->path(), root).generic_string();
    // Links are tested first because the next two checks follow them and would report the target's
    // type.
    if (it->is_symlink())
      items[name] = "<link>";
    else if (it->is_directory())
      items[name] = "<folder>";
    else if (it->is_regular_file())
      items[name] = readBytes(it->path());
    else
      items[name] = "<other>";
  }
  return items;
}

namespace {

void removeBase() {
  std::error_code ignored;
  fs::remove_all(scratch().base, ignored);
}

Scratch makeScratch() {
  // No key wait may stop the run: without a controlling terminal the tool
  // doesn't wait.
  const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty != -1) {
    ioctl(tty, TIOCNOTTY);
    close(tty);
  }
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  require(null != -1, "can't open /dev/null");
  // Text still buffered must go out before the descriptor changes. Stderr stays as it is, so
  // messages from require() remain visible.
  std::fflush(stdout);
  dup2(null, STDOUT_FILENO);
  close(null);

  Scratch made;
  std::string pattern = (fs::temp_directory_path() / "zarnik-fuzz-XXXXXX").string();
  // mkdtemp fills in the X's in place, so `pattern` holds the real path afterwards.
  require(mkdtemp(pattern.data()) != nullptr, "can't make a scratch folder");
  made.base = pattern;
  made.archive = made.base / "archive.vbq";
  made.work = made.base / "work";
  const std::string outside = "outside bytes that no run may touch or take";
  const auto put = [](const fs::path &path, const std::string &bytes) {
    fs::create_directories(path.parent_path());
    writeBytes(path, std::span(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()));
  };
  put(made.base / "sentinel", outside);
  put(made.base / "up", outside);
  for (const auto &[name, bytes] : existingFiles())
    put(made.work / name, bytes);
  // Taken before any archive is written, so archive.vbq is not part of the initial state.
  made.initial = snapshot(made.base);
  return made;
}

} // namespace

const Scratch &scratch() {
  static const Scratch made = [] {
    Scratch s = makeScratch();
    return s;
  }();
  // Registered after `made` is complete, so at exit removeBase runs before `made` is destroyed and
  // can still read its path.
  static const bool cleanup = [] { return std::atexit(removeBase) == 0; }();
  (void)cleanup;
  return made;
}

void pointToolAtScratch() {
  const Scratch &s = scratch();
  const std::string archive = s.archive.string();
  const std::string root = s.work.string() + "/";
  // Strictly less, to leave room for the terminating null that the copies include.
  require(archive.size() < kMaxPathLength && root.size() < kMaxPathLength, "scratch path too long");
  std::memcpy(ArchivePath, archive.c_str(), archive.size() + 1);
  std::memcpy(ExtractRoot, root.c_str(), root.size() + 1);
}

std::optional<std::string> entryName(std::span<const std::uint8_t> entry) {
  // The name field is 104 bytes and must contain a null; a null in first place yields an empty
  // name, not nullopt.
  const void *nul = std::memchr(entry.data(), 0, 104);
  if (nul == nullptr)
    return std::nullopt;
  return std::string(reinterpret_cast<const char *>(entry.data()),
                     static_cast<std::size_t>(static_cast<const std::uint8_t *>(nul) - entry.data()));
}

// Compares whole levels between either kind of slash: "a/../b" matches, "a..b" doesn't.
bool hasParentLevel(const std::string &name) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = name.find_first_of("\\/", start);
    if (name.substr(start, end == std::string::npos ? std::string::npos : end - start) == "..")
      return true;
    if (end == std::string::npos)
      return false;
    start = end + 1;
  }
}

// Drops empty and "." levels and joins the rest with "/": "./a//b\c/" becomes "a/b/c". A ".."
// level is kept, so callers rule it out first with hasParentLevel.
std::string normalRelative(const std::string &name) {
  std::string result;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = name.find_first_of("\\/", start);
    const std::string level =
        name.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!level.empty() && level != ".")
      result += (result.empty() ? "" : "/") + level;
    if (end == std::string::npos)
      return result;
    start = end + 1;
  }
}

// The caller must ensure four bytes exist at `offset`. Bytes 01 02 00 00 give 513. Each byte is
// widened before shifting, as a shift by 24 could otherwise reach the sign bit of int.
std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) |
         static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

} // namespace fuzz_scratch
