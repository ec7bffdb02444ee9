// The aliasing rules of the names in flight: paths that reach one file must
// never look like two, whatever their spelling; paths that are plainly two
// files should look like two, or threaded expand gains nothing.
#include "operations/names_in_flight.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Archive spelling (backslashes) in this system's form.
std::string native(std::string text) {
  for (char &c : text)
    if (c == '\\')
      c = platform::kPathSeparator;
  return text;
}

TEST(NamesInFlight, PathsThatReachOneFileAreOneName) {
  struct Case {
    const char *a;
    const char *b;
    bool oneFile;
  };
  const Case cases[] = {
      {"r\\d\\b", "r\\d\\b", true},        {"r\\d\\b", "r\\d\\.\\b", true},
      {"r\\d\\b", "r\\d\\\\b", true},      {"r\\d\\b", "r\\.\\d\\b", true},
      {"r\\d\\b", "r\\d\\b\\", true},      {"r\\d\\b", "r\\.\\.\\d\\\\.\\b", true},
      {"r\\d\\b", "r\\D\\B", true},        // case folds somewhere
      {"r\\d\\b", "r\\d\\b. ", true},      // Windows drops trailing dots and blanks
      {"r\\d\\b", "r\\d\\PROGRA~1", true}, // a short name may be any name
      {"r\\d\\\xc4", "r\\d\\\xe4", true},  // letters past ASCII: the code page's case
      {"r\\d\\b", "r\\d\\c", false},       {"r\\d\\b", "r\\d\\b\\c", false},
      {"r\\d\\b", "r\\e\\b", false},       {"r\\d\\bb", "r\\d\\b", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    const std::string a = native(c.a);
    const std::string b = native(c.b);
    EXPECT_EQ(mayNameOneFile(a, b), c.oneFile);
    EXPECT_EQ(mayNameOneFile(b, a), c.oneFile);
    // Equal keys wherever the names may be one file: the table is asked
    // first, and a key that differs ends the search.
    if (c.oneFile && nameKey(a) != kAnyName && nameKey(b) != kAnyName) {
      EXPECT_EQ(nameKey(a), nameKey(b));
    }
  }
}

TEST(NamesInFlight, TheTableFindsEveryKeyUntilItIsForgotten) {
  NamesInFlight names;
  // Keys that share a home place, so that forgetting one must move the
  // others up rather than leave a hole that ends a search.
  std::uint64_t keys[64];
  for (std::uint64_t i = 0; i < 64; ++i)
    keys[i] = (i + 1) * NamesInFlight::kSize;
  for (const std::uint64_t key : keys)
    rememberName(names, key);
  rememberName(names, keys[5]); // one key for two paths
  for (std::uint64_t i = 0; i < 64; i += 2)
    forgetName(names, keys[i]);
  for (std::uint64_t i = 0; i < 64; ++i)
    EXPECT_EQ(keyMayBeInFlight(names, keys[i]), i % 2 == 1) << i;
  forgetName(names, keys[5]);
  EXPECT_TRUE(keyMayBeInFlight(names, keys[5]));
  forgetName(names, keys[5]);
  EXPECT_FALSE(keyMayBeInFlight(names, keys[5]));

  // A short name may be any name in flight.
  rememberName(names, kAnyName);
  EXPECT_TRUE(keyMayBeInFlight(names, 12345));
  forgetName(names, kAnyName);
  EXPECT_FALSE(keyMayBeInFlight(names, 12345));
  forgetAllNames(names);
  EXPECT_FALSE(keyMayBeInFlight(names, keys[1]));
}

} // namespace
