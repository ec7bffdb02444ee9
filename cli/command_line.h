// The command line: the option, the two path arguments and the usage text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

enum class ToolMode {
  None = 0,
  Expand = 1,
  Group = 2,
  Update = 3,
  List = 4,
  Compact = 5,
  Restore = 6,
  Get = 7,
};

inline constexpr char kUsageText[] = "Usage: zarnik.exe [option] vbq_file extract_path\n"
                                     "Option:\n"
                                     "/e - expand files\n"
                                     "/p - group files\n";

// Upper-cases the letters a to z in place; no other byte changes.
void upperCaseAscii(char *text);

// The mode an (upper-cased) option selects: the whole option must be /E, /P,
// /U, /L, /C, /R or /G.
ToolMode toolMode(const char *option);

// Splits the code page off an option ("/E:932"): ends the option at its
// colon and returns the text behind it; nullptr where the option has no
// colon behind its letter (then it is left whole).
const char *splitCodePage(char *option);

// The code page that text (what followed the colon) names: decimal digits,
// without sign, blank or leading zero, of a code page whose names the tool
// can read (platform::codePageKnown); 0 where it names none.
std::uint32_t codePageNumber(const char *text);

// Resolves a path argument into out (platform::resolveFullPath) where the
// result is shorter than the tool's path limit (kMaxPathLength, as the
// system measures paths); false otherwise, the reason "path too long".
bool resolvePathArgument(const char *argument, std::span<char> out);

// Resolves the folder argument into root and makes it end in a separator.
// False if the result, separator included, does not fit (the reason is then
// "path too long"), or if the system could not resolve it.
bool setUpExtractRoot(const char *argument, std::span<char> root);
