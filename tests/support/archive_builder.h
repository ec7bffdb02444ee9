// Builds archive images for tests and for the shipped sample.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct TestEntry {
  std::string name; // written into the 104-byte field with a NUL behind it
  std::string data;
  // Where set, these replace what the builder would store.
  std::optional<std::uint32_t> dataOffset;
  std::optional<std::uint32_t> dataSize;
  std::optional<std::uint32_t> secondSize;
  // Fill all 104 bytes of the name field with this byte and no NUL.
  std::optional<char> unterminatedName;
};

struct BuildOptions {
  // Pad the directory to the full 923,328-byte area (what group mode needs).
  bool fullDirectoryArea = true;
  // Overrides the entryCount field.
  std::optional<std::uint32_t> entryCount;
};

// A little-endian archive with the entries' data stored in order behind the
// directory. Every byte that the format does not interpret is filled with a
// position-dependent pattern, so tests can see that it is carried along.
std::vector<std::uint8_t> buildArchive(const std::vector<TestEntry> &entries,
                                       const BuildOptions &options = {});

std::uint32_t readLe32(const std::vector<std::uint8_t> &image, std::size_t offset);

// The entries of the shipped sample archive.
std::vector<TestEntry> sampleEntries();

} // namespace testing_support
