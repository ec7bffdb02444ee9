// Group mode over an arbitrary directory area. The input is the start of the
// area; in the rest of the 923,328 bytes every name field is full (no NUL),
// so entries the input doesn't reach cost no file calls, and a short data
// region follows. Afterwards nothing but the archive has changed; an archive that is
// refused is as it was; otherwise exactly the entries whose safe names lead
// to a file in the folder point at a copy of that file appended in table
// order, and every other byte that was in the archive is as it was.
#include "operations/modes.h"
#include "tests/fuzz/fuzz_scratch.h"

#include <algorithm>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using fuzz_scratch::require;

constexpr std::size_t kArea = 923'328;
constexpr std::size_t kCapacity = 7'213;

std::string shown(std::size_t entry) { return "entry " + std::to_string(entry); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const fuzz_scratch::Scratch &s = fuzz_scratch::scratch();
  // Kept between inputs: fresh megabytes each time would cost more than the
  // run itself.
  static std::vector<std::uint8_t> before;
  static std::vector<std::uint8_t> expected;
  static std::string text;
  before.assign(kArea, 'Z');
  std::copy(data, data + std::min(size, kArea), before.begin());
  if (size > kArea)
    before.insert(before.end(), data + kArea, data + size);
  const std::string tail = "data region behind the directory area";
  before.insert(before.end(), tail.begin(), tail.end());
  fuzz_scratch::writeBytes(s.archive, before);
  fuzz_scratch::pointToolAtScratch();
  const int done = updateArchive();

  const auto outside = fuzz_scratch::snapshot(s.base, s.archive);
  for (const auto &[name, bytes] : outside)
    require(s.initial.contains(name), "made: " + name);
  for (const auto &[name, bytes] : s.initial)
    require(name == "archive.vbq" || (outside.contains(name) && outside.at(name) == bytes),
            name + " changed or vanished");

  fuzz_scratch::readBytesInto(s.archive, text);
  const std::span<const std::uint8_t> after(reinterpret_cast<const std::uint8_t *>(text.data()),
                                            text.size());
  const std::uint32_t count = fuzz_scratch::le32(before, 32);
  if (count > kCapacity) {
    require(done == 0 && std::equal(after.begin(), after.end(), before.begin(), before.end()),
            "an archive with too many entries was changed");
    return 0;
  }
  require(done == 1, "a sound archive was not written back");

  // The entries that must have been appended, in table order.
  std::vector<bool> changed(count, false);
  std::string appended;
  for (std::size_t i = 0; i < count; ++i) {
    const auto entry = std::span<const std::uint8_t>(before).subspan(64 + 128 * i, 128);
    const auto name = fuzz_scratch::entryName(entry);
    if (!name || fuzz_scratch::hasParentLevel(*name))
      continue;
    std::string native = *name;
    std::replace(native.begin(), native.end(), '\\', '/');
    const fs::path path = s.work.string() + "/" + native;
    struct stat st;
    if (path.string().size() >= kMaxPathLength || stat(path.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode))
      continue;
    const std::string bytes = fuzz_scratch::readBytes(path);
    const std::uint32_t offset = fuzz_scratch::le32(after, 64 + 128 * i + 104);
    require(offset == before.size() + appended.size(), shown(i) + " not appended in order");
    require(fuzz_scratch::le32(after, 64 + 128 * i + 108) == bytes.size() &&
                fuzz_scratch::le32(after, 64 + 128 * i + 120) == bytes.size(),
            shown(i) + " has the wrong sizes");
    appended += bytes;
    changed[i] = true;
  }
  require(after.size() == before.size() + appended.size(), "the archive has the wrong length");
  require(text.compare(before.size(), std::string::npos, appended) == 0,
          "the appended bytes are not the files'");
  // Every other byte of the old file: the old image with the changed
  // entries' fields (checked above) taken from the new one.
  expected = before;
  for (std::size_t i = 0; i < count; ++i) {
    if (!changed[i])
      continue;
    const std::size_t at = 64 + 128 * i;
    std::copy(after.begin() + static_cast<long>(at + 104), after.begin() + static_cast<long>(at + 112),
              expected.begin() + static_cast<long>(at + 104));
    std::copy(after.begin() + static_cast<long>(at + 120), after.begin() + static_cast<long>(at + 124),
              expected.begin() + static_cast<long>(at + 120));
  }
  require(std::equal(expected.begin(), expected.end(), after.begin()),
          "a byte outside the changed entries' fields changed");
  return 0;
}
