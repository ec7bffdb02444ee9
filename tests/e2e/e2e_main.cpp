// End-to-end tests of the real binary. Options, besides GoogleTest's:
//   --tool=PATH       the binary to run
//   --launcher=PROG   a program to start it with (may be given more than once)
//   --windows-paths   the binary is a Windows program: expect drive paths
//   --sample=PATH     the sample archive the repository ships
//   --fault-shim=PATH the library that injects faults into the tool's calls
//   --fuse-disk=PATH  the disk server of the power cut tests
#include "tests/e2e/e2e.h"
#include "tests/powerloss/power_cut.h"

#include <cstring>
#include <gtest/gtest.h>

std::string SamplePath;

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  auto &command = testing_support::toolCommand();
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg.starts_with("--tool="))
      command.tool = arg.substr(7);
    else if (arg.starts_with("--launcher="))
      command.launcher.emplace_back(arg.substr(11));
    else if (arg == "--windows-paths")
      command.windowsPaths = true;
    else if (arg.starts_with("--sample="))
      SamplePath = arg.substr(9);
    else if (arg.starts_with("--fault-shim="))
      testing_support::faultShimPath() = arg.substr(13);
    else if (arg.starts_with("--fuse-disk="))
      powerloss::diskServerPath() = arg.substr(12);
  }
  if (command.tool.empty() && !testing::GTEST_FLAG(list_tests)) {
    std::fprintf(stderr, "--tool=PATH is required\n");
    return 2;
  }
  return RUN_ALL_TESTS();
}
