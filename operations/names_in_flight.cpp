#include "operations/names_in_flight.h"

#include "platform/platform.h"

#include <algorithm>
#include <iterator>

namespace {

// The next level of rest that names something, taken off its front: "." and
// empty levels are skipped, and so is a level left empty once its trailing
// dots and spaces are dropped (a "..." that Windows would make "" resolves
// like "."; elsewhere it is a name of its own, and taking it for none only
// makes two names look alike that are not). Empty when no level is left.
std::string_view nextLevel(std::string_view &rest) {
  while (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && !platform::isPathSeparator(rest[end]))
      end += platform::characterLength(rest, end);
    std::string_view level = rest.substr(0, end);
    rest = end < rest.size() ? rest.substr(end + 1) : std::string_view();
    while (!level.empty() && (level.back() == '.' || level.back() == ' '))
      level.remove_suffix(1);
    if (!level.empty())
      return level;
  }
  return {};
}

unsigned folded(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x80 ? 0x80u : (byte >= 'A' && byte <= 'Z' ? byte + 32u : byte);
}

std::size_t homeOf(std::uint64_t key) { return (key ^ (key >> 29)) & (NamesInFlight::kSize - 1); }

std::size_t after(std::size_t at) { return (at + 1) & (NamesInFlight::kSize - 1); }

} // namespace

std::uint64_t nameKey(std::string_view path) {
  std::uint64_t hash = 14'695'981'039'346'656'037u;
  auto add = [&hash](unsigned byte) { hash = (hash ^ byte) * 1'099'511'628'211u; };
  for (std::string_view rest = path, level = nextLevel(rest); !level.empty();
       level = nextLevel(rest)) {
    for (const char c : level) {
      if (c == '~')
        return kAnyName;
      add(folded(c));
    }
    add('/');
  }
  return hash == kAnyName ? 1 : hash;
}

bool mayNameOneFile(std::string_view a, std::string_view b) {
  for (;;) {
    const std::string_view x = nextLevel(a);
    const std::string_view y = nextLevel(b);
    if (x.empty() || y.empty())
      return x.empty() && y.empty();
    if (x.find('~') != std::string_view::npos || y.find('~') != std::string_view::npos)
      continue;
    if (!std::equal(x.begin(), x.end(), y.begin(), y.end(),
                    [](char p, char q) { return folded(p) == folded(q); }))
      return false;
  }
}

void rememberName(NamesInFlight &names, std::uint64_t key) {
  if (key == kAnyName) {
    ++names.anyNames;
    return;
  }
  std::size_t at = homeOf(key);
  while (names.keys[at] != 0)
    at = after(at);
  names.keys[at] = key;
}

void forgetName(NamesInFlight &names, std::uint64_t key) {
  if (key == kAnyName) {
    --names.anyNames;
    return;
  }
  std::size_t hole = homeOf(key);
  while (names.keys[hole] != key)
    hole = after(hole);
  // Keys behind the hole that could not have their own place move up, so
  // that no search stops early at the hole.
  for (std::size_t at = after(hole); names.keys[at] != 0; at = after(at)) {
    const std::size_t home = homeOf(names.keys[at]);
    const bool homeBetween = hole <= at ? hole < home && home <= at : hole < home || home <= at;
    if (!homeBetween) {
      names.keys[hole] = names.keys[at];
      hole = at;
    }
  }
  names.keys[hole] = 0;
}

void forgetAllNames(NamesInFlight &names) {
  std::fill(std::begin(names.keys), std::end(names.keys), 0);
  names.anyNames = 0;
}

bool keyMayBeInFlight(const NamesInFlight &names, std::uint64_t key) {
  if (key == kAnyName || names.anyNames > 0)
    return true;
  for (std::size_t at = homeOf(key); names.keys[at] != 0; at = after(at))
    if (names.keys[at] == key)
      return true;
  return false;
}
