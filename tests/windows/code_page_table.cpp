// Prints how this Windows reads every single byte and every two-byte
// sequence past ASCII in code pages (all that the tool reads names in, or
// those given), in the form of tests/support/code_page_table.h: the table
// the Linux build's readings are compared with.
//
//   code_page_table.exe [CODEPAGE]...
//   code_page_table.exe --known
//
// The readings are the system's own (MultiByteToWideChar with
// MB_ERR_INVALID_CHARS, then UTF-8); where platform::decodeText reads a
// sequence otherwise, the program says so on standard error and ends with 1.
// With --known it checks both readings against kKnownReadings instead.
#include "tests/support/code_page_table.h"
#include "platform/platform.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool systemReading(std::uint32_t codePage, std::string_view bytes, std::string &out) {
  if (bytes.empty()) // which MultiByteToWideChar refuses as no input at all
    return true;
  wchar_t wide[8];
  const int units = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data(),
                                        static_cast<int>(bytes.size()), wide, 8);
  if (units <= 0)
    return false;
  char text[32];
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, wide, units, text, sizeof text, nullptr, nullptr);
  if (length <= 0)
    return false;
  out.append(text, static_cast<std::size_t>(length));
  return true;
}

bool layerReading(std::uint32_t codePage, std::string_view bytes, std::string &out) {
  return platform::decodeText(codePage, bytes, out);
}

int checkKnownReadings() {
  int status = 0;
  for (const auto &known : testing_support::kKnownReadings) {
    const std::string bytes = testing_support::fromHex(known.bytes);
    for (const bool system : {true, false}) {
      std::string reading;
      const bool text = system ? systemReading(known.codePage, bytes, reading)
                               : layerReading(known.codePage, bytes, reading);
      const std::string shown = text ? testing_support::hexText(reading) : "-";
      if (shown != known.reading) {
        std::printf("%u %s: %s reads %s, not %s\n", known.codePage, known.bytes,
                    system ? "Windows" : "the platform layer", shown.c_str(), known.reading);
        status = 1;
      }
    }
  }
  return status;
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--known")
    return checkKnownReadings();
  std::vector<std::uint32_t> codePages;
  for (int i = 1; i < argc; ++i)
    codePages.push_back(static_cast<std::uint32_t>(std::strtoul(argv[i], nullptr, 10)));
  if (codePages.empty())
    codePages.assign(std::begin(testing_support::kListedCodePages),
                     std::end(testing_support::kListedCodePages));
  int status = 0;
  for (const std::uint32_t codePage : codePages) {
    if (!platform::codePageKnown(codePage)) {
      std::fprintf(stderr, "code page %u: not known to the platform layer\n", codePage);
      status = 1;
    }
    for (int lead = -1; lead < 256; lead = lead < 0 ? 0x80 : lead + 1) {
      const std::string line = testing_support::codePageTableLine(
          codePage, lead,
          [&](std::string_view b, std::string &o) { return systemReading(codePage, b, o); });
      const std::string own = testing_support::codePageTableLine(
          codePage, lead,
          [&](std::string_view b, std::string &o) { return layerReading(codePage, b, o); });
      if (own != line) {
        std::fprintf(stderr, "platform layer reads otherwise: %s\n", own.c_str());
        status = 1;
      }
      std::printf("%s\n", line.c_str());
    }
  }
  return status;
}
