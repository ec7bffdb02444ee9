// Plans for the fault shim (fault_shim.cpp), given to the tool through its
// environment, and the shim's record of the calls the tool made.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// One rule of the shim; see fault_shim.cpp for what each action does.
struct FaultRule {
  std::string action; // kill, kill-after, tear, fail, eintr, short, pause, fill
  std::string calls;  // call names separated by '|'; empty: every call
  unsigned long at = 1;
  unsigned long times = 1; // 0: every watched call from `at` on
  long arg = 0;
  bool extending = false;
  unsigned long size = 0; // watch only calls of this many bytes (0: any)
  std::string path;       // watch only calls on this path (empty: any)
};

struct FaultPlan {
  std::vector<FaultRule> rules;
  std::vector<std::string> disable; // copy_file_range, tmpfile, flock
  std::optional<std::filesystem::path> log;
  std::optional<std::filesystem::path> pauseFolder;
};

// The shim library, set from the test binary's command line; empty if the
// tests were started without it.
std::string &faultShimPath();

// True if the shim can be put into the tool: a Linux build of the tool and a
// shim to preload.
bool faultShimUsable();

// The environment that preloads the shim with `plan`.
std::vector<std::string> faultEnvironment(const FaultPlan &plan);

struct ShimCall {
  unsigned long sequence = 0;
  std::string name;
  int fd = -1;
  std::uint64_t size = 0;
  std::int64_t offset = 0;
  bool extends = false;
  std::string path; // "-" for calls on descriptors
};

std::vector<ShimCall> readShimLog(const std::filesystem::path &log);

} // namespace testing_support
