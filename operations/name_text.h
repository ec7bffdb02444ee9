// The archive's names as text. Without a code page (the plain options) a
// name is its bytes, which the system takes as they stand: the ANSI code
// page on Windows, bytes on Linux. With one (/E:932) each name is read in
// that code page into the system's text (UTF-8; the platform layer hands it
// to Windows' wide calls), so that only what is a separator in the code page
// separates levels and the files carry names every program shows. The modes
// read every name through here and never convert one themselves.
#pragma once

#include "archive/layout.h"
#include "operations/entry_paths.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// The code page the names are read in, set up by the front end before a
// mode runs; kNoCodePage where none was given.
inline constexpr std::uint32_t kNoCodePage = 0;
void setNameCodePage(std::uint32_t codePage);
std::uint32_t nameCodePage();

// Room for a name of the 104-byte field read in any code page: a byte may
// take up to three bytes of UTF-8.
inline constexpr std::size_t kNameTextSize = 3 * archive::kNameSize + 1;
struct NameText {
  char text[kNameTextSize];
};

enum class NameRead {
  Text,    // the name as the system's text
  NotText, // the bytes are no text in the code page: a lead byte without a
           // valid second byte, a byte the code page has no character for
};

// True if every byte of text is below 0x80: text in every code page the
// tool reads, the same in each.
bool isAsciiText(std::string_view text);

// Reads an archive name (its bytes up to the NUL) into text, held in
// storage where a code page is in force. For a name that is no text, text
// is a stand-in for matching NAMEs against: its bytes below 0x80 as they
// are, each other byte as 0xFF, which no UTF-8 text holds and a match
// takes for one character.
NameRead readName(std::string_view bytes, NameText &storage, std::string_view &text);

// The bytes of a name that is no text, as messages show them: root, then the
// name with this system's separators, every byte of 0x80 and above and every
// control byte as \xHH.
const char *shownNotText(const char *root, std::string_view bytes,
                         std::span<char, kShownTextLength> out);

// Set when a mode met a name that is no text in the code page (in
// reportUnusableEntry): expand, group and update then end with -1.
void noteNameNotText();
bool everyNameWasText();

// For a list run without a code page: where the names read as text in a
// code page that the system's own reading is not (a Japanese archive on
// Linux or on a Western Windows), or some name is no text in the system's
// reading, one line on standard error names the code pages they read in and
// the option to give. Among 932, 936, 949, 950 and 65001, those in which
// every name is text and some name holds a character of more than one
// byte; where none is, and some name is no text in the system's reading,
// up to three single-byte code pages in which every name is text. names are
// the archive's names that hold a byte of 0x80 or above (no other name
// tells code pages apart).
void printCodePageHint(std::span<const std::string_view> names);
