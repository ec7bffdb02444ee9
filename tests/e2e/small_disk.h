// A small real disk for tests where a disk fills up.
#pragma once

#include "tests/support/run_tool.h"

#include <filesystem>
#include <string>
#include <unistd.h>

// A tmpfs of a few MiB, mounted for as long as the object lives: a disk that
// really fills up. Mounting one takes root.
struct SmallDisk {
  using Path = std::filesystem::path;
  Path point;
  bool mounted = false;
  std::string problem;

  // options: what mount's -o takes, "size=2m" or "size=3g,nr_inodes=300".
  SmallDisk(const Path &folder, const std::string &options, const std::string &name = "disk")
      : point(folder / name) {
    if (geteuid() != 0) {
      problem = "mounting a tmpfs takes root";
      return;
    }
    std::filesystem::create_directories(point);
    const auto mount = testing_support::runCommand(
        {"mount", "-t", "tmpfs", "-o", options, "tmpfs", point.string()});
    if (mount.exitStatus != 0) {
      problem = "this machine does not let root mount a tmpfs: " + mount.output;
      return;
    }
    mounted = true;
  }
  ~SmallDisk() {
    if (mounted)
      testing_support::runCommand({"umount", point.string()});
  }
};
