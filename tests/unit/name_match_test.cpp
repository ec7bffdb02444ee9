// The NAME arguments of get and restore: how a NAME is split into levels and
// which entry names it picks, whole (get) or as the start of the name with
// wildcards (restore). The POSIX build compares letters exactly; the case
// rules of Windows are tried end to end under Wine.
#include "operations/name_match.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(NameMatch, ANameIsSplitIntoItsLevels) {
  struct Case {
    const char *text;
    std::vector<std::string> levels;
  };
  const Case cases[] = {
      {"ui\\menu.xml", {"ui", "menu.xml"}},
      {"ui/menu.xml", {"ui", "menu.xml"}},
      {"ui\\", {"ui"}},
      {"/ui//./menu.xml/", {"ui", "menu.xml"}},
      {".\\ui\\.\\.\\menu.xml", {"ui", "menu.xml"}},
      {"..\\a", {"..", "a"}}, // nothing is resolved
      {".hidden\\*.x", {".hidden", "*.x"}},
      {"", {}},
      {".", {}},
      {"\\/.\\\\", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    NamePattern pattern;
    EXPECT_EQ(parseNamePattern(c.text, pattern), !c.levels.empty());
    std::vector<std::string> levels;
    for (std::size_t i = 0; i < pattern.levels.size(); ++i)
      levels.emplace_back(patternLevel(pattern, i));
    EXPECT_EQ(levels, c.levels);
  }
}

TEST(NameMatch, APatternHoldsItsOwnText) {
  NamePattern pattern;
  {
    std::string text = "data\\maps\\first.map";
    ASSERT_TRUE(parseNamePattern(text, pattern));
    text.assign(text.size(), 'x');
  }
  const NamePattern copy = pattern;
  pattern = NamePattern();
  EXPECT_TRUE(patternNamesEntry(copy, "data\\maps\\first.map"));
  EXPECT_TRUE(patternSelects(copy, "data/maps/first.map"));
}

TEST(NameMatch, NamesPickEntriesWholeOrByTheirStart) {
  struct Case {
    const char *name;
    const char *entry;
    bool selects; // restore: the entry's levels begin with the name's
    bool names;   // get: the very levels, no wildcards
  };
  const Case cases[] = {
      // Exact, with either separator on either side.
      {"ui\\menu.xml", "ui\\menu.xml", true, true},
      {"ui/menu.xml", "ui\\menu.xml", true, true},
      {"ui\\menu.xml", "ui/menu.xml", true, true},
      {"menu.xml", "menu.xml", true, true},
      // "." and empty levels, in the NAME and in the entry.
      {".\\ui\\\\.\\menu.xml\\", "ui\\menu.xml", true, true},
      {"ui\\menu.xml", "\\ui\\.\\\\menu.xml", true, true},
      // A folder, with and without a separator behind it.
      {"ui", "ui\\menu.xml", true, false},
      {"ui\\", "ui\\menu.xml", true, false},
      {"ui/", "ui\\deep\\er\\x.bin", true, false},
      {"ui", "ui", true, true},
      // Levels compare whole: a level is no prefix of another.
      {"ui", "uix\\menu.xml", false, false},
      {"ui\\menu", "ui\\menu.xml", false, false},
      {"ui\\menu.xml\\x", "ui\\menu.xml", false, false},
      {"menu.xml", "ui\\menu.xml", false, false},
      // Wildcards: in front, in the middle, behind, alone, several.
      {"ui\\*.xml", "ui\\menu.xml", true, false},
      {"ui\\m*l", "ui\\menu.xml", true, false},
      {"ui\\menu.*", "ui\\menu.xml", true, false},
      {"ui\\*", "ui\\menu.xml", true, false},
      {"*\\menu.xml", "ui\\menu.xml", true, false},
      {"u?\\m??u.x?l", "ui\\menu.xml", true, false},
      {"ui\\*e*u*.*", "ui\\menu.xml", true, false},
      {"ui\\*.xm", "ui\\menu.xml", false, false},
      {"ui\\?", "ui\\menu.xml", false, false},
      {"ui\\menu.xml?", "ui\\menu.xml", false, false},
      {"ui\\*xml*", "ui\\menu.xml", true, false},
      {"ui\\*a*", "ui\\menu.xml", false, false},
      // '*' matches an empty run, and a run that takes several tries.
      {"ui\\menu*.xml", "ui\\menu.xml", true, false},
      {"*ab*abc", "abxabxabc", true, false},
      {"*ab*abc", "abxabxab", false, false},
      // A wildcard that matches a folder takes its whole subtree.
      {"u*", "ui\\menu.xml", true, false},
      {"?i", "ui\\deep\\x", true, false},
      {"*", "any\\thing\\at\\all", true, false},
      // A leading dot is a character like any other.
      {"*", ".hidden", true, false},
      {"*rc", ".bashrc", true, false},
      {"?bashrc", ".bashrc", true, false},
      // No escape: a literal '*' or '?' is matched by '?', and by itself.
      {"a?b", "a*b", true, false},
      {"a*b", "a*b", true, true},
      {"a?b", "a?b", true, true},
      {"a*b", "axb", true, false},
      {"a?b", "axb", true, false},
      // ".." is a plain level; an entry's ".." is not resolved either.
      {"..\\evil", "..\\evil", true, true},
      {"b", "a\\..\\b", false, false},
      // Letters compare exactly here (the POSIX build).
      {"UI\\menu.xml", "ui\\menu.xml", false, false},
      {"ui\\MENU.*", "ui\\menu.xml", false, false},
      // No match.
      {"fonts", "ui\\menu.xml", false, false},
      {"ui\\menu.xml", "", false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.entry);
    NamePattern pattern;
    ASSERT_TRUE(parseNamePattern(c.name, pattern));
    EXPECT_EQ(patternSelects(pattern, c.entry), c.selects);
    EXPECT_EQ(patternNamesEntry(pattern, c.entry), c.names);
  }
}

