// Names in flight: which of the files that threaded expand is writing at
// once may turn out to be one file. Two entries' paths that reach the same
// file must get their names in table order, so the order thread asks here
// before it lets a worker name a file ahead of its turn.
//
// Owns the aliasing rules and a small table of name keys; knows nothing of
// archives, threads or the disk. The caller owns a NamesInFlight and passes
// it in; only one thread uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The key of a path whose levels may be another name's short form (a '~' in
// a level, as Windows makes them): it may name any file.
inline constexpr std::uint64_t kAnyName = 0;

// A hash of path by its levels as a file system may resolve them: "." and
// empty levels are no level, trailing dots and spaces of a level are dropped
// (as Windows drops them), letters are folded to one case and every byte from
// 0x80 on counts as one (its case is the code page's). Two paths with
// different keys never name one file; kAnyName for a path with a '~'.
std::uint64_t nameKey(std::string_view path);

// Whether a and b may name one file on some file system, by the rules of
// nameKey; a level with a '~' matches any level. Errs on the side of yes.
bool mayNameOneFile(std::string_view a, std::string_view b);

// The keys of the paths in flight, each once for every path: a key that is
// not here names no file in flight, and the paths need not be compared one
// by one. An open-addressed table, a quarter full at most while no more than
// kMaxNamesInFlight paths are in it.
inline constexpr std::size_t kMaxNamesInFlight = 4096;
struct NamesInFlight {
  static constexpr std::size_t kSize = 4 * kMaxNamesInFlight;
  std::uint64_t keys[kSize] = {}; // 0 marks a free place
  unsigned anyNames = 0;          // paths with the key kAnyName, only counted
};

void rememberName(NamesInFlight &names, std::uint64_t key);
// Forgets one path of that key, which must be in the table.
void forgetName(NamesInFlight &names, std::uint64_t key);
void forgetAllNames(NamesInFlight &names);
// Whether a path with that key may name a file in flight: the key is in the
// table, or it or one of the keys there is kAnyName.
bool keyMayBeInFlight(const NamesInFlight &names, std::uint64_t key);
