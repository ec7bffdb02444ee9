// Expand mode over an arbitrary archive image. Afterwards nothing outside the
// folder has changed, the archive is as it was, every file that was in the
// folder before is as it was, and every new file holds exactly the bytes of
// an entry whose name leads to it.
#include "operations/modes.h"
#include "tests/fuzz/fuzz_scratch.h"

#include <map>
#include <set>

namespace {

namespace fs = std::filesystem;
using fuzz_scratch::require;

// Puts the folder back as it was before the run: takes away everything in it
// that `after` has and the start did not.
void restoreWork(const fuzz_scratch::Scratch &s, const std::map<std::string, std::string> &after) {
  for (const auto &[name, bytes] : after) {
    if (!name.starts_with("work/") || s.initial.contains(name))
      continue;
    std::error_code ignored; // gone already with a folder above it
    fs::remove_all(s.base / name, ignored);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const fuzz_scratch::Scratch &s = fuzz_scratch::scratch();
  const std::span<const std::uint8_t> image(data, size);
  fuzz_scratch::writeBytes(s.archive, image);
  fuzz_scratch::pointToolAtScratch();
  if (openArchiveView())
    expandAll(ExtractRoot);
  closeArchiveView();
  forgetMadeDirectories();

  // What the entries may have made: each safe name's file, with its bytes,
  // and the folders on the way to it.
  std::map<std::string, std::set<std::string>> allowedFiles;
  std::set<std::string> allowedFolders;
  if (size >= 64) {
    const std::uint64_t count = fuzz_scratch::le32(image, 32);
    for (std::uint64_t i = 0; i < count && 64 + 128 * (i + 1) <= size; ++i) {
      const auto entry = image.subspan(static_cast<std::size_t>(64 + 128 * i), 128);
      const auto name = fuzz_scratch::entryName(entry);
      if (!name || fuzz_scratch::hasParentLevel(*name))
        continue;
      const std::string relative = fuzz_scratch::normalRelative(*name);
      for (std::size_t slash = relative.find('/'); slash != std::string::npos;
           slash = relative.find('/', slash + 1))
        allowedFolders.insert(relative.substr(0, slash));
      allowedFolders.insert(relative); // a name that ends in a separator
      const std::uint64_t offset = fuzz_scratch::le32(entry, 104);
      const std::uint64_t length = fuzz_scratch::le32(entry, 108);
      if (offset + length <= size)
        allowedFiles[relative].insert(
            std::string(reinterpret_cast<const char *>(data) + offset, length));
    }
  }

  const auto after = fuzz_scratch::snapshot(s.base);
  for (const auto &[name, bytes] : s.initial) {
    const auto found = after.find(name);
    require(found != after.end() && found->second == bytes, name + " changed or vanished");
  }
  for (const auto &[name, bytes] : after) {
    if (s.initial.contains(name) || name == "archive.vbq")
      continue;
    require(name.starts_with("work/"), "made outside the folder: " + name);
    const std::string relative = name.substr(5);
    if (bytes == "<folder>") {
      require(allowedFolders.contains(relative), "a folder no entry leads to: " + name);
      continue;
    }
    const auto allowed = allowedFiles.find(relative);
    require(allowed != allowedFiles.end(), "a file no entry names: " + name);
    require(allowed->second.contains(bytes), "a file with bytes of no entry of its name: " + name);
  }
  require(after.at("archive.vbq") == std::string(reinterpret_cast<const char *>(data), size),
          "the archive changed");
  restoreWork(s, after);
  return 0;
}