// '?' stands for one character of UTF-8 (the POSIX build, whatever the
// locale), '*' takes whole characters, and a byte that is no part of a
// valid sequence is a character of its own.
TEST(NameMatch, AQuestionMarkIsOneUtf8Character) {
  struct Case {
    const char *name;
    const char *entry;
    bool selects;
  };
  const Case cases[] = {
      {"?.txt", "\xC3\xA9.txt", true},                 // é: two bytes
      {"??.txt", "\xC3\xA9.txt", false},               // but one character
      {"?.txt", "\xE2\x82\xAC.txt", true},             // €: three
      {"?.txt", "\xF0\x9F\x8E\xB2.txt", true},         // a die: four
      {"a?b", "a\xF0\x9F\x8E\xB2" "b", true},
      {"a??b", "a\xF0\x9F\x8E\xB2" "b", false},
      {"*\xA9.txt", "\xC3\xA9.txt", false},            // '*' ends on no later byte
      {"\xC3*", "\xC3\xA9.txt", false},
      {"*\xC3\xA9.txt", "x\xC3\xA9.txt", true},
      // Bytes that are no valid sequence: one character each.
      {"?.txt", "\xFF.txt", true},
      {"??.txt", "\xC3\x41.txt", true},               // a lead byte without its follower
      {"?.txt", "\xC3", false},                       // cut short by the end
      {"?", "\xC3", true},
      {"??.txt", "\xC0\x80.txt", true},               // an overlong form
      {"??.txt", "\xED\xA0\x80.txt", false},          // a surrogate: three bytes, three characters
      {"???.txt", "\xED\xA0\x80.txt", true},
      {"????", "\xF4\x90\x80\x80", true},             // past U+10FFFF
      {"??", "\x80\x80", true},                       // followers alone
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.entry);
    NamePattern pattern;
    ASSERT_TRUE(parseNamePattern(c.name, pattern));
    EXPECT_EQ(patternSelects(pattern, c.entry), c.selects);
  }
}

} // namespace
