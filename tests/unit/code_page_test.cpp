// Names read in the archive's code page: the readings both builds must give,
// and, where the Windows build's table program is given (under Wine), the
// whole table of every listed code page compared with this build's.
#include "platform/platform.h"
#include "tests/support/code_page_table.h"
#include "tests/support/run_tool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

bool layerReading(std::uint32_t codePage, std::string_view bytes, std::string &out) {
  return platform::decodeText(codePage, bytes, out);
}

TEST(CodePages, KnownReadings) {
  for (const auto &known : testing_support::kKnownReadings) {
    SCOPED_TRACE(std::to_string(known.codePage) + " " + known.bytes);
    // What was in out before stays, whether the bytes are text or not.
    std::string out = "before/";
    const bool text =
        platform::decodeText(known.codePage, testing_support::fromHex(known.bytes), out);
    ASSERT_EQ(out.substr(0, 7), "before/");
    EXPECT_EQ(text ? testing_support::hexText(out.substr(7)) : "-", known.reading);
    if (!text) {
      EXPECT_EQ(out, "before/");
    }
  }
}

TEST(CodePages, OnlyTheListedOnesAreKnown) {
  for (const std::uint32_t codePage : testing_support::kListedCodePages)
    EXPECT_TRUE(platform::codePageKnown(codePage)) << codePage;
  for (const std::uint32_t codePage :
       {0u, 1u, 437000u, 12345u, 1200u, 1201u, 1259u, 20127u, 65000u, 65002u, 54936u, 51932u})
    EXPECT_FALSE(platform::codePageKnown(codePage)) << codePage;
}

// A name longer than any buffer a build keeps for one reads whole.
TEST(CodePages, LongNamesReadWhole) {
  std::string bytes;
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    bytes += "\x95\x5C"
             "a";
    expected += "\xE8\xA1\xA8"
                "a";
  }
  std::string out;
  ASSERT_TRUE(platform::decodeText(932, bytes, out));
  EXPECT_EQ(out, expected);
  bytes += "\x81";
  out.clear();
  EXPECT_FALSE(platform::decodeText(932, bytes, out));
  EXPECT_TRUE(out.empty());
}

// Threads that read the first names of a run at once (expand on several
// processors) read what one thread reads, while the readings are being made.
TEST(CodePages, ThreadsReadAlike) {
  std::string bytes;
  for (int lead = 0x81; lead <= 0xFE; ++lead)
    for (int trail = 0x40; trail <= 0xFE; trail += 7)
      bytes += {static_cast<char>(lead), static_cast<char>(trail), ' '};
  constexpr std::uint32_t kCodePages[] = {932, 936, 949, 950};
  std::vector<std::string> readings(8 * std::size(kCodePages));
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < readings.size(); ++t)
    threads.emplace_back([&, t] {
      std::string out;
      const std::uint32_t codePage = kCodePages[t % std::size(kCodePages)];
      // Each pair alone: a pair that is no text spoils no other.
      for (std::size_t i = 0; i < bytes.size(); i += 3)
        if (!platform::decodeText(codePage, bytes.substr(i, 3), out))
          out += '-';
      readings[t] = out;
    });
  for (std::thread &thread : threads)
    thread.join();
  for (std::size_t t = 0; t < readings.size(); ++t) {
    std::string alone;
    const std::uint32_t codePage = kCodePages[t % std::size(kCodePages)];
    for (std::size_t i = 0; i < bytes.size(); i += 3)
      if (!platform::decodeText(codePage, bytes.substr(i, 3), alone))
        alone += '-';
    EXPECT_EQ(readings[t], alone) << codePage;
    // Most of the pairs are characters: the threads read, not just refuse.
    EXPECT_LT(std::count(alone.begin(), alone.end(), '-'), bytes.size() / 3 / 2) << codePage;
  }
}

// Where two lines of the table part: the line's start and the field.
std::string firstDifference(const std::string &windows, const std::string &own) {
  std::istringstream a(windows), b(own);
  std::string codePage, lead, x, y;
  a >> codePage >> lead;
  b >> x >> y;
  for (int second = 0; a >> x && b >> y; ++second)
    if (x != y) {
      char where[64];
      std::snprintf(where, sizeof where, "code page %s, %s then %02X: ", codePage.c_str(),
                    lead.c_str(), static_cast<unsigned>(second));
      return where + ("Windows " + x + ", this build " + y);
    }
  return "lines of other lengths: " + windows.substr(0, 20);
}

// The Windows build's table program, run under Wine: set by the build where
// zarnik.exe is given (ZARNIK_CODE_PAGE_TABLE, ZARNIK_WINE).
std::vector<std::string> windowsTableCommand(const char *argument) {
  const char *program = std::getenv("ZARNIK_CODE_PAGE_TABLE");
  const char *launcher = std::getenv("ZARNIK_WINE");
  if (program == nullptr || *program == '\0')
    return {};
  std::vector<std::string> words;
  if (launcher != nullptr && *launcher != '\0')
    words.push_back(launcher);
  words.push_back(program);
  if (argument != nullptr)
    words.push_back(argument);
  return words;
}

// Every single byte and every pair past ASCII of every listed code page reads
// in this build as Windows (Wine's tables) reads it.
TEST(CodePageTable, ReadsAsWindowsReads) {
  const std::vector<std::string> command = windowsTableCommand(nullptr);
  if (command.empty())
    GTEST_SKIP() << "no Windows build's code_page_table.exe given";
  const testing_support::RunResult windows = testing_support::runCommand(command);
  ASSERT_EQ(windows.exitStatus, 0) << "Windows' own platform layer reads otherwise";
  std::istringstream lines(windows.output);
  std::string line;
  std::size_t compared = 0;
  std::size_t differing = 0;
  for (const std::uint32_t codePage : testing_support::kListedCodePages)
    for (int lead = -1; lead < 256; lead = lead < 0 ? 0x80 : lead + 1) {
      ASSERT_TRUE(std::getline(lines, line)) << "the table ends before " << codePage;
      const std::string own = testing_support::codePageTableLine(
          codePage, lead,
          [&](std::string_view b, std::string &o) { return layerReading(codePage, b, o); });
      if (!line.empty() && line.back() == '\r') // written in text mode
        line.pop_back();
      ++compared;
      if (own != line && ++differing <= 10)
        ADD_FAILURE() << firstDifference(line, own);
    }
  EXPECT_EQ(differing, 0u) << "of " << compared << " lines";
  EXPECT_FALSE(std::getline(lines, line)) << "more lines than code pages: " << line;
}

// The known readings are Windows' too, and the Windows build's.
TEST(CodePageTable, KnownReadingsAreWindows) {
  const std::vector<std::string> command = windowsTableCommand("--known");
  if (command.empty())
    GTEST_SKIP() << "no Windows build's code_page_table.exe given";
  const testing_support::RunResult windows = testing_support::runCommand(command);
  EXPECT_EQ(windows.exitStatus, 0) << windows.output;
}

} // namespace
