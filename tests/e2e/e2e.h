#pragma once

#include "tests/inject/fault_plan.h"
#include "tests/support/archive_builder.h"
#include "tests/support/run_tool.h"

#include <string>

extern std::string SamplePath;

using testing_support::buildArchive;
using testing_support::listTree;
using testing_support::readBytes;
using testing_support::readFile;
using testing_support::runTool;
using testing_support::ScratchDir;
using testing_support::shownPath;
using testing_support::TestEntry;
using testing_support::writeFile;

// The reason the tool gives behind a message for a failed call, in the words
// of the system it runs on: glibc's for the Linux tool, Wine's for zarnik.exe.
inline std::string systemReason(const std::string &linux, const std::string &windows) {
  return testing_support::toolCommand().windowsPaths ? windows : linux;
}

// The reasons of the faults the tests cause most.
inline std::string fileTooLarge() {
  // A write past RLIMIT_FSIZE fails with EFBIG, which Wine passes on as
  // ERROR_GEN_FAILURE.
  return systemReason("File too large", "General failure");
}
inline std::string pathTooLong() {
  return systemReason("File name too long", "File name is too long");
}

// Restore mode's last line, counting entries.
inline std::string totals(unsigned restored, unsigned present, unsigned failed = 0) {
  std::string line =
      std::to_string(restored) + " restored, " + std::to_string(present) + " present";
  if (failed > 0)
    line += ", " + std::to_string(failed) + " failed";
  return line + "\n";
}

inline constexpr char kUsage[] = "Usage: zarnik.exe [option] vbq_file extract_path\n"
                                 "Option:\n"
                                 "/e - expand files\n"
                                 "/p - group files\n";
