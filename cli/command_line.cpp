/*
 * Turns the raw argument text into a mode, a code page number and resolved paths. The option is
 * edited in place: splitCodePage has to cut it at the colon before toolMode compares it, since
 * toolMode matches the whole string. The path functions fill the caller's buffer and leave the
 * reason for a failure with the platform layer.
 */
#include "cli/command_line.h"

#include "operations/entry_paths.h"
#include "platform/platform.h"

#include <cstring>
#include <string_view>

void upperCaseAscii(char *text) {
  for (; *text != '\0'; ++text) {
    if (*text >= 'a' && *text <= 'z')
      *text = static_cast<char>(*text - 'a' + 'A');
  }
}

ToolMode toolMode(const char *option) {
  if (std::strcmp(option, "/E") == 0)
    return ToolMode::Expand;
  if (std::strcmp(option, "/P") == 0)
    return ToolMode::Group;
  if (std::strcmp(option, "/U") == 0)
    return ToolMode::Update;
  if (std::strcmp(option, "/L") == 0)
    return ToolMode::List;
  if (std::strcmp(option, "/C") == 0)
    return ToolMode::Compact;
  if (std::strcmp(option, "/R") == 0)
    return ToolMode::Restore;
  if (std::strcmp(option, "/G") == 0)
    return ToolMode::Get;
  return ToolMode::None;
}

const char *splitCodePage(char *option) {
  // Tested left to right, so option[2] is read only when two characters stand before it.
  if (option[0] != '/' || option[1] == '\0' || option[2] != ':')
    return nullptr;
  option[2] = '\0';
  // For "/E:" this is an empty string, not nullptr; codePageNumber then answers 0.
  return option + 3;
}

std::uint32_t codePageNumber(const char *text) {
  const std::string_view digits(text);
  // Five digits at most keep number at 99999 or less, so the sum below can't overflow.
  if (digits.empty() || digits.size() > 5 || digits.front() == '0')
    return 0;
  std::uint32_t number = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9')
      return 0;
    number = number * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return platform::codePageKnown(number) ? number : 0;
}

bool resolvePathArgument(const char *argument, std::span<char> out) {
  if (!platform::resolveFullPath(argument, out))
    return false;
  if (pathFits(out.data()))
    return true;
  out[0] = '\0';
  platform::setPathTooLong();
  return false;
}

bool setUpExtractRoot(const char *argument, std::span<char> root) {
  if (!resolvePathArgument(argument, root))
    return false;
  const std::string_view text(root.data());
  const std::size_t length = text.size();
  // The last character, found from the start: the second byte of a
  // double-byte character may equal a separator.
  std::size_t last = 0;
  // A path ending in the two bytes 95 5C of one double-byte character leaves last at length - 2,
  // so a separator is still added.
  for (std::size_t i = 0; i < length; i += platform::characterLength(text, i))
    last = i;
  if (length > 0 && last == length - 1 && platform::isPathSeparator(root[last]))
    return true;
  // Room for the separator.
  if (platform::pathUnits(text) + 1 >= kMaxPathLength) {
    root[0] = '\0';
    platform::setPathTooLong();
    return false;
  }
  root[length] = platform::kPathSeparator;
  root[length + 1] = '\0';
  return true;
}
