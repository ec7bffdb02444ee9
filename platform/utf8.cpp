// The one rule of UTF-8 that both systems' files read text by.
#include "platform/platform.h"

namespace platform {

// A lead byte says how many bytes follow, each 0x80-0xBF; the byte after a
// lead of E0, ED, F0 or F4 has a narrower range, so that no character has
// two encodings, none is a UTF-16 surrogate and none lies past U+10FFFF.
std::size_t utf8SequenceLength(std::string_view text, std::size_t position) {
  const auto byteAt = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned lead = byteAt(position);
  std::size_t length = 0;
  unsigned low = 0x80;
  unsigned high = 0xBF; // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  if (text.size() - position < length || byteAt(position + 1) < low || byteAt(position + 1) > high)
    return 0;
  for (std::size_t k = 2; k < length; ++k)
    if ((byteAt(position + k) & 0xC0) != 0x80)
      return 0;
  return length;
}

} // namespace platform
