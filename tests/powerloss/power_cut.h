// Power cuts for the end-to-end tests: a real file system (ext4, XFS) on a
// loop device over the image that zarnik_fuse_disk serves, the tool run on
// it, the power cut at a chosen moment, and the file system as a disk may
// leave it afterwards, repaired and mounted again for the checks.
//
// Each test process does its mounting in a mount namespace of its own, so
// that a test that dies leaves no mount behind: the namespace goes with its
// last process, the disk's server with the test (it asks for SIGKILL when
// its parent ends), and the loop devices are mounted with autoclear, so they
// are detached as soon as their file system is unmounted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace powerloss {

namespace fs = std::filesystem;

// The path of zarnik_fuse_disk; empty where it was not built.
std::string &diskServerPath();

struct FileSystemKind {
  std::string name;        // "ext4", "xfs": also the mount's type
  std::string mkfs;        // the program that makes one, with its default options
  std::uint64_t imageSize; // the smallest size mkfs accepts, or more
};

// Why power cuts can't be made here ("" if they can): root, /dev/fuse, loop
// devices, the server and the file system's programs are needed.
std::string unavailableReason(const FileSystemKind &kind);

// Skips the test with the reason, or fails it where ZARNIK_REQUIRE_POWERLOSS=1.
#define REQUIRE_POWER_CUTS(kind)                                                                   \
  if (const std::string reason = powerloss::unavailableReason(kind); !reason.empty()) {            \
    if (powerloss::powerCutsRequired())                                                            \
      FAIL() << "power cut tests required but impossible here: " << reason;                        \
    GTEST_SKIP() << reason;                                                                        \
  }
bool powerCutsRequired();

// Moves this process into a mount namespace of its own (once), where no
// mount propagates to the rest of the system.
void usePrivateMounts();

// Runs a program (found on PATH) and waits; its standard output and error
// together in `output`. exitStatus -1 where it was killed.
struct CommandResult {
  int exitStatus = -1;
  std::string output;
};
CommandResult run(const std::vector<std::string> &words);

// A file system image on a loop device, mounted at `point` until the object
// goes away (or unmount is called).
class Mount {
public:
  Mount(const FileSystemKind &kind, const fs::path &image, const fs::path &point);
  ~Mount();
  Mount(const Mount &) = delete;
  Mount &operator=(const Mount &) = delete;
  void unmount();
  const fs::path &point() const { return point_; }

private:
  fs::path point_;
  bool mounted_ = false;
};

// A fresh image of `kind` in `image`, made with mkfs's default options.
void makeFileSystem(const FileSystemKind &kind, const fs::path &image);

// Copies a file, leaving its holes as holes.
void copySparse(const fs::path &from, const fs::path &to);

// The server of one image: `image` holds what was flushed, and the writes
// since the last flush are in `log` once the power is cut.
class Disk {
public:
  Disk(const fs::path &image, const fs::path &log, const fs::path &mountpoint);
  ~Disk();
  Disk(const Disk &) = delete;
  Disk &operator=(const Disk &) = delete;
  // The file to put a loop device over.
  fs::path device() const { return mountpoint_ / "image"; }
  void cutNow();
  // Cuts the power when the k-th flush from now arrives (k >= 1).
  void cutAtFlush(std::uint64_t k);
  struct Status {
    std::uint64_t flushes = 0;
    std::uint64_t pending = 0;
    bool cut = false;
  };
  Status status() const;
  // Ends the server; once it returned, `image` and `log` are final.
  void stop();

private:
  void command(const std::string &text) const;
  fs::path mountpoint_;
  int pid_ = -1;
};

// A write request that had not been flushed when the power went.
struct PendingWrite {
  std::uint64_t offset;
  std::string bytes;
};
std::vector<PendingWrite> readLog(const fs::path &log);

// Which unflushed writes reach the disk.
enum class SubsetKind { None, All, Prefix, Random, Torn };
struct Subset {
  SubsetKind kind;
  unsigned seed = 0;
};
std::string subsetName(const Subset &subset);

// Applies the writes that `subset` lets through to image, in the order they
// were issued; each 4 KiB sector of a torn write is written whole or not at
// all. Returns what was applied, as a short description for messages.
std::string applyWrites(const fs::path &image, const std::vector<PendingWrite> &writes,
                        const Subset &subset);

// Repairs the image as a user would after the cut (e2fsck -fy; for XFS a
// mount that replays the log, then xfs_repair). "" if the file system is
// usable afterwards, else what went wrong. `fixed` is set where e2fsck
// changed the image (replaying the journal counts).
std::string repair(const FileSystemKind &kind, const fs::path &image, const fs::path &scratch,
                   bool &fixed);

// A program started with its output going to a file, which can be polled
// while it runs.
struct Started {
  int pid = -1;
  fs::path output;
};
// `environment`: variables added to its environment, as NAME=value.
Started start(const std::vector<std::string> &words, const fs::path &output,
              const std::vector<std::string> &environment = {});
// The exit status if it has ended (-1 for a signal), nothing if it runs.
std::optional<int> poll(Started &started);
// Kills it (SIGKILL) if it still runs, and waits. The exit status, -1 for a signal.
int killAndWait(Started &started);

} // namespace powerloss
