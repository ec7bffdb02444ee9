// The names of replacements (see kReplacementMark), the same on every system:
// both builds compile this file. What differs between systems, the hash of a
// file name and how names compare, comes from the system's file.
//
// The proof that a file is one of the tool's own lies in its name, not in its
// bytes: the bytes are a whole archive, whose first byte is the header's, and
// a file killed at its first instant has none. A name is given in the one
// step that creates the file (O_EXCL, linkat, CREATE_NEW), so no file is ever
// seen with a replacement's name that the tool did not give it.
#include "platform/platform.h"

#include <cstdio>
#include <optional>

namespace platform {

namespace {

constexpr std::size_t kLongestLevel = 255;
constexpr std::size_t kStemHashLength = 9; // '~' and eight hexadecimal digits

// How the tool named replacements before their names carried a check:
// "." NAME ".zarnik-" and six letters or digits. Such a file may be the
// tool's, or anyone's.
constexpr std::string_view kOldMark = ".zarnik-";
constexpr std::size_t kOldRandomLength = 6;

// What a name holds besides the stem, now and in the old form.
constexpr std::size_t kAroundStem = 1 + sizeof kReplacementMark - 1 + kReplacementRandomLength + 1 +
                                    kReplacementCheckLength;
constexpr std::size_t kOldAroundStem = 1 + kOldMark.size() + kOldRandomLength;

// The part of a name that stands for fileName, where `around` bytes go
// with it into one path level.
std::string replacementStem(std::string_view fileName, std::size_t around) {
  if (fileName.size() + around <= kLongestLevel)
    return std::string(fileName);
  // The first bytes, up to a whole character: of the ANSI code page on
  // Windows, of UTF-8 on POSIX and where the layer's text is UTF-8, so that
  // the stem stays text the system can name a file by.
  const std::size_t room = kLongestLevel - around - kStemHashLength;
  std::size_t kept = 0;
  while (kept < fileName.size() && kept + textCharacterLength(fileName, kept) <= room)
    kept += textCharacterLength(fileName, kept);
  char tail[kStemHashLength + 1];
  std::snprintf(tail, sizeof tail, "~%08X", static_cast<unsigned>(fileNameHash(fileName)));
  return std::string(fileName.substr(0, kept)) + tail;
}

// The check of a name: FNV-1a of its bytes before the check, as written.
std::string checkOf(std::string_view checked) {
  std::uint32_t hash = 2166136261u;
  for (const char c : checked) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  char text[kReplacementCheckLength + 1];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(hash));
  return text;
}

bool allLettersOrDigits(std::string_view text) {
  for (const char c : text) {
    if (!(c >= '0' && c <= '9') && !(c >= 'A' && c <= 'Z') && !(c >= 'a' && c <= 'z'))
      return false;
  }
  return true;
}

// The rest of name past "." and the stem, or nothing where name does not
// start so.
std::optional<std::string_view> pastStem(std::string_view name, std::string_view stem) {
  if (name.size() <= 1 + stem.size() || name.front() != '.' ||
      !sameNameText(name.substr(1, stem.size()), stem))
    return std::nullopt;
  return name.substr(1 + stem.size());
}

} // namespace

std::string replacementName(std::string_view fileName, std::string_view random) {
  const std::string stem = replacementStem(fileName, kAroundStem);
  std::string name;
  name.reserve(stem.size() + kAroundStem);
  name.append(".").append(stem).append(kReplacementMark).append(random).append("-");
  return name.append(checkOf(name));
}

ReplacementNameKind replacementNameKind(std::string_view fileName, std::string_view name) {
  const std::string_view mark = kReplacementMark;
  const auto rest = pastStem(name, replacementStem(fileName, kAroundStem));
  if (rest && rest->starts_with(mark)) {
    const std::string_view tail = rest->substr(mark.size());
    const bool made =
        tail.size() == kReplacementRandomLength + 1 + kReplacementCheckLength &&
        allLettersOrDigits(tail.substr(0, kReplacementRandomLength)) &&
        tail[kReplacementRandomLength] == '-' &&
        tail.substr(kReplacementRandomLength + 1) ==
            checkOf(name.substr(0, name.size() - kReplacementCheckLength));
    return made ? ReplacementNameKind::Made : ReplacementNameKind::Unproven;
  }
  const auto old = pastStem(name, replacementStem(fileName, kOldAroundStem));
  if (old && old->size() == kOldMark.size() + kOldRandomLength && old->starts_with(kOldMark) &&
      allLettersOrDigits(old->substr(kOldMark.size())))
    return ReplacementNameKind::Unproven;
  return ReplacementNameKind::Other;
}

} // namespace platform
