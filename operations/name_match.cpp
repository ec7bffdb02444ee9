// The matching rules of name_match.h: levels split at either slash, by whole
// characters (platform::textCharacterLength: UTF-8 on Linux, the code page's
// on Windows), and wildcards inside a level. Owns no state; letters are
// compared by the platform layer alone, and nothing here reads an archive or
// touches a file.
#include "operations/name_match.h"

#include "platform/platform.h"

namespace {

// Both slashes separate levels in a NAME and in an entry's name, on every
// system: the archive's names come from Windows, where both do.
bool isNameSeparator(char c) { return c == '\\' || c == '/'; }

// platform::textCharacterLength, without the call for an ASCII byte: no
// character of more than one byte starts below 0x80.
std::size_t lengthAt(std::string_view text, std::size_t at) {
  return static_cast<unsigned char>(text[at]) < 0x80 ? 1 : platform::textCharacterLength(text, at);
}

// The next level of rest that names something, taken off its front: "." and
// empty levels are skipped. Separators are looked for character by
// character, so that the second byte of a double-byte character is never
// taken for one. Empty when no level is left.
std::string_view nextLevel(std::string_view &rest) {
  while (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && !isNameSeparator(rest[end]))
      end += lengthAt(rest, end);
    const std::string_view level = rest.substr(0, end);
    rest = end < rest.size() ? rest.substr(end + 1) : std::string_view();
    if (!level.empty() && level != ".")
      return level;
  }
  return {};
}

// A wildcard is a character of one byte. The scans step by whole
// characters, so `at` is never a later byte of a character, and the first
// byte of one of several bytes is never ASCII.
bool isWildcard(std::string_view text, std::size_t at, char wildcard) {
  return text[at] == wildcard;
}

// Whether one level of an entry matches one level of a pattern with its
// wildcards. The last '*' seen takes one more character of the level each
// time what follows it fails to match, so no position is tried twice for it.
bool levelMatches(std::string_view pattern, std::string_view level) {
  std::size_t p = 0;
  std::size_t s = 0;
  std::size_t starAt = std::string_view::npos; // just behind the last '*'
  std::size_t starTook = 0;                    // where its run in level ends
  while (s < level.size()) {
    const std::size_t levelChar = lengthAt(level, s);
    if (p < pattern.size() && isWildcard(pattern, p, '*')) {
      starAt = ++p;
      starTook = s;
      continue;
    }
    if (p < pattern.size()) {
      const std::size_t patternChar = lengthAt(pattern, p);
      if (isWildcard(pattern, p, '?') ||
          platform::sameNameText(pattern.substr(p, patternChar), level.substr(s, levelChar))) {
        p += patternChar;
        s += levelChar;
        continue;
      }
    }
    if (starAt == std::string_view::npos)
      return false;
    starTook += lengthAt(level, starTook);
    p = starAt;
    s = starTook;
  }
  while (p < pattern.size() && isWildcard(pattern, p, '*'))
    ++p;
  return p == pattern.size();
}

} // namespace

bool parseNamePattern(std::string_view text, NamePattern &pattern) {
  pattern.text.assign(text);
  pattern.levels.clear();
  const std::string_view whole = pattern.text;
  std::string_view rest = whole;
  for (std::string_view level = nextLevel(rest); !level.empty(); level = nextLevel(rest))
    pattern.levels.push_back({static_cast<std::size_t>(level.data() - whole.data()), level.size()});
  return !pattern.levels.empty();
}

std::string_view patternLevel(const NamePattern &pattern, std::size_t i) {
  return std::string_view(pattern.text).substr(pattern.levels[i].offset, pattern.levels[i].length);
}

bool patternSelects(const NamePattern &pattern, std::string_view entryName) {
  std::string_view rest = entryName;
  for (std::size_t i = 0; i < pattern.levels.size(); ++i) {
    const std::string_view level = nextLevel(rest);
    if (level.empty() || !levelMatches(patternLevel(pattern, i), level))
      return false;
  }
  return !pattern.levels.empty();
}

bool patternNamesEntry(const NamePattern &pattern, std::string_view entryName) {
  std::string_view rest = entryName;
  for (std::size_t i = 0; i < pattern.levels.size(); ++i) {
    const std::string_view level = nextLevel(rest);
    if (level.empty() || !platform::sameNameText(patternLevel(pattern, i), level))
      return false;
  }
  return !pattern.levels.empty() && nextLevel(rest).empty();
}
