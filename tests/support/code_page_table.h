// The readings of every single byte and of every two-byte sequence whose
// first byte is past ASCII, in one code page, as lines of text: the form in
// which the Windows build's table (code_page_table.exe, under Wine) and the
// Linux build's are compared.
//
//   CP --  R00 R01 ... RFF        each single byte
//   CP LL  R00 R01 ... RFF        LL followed by each byte (LL from 80 to FF)
//
// A reading R is the UTF-8 of the text in hexadecimal digits, or "-" where
// the bytes are no text in the code page.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace testing_support {

// The code pages that both builds read names in.
inline constexpr std::uint32_t kListedCodePages[] = {
    437,  850,  852,  866,  874,  932,  936,  949,  950,   1250,
    1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258, 65001,
};

// One line of the table (without its newline): lead is -1 for the line of
// single bytes. decode(bytes, out) appends the UTF-8 reading and says
// whether the bytes are text at all.
template <typename Decode>
std::string codePageTableLine(std::uint32_t codePage, int lead, Decode &&decode) {
  char field[16];
  std::snprintf(field, sizeof field, lead < 0 ? "%u --" : "%u %02X",
                static_cast<unsigned>(codePage), static_cast<unsigned>(lead));
  std::string line = field;
  std::string reading;
  for (int second = 0; second < 256; ++second) {
    char bytes[2] = {static_cast<char>(lead), static_cast<char>(second)};
    const std::string_view sequence =
        lead < 0 ? std::string_view(bytes + 1, 1) : std::string_view(bytes, 2);
    reading.clear();
    line += ' ';
    if (!decode(sequence, reading)) {
      line += '-';
      continue;
    }
    for (const char c : reading) {
      std::snprintf(field, sizeof field, "%02X",
                    static_cast<unsigned>(static_cast<unsigned char>(c)));
      line += field;
    }
  }
  return line;
}

// Readings that Windows gives and that both builds must give, in the form of
// the table: bytes and reading in hexadecimal digits, "-" for no text.
struct KnownReading {
  std::uint32_t codePage;
  const char *bytes;
  const char *reading;
};
inline constexpr KnownReading kKnownReadings[] = {
    {932, "955C8EA62E747874", "E8A1A8E7A4BA2E747874"}, // 表示.txt: 5C second bytes
    {932, "835C", "E382BD"},                           // ソ
    {932, "ED40", "E7BA8A"},                           // U+7E8A in NEC's selection of IBM's
    {932, "FA5C", "E7BA8A"},                           // ... and in IBM's own rows
    {932, "80", "C280"},                               // glibc has no character for it
    {932, "A0", "-"},
    {932, "FD", "-"},
    {932, "41FF", "-"},
    {932, "4181", "-"},        // a lead byte at the end
    {932, "8120", "-"},        // a lead byte without a second byte
    {932, "F040", "EE8080"},   // the user-defined area
    {932, "410042", "410042"}, // NUL reads as U+0000
    {932, "", ""},
    {950, "B35C", "E8A8B1"}, // 許
    {950, "8140", "EEBAB8"}, // the user-defined areas
    {950, "FA40", "EE8080"},
    {936, "D6D0", "E4B8AD"}, // 中
    {936, "80", "E282AC"},   // €
    {936, "AAA1", "EE8080"},
    {936, "A2AB", "EE9DA6"},
    {949, "B0A1", "EAB080"}, // 가
    {949, "C9A1", "EE8080"},
    {949, "80", "C280"},
    {1251, "C0", "D090"},         // А
    {1252, "81", "C281"},         // an undefined byte: its C1 control
    {1252, "80E9", "E282ACC3A9"}, // €é
    {1253, "AA", "-"},
    {1255, "CA", "D6BA"},
    {1258, "C2CC", "C382CC80"}, // letter and accent stay two characters
    {874, "81", "C281"},
    {874, "DB", "-"},
    {437, "80", "C387"}, // Ç
    {65001, "E8A1A8", "E8A1A8"},
    {65001, "F09F9880", "F09F9880"},
    {65001, "EFBFBF", "EFBFBF"}, // a noncharacter is still text
    {65001, "C0AF", "-"},        // overlong
    {65001, "E080AF", "-"},
    {65001, "EDA080", "-"},   // a surrogate
    {65001, "F4908080", "-"}, // past U+10FFFF
    {65001, "F5", "-"},
    {65001, "E8A1", "-"}, // cut short
    {65001, "41BF", "-"}, // a lone continuation byte
};

// Bytes as the tables write them, two hexadecimal digits (capitals) a byte,
// and back.
inline std::string hexText(std::string_view bytes) {
  std::string text;
  char digits[4];
  for (const char c : bytes) {
    std::snprintf(digits, sizeof digits, "%02X",
                  static_cast<unsigned>(static_cast<unsigned char>(c)));
    text += digits;
  }
  return text;
}

inline std::string fromHex(std::string_view digits) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoul(std::string(digits.substr(i, 2)), nullptr, 16)));
  return bytes;
}

} // namespace testing_support
