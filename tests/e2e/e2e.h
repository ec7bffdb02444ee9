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

inline constexpr char kUsage[] = "Usage: zarnik.exe [option] vbq_file extract_path\n"
                                 "Option:\n"
                                 "/e - expand files\n"
                                 "/p - group files\n";
