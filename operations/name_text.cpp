// The archive's names as text (name_text.h).
#include "operations/name_text.h"

#include "operations/output.h"
#include "platform/platform.h"

#include <atomic>
#include <string>
#include <vector>

namespace {

// A plain variable, unlike the flag below, so setNameCodePage must not run while another thread is
// in readName.
std::uint32_t CodePage = kNoCodePage;
std::atomic<bool> NotTextSeen{false};

} // namespace

bool isAsciiText(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80)
      return false;
  return true;
}

void setNameCodePage(std::uint32_t codePage) { CodePage = codePage; }
std::uint32_t nameCodePage() { return CodePage; }

NameRead readName(std::string_view bytes, NameText &storage, std::string_view &text) {
  // ASCII reads as itself in every code page the tool knows, and nearly
  // every name is ASCII: such a name needs no conversion.
  if (CodePage == kNoCodePage || isAsciiText(bytes)) {
    // text views the caller's bytes here and storage stays unwritten, even with a code page set,
    // so the view lasts only as long as bytes does.
    text = bytes;
    return NameRead::Text;
  }
  // Kept per thread so that its capacity is reused from name to name without a lock.
  thread_local std::string decoded;
  decoded.clear();
  const bool read = platform::decodeText(CodePage, bytes, decoded);
  // A reading too long for storage ends as NotText, like a failed one. copy adds no NUL, so text
  // must be used by its length.
  if (read && decoded.size() < kNameTextSize) {
    decoded.copy(storage.text, decoded.size());
    text = std::string_view(storage.text, decoded.size());
    return NameRead::Text;
  }
  // Writes one byte for each byte of the name, so bytes must not be longer than storage.text.
  // Bytes 0x81 0x41 that fail to decode become 0xFF 'A'.
  std::size_t length = 0;
  for (const char c : bytes)
    storage.text[length++] = static_cast<unsigned char>(c) < 0x80 ? c : '\xFF';
  text = std::string_view(storage.text, length);
  return NameRead::NotText;
}

const char *shownNotText(const char *root, std::string_view bytes,
                         std::span<char, kShownTextLength> out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string shown(root);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || byte < 0x20 || byte == 0x7F) {
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 0xF];
    } else {
      shown += c == '\\' || c == '/' ? platform::kPathSeparator : c;
    }
  }
  // One byte is held back for the NUL; a longer text is cut.
  const std::size_t length = std::min(shown.size(), out.size() - 1);
  shown.copy(out.data(), length);
  out[length] = '\0';
  return out.data();
}

void noteNameNotText() { NotTextSeen.store(true); }
bool everyNameWasText() { return !NotTextSeen.load(); }

namespace {

constexpr std::uint32_t kMultiByteCandidates[] = {932, 936, 949, 950, 65001};
// The order counts: the scan in printCodePageHint stops adding after kMostSingleByteShown fits, so
// earlier pages win.
constexpr std::uint32_t kSingleByteCandidates[] = {1252, 1251, 1250, 1253, 1254, 1255, 1256,
                                                   1257, 1258, 874,  866,  850,  852,  437};
constexpr std::size_t kMostSingleByteShown = 3;

// multiByte tells something about the whole list only while allText is true, as readAll stops at
// the first name it can't decode.
struct Reading {
  bool allText = true;
  bool multiByte = false; // some character took more than one byte
};

// How the names read in codePage: a character of more than one byte shows
// as fewer characters of UTF-8 than bytes of the name.
Reading readAll(std::uint32_t codePage, std::span<const std::string_view> names) {
  Reading reading;
  std::string decoded;
  for (const std::string_view name : names) {
    decoded.clear();
    if (!platform::decodeText(codePage, name, decoded)) {
      reading.allText = false;
      return reading;
    }
    std::size_t characters = 0;
    // Counts the bytes that don't continue a UTF-8 character. Two bytes read as one character give
    // 1 < 2, which sets multiByte; a single-byte code page gives equal numbers.
    for (const char c : decoded)
      characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    reading.multiByte = reading.multiByte || characters < name.size();
  }
  return reading;
}

// For 932 and 936 the line ends in "932 (/L:932) or 936 (/L:936)".
void printCodePages(std::span<const std::uint32_t> codePages) {
  std::string line = "Names are text in code page";
  for (std::size_t k = 0; k < codePages.size(); ++k) {
    const std::string number = std::to_string(codePages[k]);
    line += (k == 0 ? " " : " or ") + number + " (/L:" + number + ")";
  }
  printErr("%s\n", line.c_str());
}

} // namespace

void printCodePageHint(std::span<const std::string_view> names) {
  if (names.empty())
    return;
  const std::uint32_t own = platform::systemCodePage();
  // A system code page the platform layer doesn't know counts as reading everything, which rules
  // out the single-byte guesses below but not the multi-byte ones.
  const bool ownReadsAll = !platform::codePageKnown(own) || readAll(own, names).allText;
  std::vector<std::uint32_t> fitting;
  bool ownFits = false;
  for (const std::uint32_t codePage : kMultiByteCandidates) {
    const Reading reading = readAll(codePage, names);
    if (reading.allText && reading.multiByte) {
      fitting.push_back(codePage);
      ownFits = ownFits || codePage == own;
    }
  }
  if (!fitting.empty()) {
    // Stays silent where the system's own page is among the fitting ones, even if others fit too.
    if (!ownFits || !ownReadsAll)
      printCodePages(fitting);
    return;
  }
  if (ownReadsAll)
    return;
  for (const std::uint32_t codePage : kSingleByteCandidates) {
    if (fitting.size() < kMostSingleByteShown && codePage != own &&
        readAll(codePage, names).allText)
      fitting.push_back(codePage);
  }
  if (!fitting.empty())
    printCodePages(fitting);
}
