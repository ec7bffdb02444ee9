// Checks on an archive after group mode ran over it, whole or not: every entry
// must give exactly its old bytes or exactly the bytes of its file, and no
// entry may point past the end. And the small helpers that the tests of
// faults, kills and concurrent runs share.
#pragma once

#include "tests/inject/fault_plan.h"
#include "tests/support/archive_builder.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// For the tests that put the fault shim into the tool.
#define REQUIRE_FAULT_SHIM()                                                                       \
  if (!testing_support::faultShimUsable())                                                         \
  GTEST_SKIP() << "needs the Linux tool and the fault shim"

namespace archive_check {

// size bytes that differ with seed and repeat only after a long stretch.
inline std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 31 + seed * 17 + i / 509) & 0xFF);
  return bytes;
}

// Where the tool puts (or looks for) an archive name below root.
inline std::filesystem::path nativePath(const std::filesystem::path &root,
                                        const std::string &name) {
  std::string relative = name;
  std::replace(relative.begin(), relative.end(), '\\', '/');
  return root / relative;
}

inline constexpr std::size_t kArea = 923'328;

// The tool's output with the system's reason cut off every message that
// gives one ("Can't ... PATH: reason" keeps "Can't ... PATH: "): the texts
// differ between systems and languages, the rest of the line does not.
inline std::string withoutReasons(const std::string &output) {
  std::string kept;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    end = end == std::string::npos ? output.size() : end + 1;
    std::string line = output.substr(start, end - start);
    const std::size_t colon = line.rfind(": ");
    if (line.starts_with("Can't ") && colon != std::string::npos)
      line = line.substr(0, colon + 2) + "\n";
    kept += line;
    start = end;
  }
  return kept;
}

inline std::size_t field(std::size_t entry, std::size_t offset) {
  return 64 + 128 * entry + offset;
}

// What group mode may make of each entry: its bytes before the run, and the
// bytes of its file where one is present.
struct EntryStates {
  std::string before;
  std::optional<std::string> after;
};

enum class EntryState { Old, New, Broken };

// The state of entry i in image; a description of the damage in `why`.
inline EntryState entryState(const std::vector<std::uint8_t> &image, std::size_t i,
                             const EntryStates &states, std::string &why) {
  const std::uint32_t offset = testing_support::readLe32(image, field(i, 104));
  const std::uint32_t size = testing_support::readLe32(image, field(i, 108));
  const std::uint32_t second = testing_support::readLe32(image, field(i, 120));
  if (std::uint64_t{offset} + size > image.size()) {
    why = "points past the end (" + std::to_string(offset) + "+" + std::to_string(size) + " > " +
          std::to_string(image.size()) + ")";
    return EntryState::Broken;
  }
  const std::string bytes(image.begin() + offset, image.begin() + offset + size);
  if (states.after && bytes == *states.after && second == size)
    return EntryState::New;
  if (bytes == states.before)
    return EntryState::Old;
  why = "holds neither its old nor its new bytes (offset " + std::to_string(offset) + ", size " +
        std::to_string(size) + ", second size " + std::to_string(second) + ")";
  return EntryState::Broken;
}

// Empty if every entry is whole and every byte that group mode must not
// change (the directory area outside the three fields of the entries, and
// everything that was in the file before) is as it was; otherwise what is
// wrong. `newCount` gets the number of entries that point at new bytes.
inline std::string checkWhole(const std::vector<std::uint8_t> &before,
                              const std::vector<std::uint8_t> &after,
                              const std::vector<EntryStates> &entries,
                              std::size_t *newCount = nullptr) {
  if (after.size() < before.size())
    return "the archive shrank from " + std::to_string(before.size()) + " to " +
           std::to_string(after.size()) + " bytes";
  // Compared a run at a time, between the fields that may change.
  std::size_t from = 0;
  const auto sameUpTo = [&](std::size_t to) {
    to = std::min(to, before.size());
    if (from < to && !std::equal(before.begin() + static_cast<long>(from),
                                 before.begin() + static_cast<long>(to),
                                 after.begin() + static_cast<long>(from))) {
      const auto diff = std::mismatch(before.begin() + static_cast<long>(from),
                                      before.begin() + static_cast<long>(to),
                                      after.begin() + static_cast<long>(from));
      return "byte " + std::to_string(diff.first - before.begin()) + " changed";
    }
    from = std::max(from, to);
    return std::string();
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    for (const auto &[offset, size] : {std::pair<std::size_t, std::size_t>{104, 8}, {120, 4}}) {
      if (std::string wrong = sameUpTo(field(i, offset)); !wrong.empty())
        return wrong;
      from = field(i, offset) + size;
    }
  }
  if (std::string wrong = sameUpTo(before.size()); !wrong.empty())
    return wrong;
  std::size_t fresh = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::string why;
    const EntryState state = entryState(after, i, entries[i], why);
    if (state == EntryState::Broken)
      return "entry " + std::to_string(i) + " " + why;
    fresh += state == EntryState::New ? 1 : 0;
  }
  if (newCount != nullptr)
    *newCount = fresh;
  return {};
}

} // namespace archive_check
