// The NAME arguments of the modes that pick entries by name (get, restore):
// a NAME split into its levels, and whether it picks an entry's name.
//
// Owns the splitting of names into levels and the matching rules; knows
// nothing of archives, files or messages. Letters compare as the platform
// layer says (platform::sameNameText).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// A NAME given on the command line, as levels: split at either separator
// ('\\' or '/'), "." levels and empty levels dropped. ".." is a level like
// any other; nothing is resolved.
struct NameLevel {
  std::size_t offset = 0; // in text
  std::size_t length = 0;
};
struct NamePattern {
  std::string text; // the NAME as given
  std::vector<NameLevel> levels;
};

// False (nothing usable) if text has no level left.
bool parseNamePattern(std::string_view text, NamePattern &pattern);

// Level i of the pattern (below pattern.levels.size()).
std::string_view patternLevel(const NamePattern &pattern, std::size_t i);

// True if the entry name's own levels (split and dropped the same way) begin
// with all of the pattern's levels; inside a level '*' matches any run of
// characters (a leading dot too) and '?' one character (as
// platform::textCharacterLength counts them); no escape. A pattern
// level with a wildcard that matches a folder level takes that folder's
// whole subtree (follows from "begin with").
bool patternSelects(const NamePattern &pattern, std::string_view entryName);

// True if the entry name has exactly the pattern's levels, compared without
// wildcards ('*' and '?' are plain characters).
bool patternNamesEntry(const NamePattern &pattern, std::string_view entryName);
