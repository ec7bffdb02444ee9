// The scratch area the fuzz targets run the tool's modes in, and the checks
// they make after every input. Any failed check aborts, which libFuzzer (and
// the corpus replayer) report as a finding.
//
//   BASE/            a fresh folder below the temporary folder
//     sentinel       a file beside the folder, which nothing may touch
//     up             what a name with ".." levels would reach from the folder
//     archive.vbq    the archive under test
//     work/          the folder the mode is given, with files in it already
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace fuzz_scratch {

struct Scratch {
  std::filesystem::path base;
  std::filesystem::path archive;
  std::filesystem::path work;
  // Every file and folder under base at the start, with its bytes.
  std::map<std::string, std::string> initial;
};

// The files that exist in work/ before every run, by relative path.
const std::map<std::string, std::string> &existingFiles();

// Made once per process, removed at exit. Also cuts the process off its
// terminal (the "alredy exists" key wait must not stop a fuzzer) and sends
// standard output to /dev/null.
const Scratch &scratch();

// Sets ArchivePath and ExtractRoot for a run over scratch().
void pointToolAtScratch();

// Every file and folder under root with its bytes ("<folder>" for folders),
// leaving out the subtree `except` if given.
std::map<std::string, std::string>
snapshot(const std::filesystem::path &root,
         const std::optional<std::filesystem::path> &except = std::nullopt);

// Writes bytes to path, replacing it.
void writeBytes(const std::filesystem::path &path, std::span<const std::uint8_t> bytes);
std::string readBytes(const std::filesystem::path &path);
void readBytesInto(const std::filesystem::path &path, std::string &bytes);

// Aborts with a message on standard error if ok is false.
void require(bool ok, const std::string &what);

// A name field as the tool reads it: the bytes up to the first NUL, or
// nothing if the 104 bytes hold none.
std::optional<std::string> entryName(std::span<const std::uint8_t> entry);

// True if a level of the name, split at either slash, is "..".
bool hasParentLevel(const std::string &name);

// The path below work/ that the tool gives a name, with "." and empty levels
// taken out (as the system resolves them).
std::string normalRelative(const std::string &name);

std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t offset);

} // namespace fuzz_scratch
