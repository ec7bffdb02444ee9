/*
 * Turns a FaultPlan into the NAME=value strings the preloaded shim parses at startup, and reads
 * back the log it writes. Both are text formats shared with fault_shim.cpp, so keys, separators
 * and field order must change on both sides together.
 */
#include "tests/inject/fault_plan.h"

#include "tests/support/run_tool.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace testing_support {

std::string &faultShimPath() {
  static std::string path;
  return path;
}

bool faultShimUsable() { return !faultShimPath().empty() && !toolCommand().windowsPaths; }

std::vector<std::string> faultEnvironment(const FaultPlan &plan) {
  std::vector<std::string> environment = {"LD_PRELOAD=" + faultShimPath()};
  // A tool built with AddressSanitizer wants its runtime loaded first; the
  // shim has to come before it to see the tool's calls.
  std::string asan = "verify_asan_link_order=0";
  if (const char *existing = std::getenv("ASAN_OPTIONS"); existing != nullptr && *existing)
    asan = std::string(existing) + ":" + asan;
  environment.push_back("ASAN_OPTIONS=" + asan);
  std::string rules;
  // Order matters: when several rules are due on one call, the shim acts on the first.
  for (const FaultRule &rule : plan.rules) {
    if (!rules.empty())
      rules += ';';
    // A fail rule with at 2 and arg 28 becomes "do=fail,at=2,times=1,arg=28". Nothing is escaped,
    // so no value may contain ',' or ';'.
    rules += "do=" + rule.action + ",at=" + std::to_string(rule.at) +
             ",times=" + std::to_string(rule.times) + ",arg=" + std::to_string(rule.arg);
    // Left out when empty, because the shim reads "calls=" as a mask of no calls, not as every
    // call.
    if (!rule.calls.empty())
      rules += ",calls=" + rule.calls;
    if (rule.extending)
      rules += ",extending=1";
    if (rule.size != 0)
      rules += ",size=" + std::to_string(rule.size);
    if (!rule.path.empty())
      rules += ",path=" + rule.path;
  }
  if (!rules.empty())
    environment.push_back("ZARNIK_SHIM_RULES=" + rules);
  std::string disabled;
  for (const std::string &feature : plan.disable)
    disabled += (disabled.empty() ? "" : ",") + feature;
  if (!disabled.empty())
    environment.push_back("ZARNIK_SHIM_DISABLE=" + disabled);
  if (plan.log)
    environment.push_back("ZARNIK_SHIM_LOG=" + plan.log->string());
  if (plan.pauseFolder)
    environment.push_back("ZARNIK_SHIM_PAUSE=" + plan.pauseFolder->string());
  return environment;
}

// A log that can't be opened gives an empty list.
std::vector<ShimCall> readShimLog(const std::filesystem::path &log) {
  std::vector<ShimCall> calls;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    ShimCall call;
    int extends = 0;
    fields >> call.sequence >> call.name >> call.fd >> call.size >> call.offset >> extends;
    // Takes the rest of the line, so a path with spaces stays whole.
    std::getline(fields >> std::ws, call.path);
    call.extends = extends != 0;
    calls.push_back(call);
  }
  return calls;
}

} // namespace testing_support
