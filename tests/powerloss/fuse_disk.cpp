// A disk with a volatile write cache, as a FUSE file system of two files:
//
//   image  the disk. Writes are kept in memory until the file is flushed
//          (fsync or fdatasync, which is what the loop driver sends for a
//          disk flush); reads see them. A flush moves them to IMAGE.
//   ctl    commands, one per write: "cut" cuts the power now; "cut-at K"
//          cuts it when the K-th flush from now arrives, before that flush
//          takes effect. Reading it gives "flushes N pending M cut C".
//
// After a cut no write reaches IMAGE any more (they are reported as done,
// and reads still see them, so that the file system above can be unmounted
// as if nothing happened); IMAGE holds what was flushed, and LOG the
// write requests since the last flush, in the order they arrived: for each,
// its offset and size (two 64-bit little-endian numbers) and its bytes. What
// a disk may hold after the cut is IMAGE with any subset of them applied in
// that order, each possibly torn at 4 KiB boundaries.
//
// Usage: zarnik_fuse_disk IMAGE LOG MOUNTPOINT
// Runs in the foreground, single-threaded, until SIGTERM or an unmount.
#define FUSE_USE_VERSION 31

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fuse.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::uint64_t kBlock = 4096;
constexpr char kImage[] = "/image";
constexpr char kControl[] = "/ctl";
// The control file reads as one fixed-size line, padded with spaces.
constexpr std::size_t kStatusSize = 128;

struct Write {
  std::uint64_t offset;
  std::vector<char> bytes;
};

struct Disk {
  int image = -1;
  std::string logPath;
  std::uint64_t size = 0;
  // The newest unflushed bytes of each 4 KiB block they touch.
  std::unordered_map<std::uint64_t, std::vector<char>> cache;
  std::vector<Write> pending;
  std::uint64_t flushes = 0;
  std::uint64_t cutAt = 0; // a flush count; 0: no cut planned
  bool cut = false;
};

Disk &disk() {
  static Disk instance;
  return instance;
}

bool readFully(int fd, char *to, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t got = pread(fd, to, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return false;
    if (got == 0) {
      std::memset(to, 0, size);
      return true;
    }
    to += got;
    size -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

bool writeFully(int fd, const char *from, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t put = pwrite(fd, from, size, static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR)
      continue;
    if (put <= 0)
      return false;
    from += put;
    size -= static_cast<std::size_t>(put);
    offset += static_cast<std::uint64_t>(put);
  }
  return true;
}

// The block's bytes as the disk shows them now.
std::vector<char> &cachedBlock(std::uint64_t block) {
  Disk &d = disk();
  auto found = d.cache.find(block);
  if (found != d.cache.end())
    return found->second;
  std::vector<char> bytes(kBlock);
  if (!readFully(d.image, bytes.data(), kBlock, block * kBlock))
    std::memset(bytes.data(), 0, kBlock);
  return d.cache.emplace(block, std::move(bytes)).first->second;
}

bool writeLog() {
  Disk &d = disk();
  const std::string temporary = d.logPath + ".part";
  FILE *out = std::fopen(temporary.c_str(), "wb");
  if (out == nullptr)
    return false;
  bool good = true;
  for (const Write &write : d.pending) {
    unsigned char header[16];
    const std::uint64_t fields[2] = {write.offset, write.bytes.size()};
    for (int f = 0; f < 2; ++f)
      for (int b = 0; b < 8; ++b)
        header[f * 8 + b] = static_cast<unsigned char>(fields[f] >> (8 * b));
    good = good && std::fwrite(header, 1, sizeof header, out) == sizeof header &&
           std::fwrite(write.bytes.data(), 1, write.bytes.size(), out) == write.bytes.size();
  }
  good = std::fclose(out) == 0 && good;
  return good && std::rename(temporary.c_str(), d.logPath.c_str()) == 0;
}

void cutPower() {
  Disk &d = disk();
  if (d.cut)
    return;
  if (!writeLog())
    std::fprintf(stderr, "zarnik_fuse_disk: can't write %s: %s\n", d.logPath.c_str(),
                 std::strerror(errno));
  d.cut = true;
}

std::string status() {
  const Disk &d = disk();
  std::string text = "flushes " + std::to_string(d.flushes) + " pending " +
                     std::to_string(d.pending.size()) + " cut " + (d.cut ? "1" : "0");
  text.resize(kStatusSize - 1, ' ');
  return text + "\n";
}

int diskGetattr(const char *path, struct stat *st, fuse_file_info *) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
  } else if (std::strcmp(path, kImage) == 0) {
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(disk().size);
  } else if (std::strcmp(path, kControl) == 0) {
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = kStatusSize;
  } else {
    return -ENOENT;
  }
  return 0;
}

int diskReaddir(const char *path, void *buffer, fuse_fill_dir_t fill, off_t, fuse_file_info *,
                fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0)
    return -ENOENT;
  for (const char *name : {".", "..", kImage + 1, kControl + 1})
    fill(buffer, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int diskOpen(const char *path, fuse_file_info *fi) {
  if (std::strcmp(path, kImage) != 0 && std::strcmp(path, kControl) != 0)
    return -ENOENT;
  // Every read and write comes here; the kernel keeps no copy.
  fi->direct_io = 1;
  return 0;
}

int diskTruncate(const char *path, off_t size, fuse_file_info *) {
  if (std::strcmp(path, kControl) == 0)
    return 0;
  return static_cast<std::uint64_t>(size) == disk().size ? 0 : -EPERM;
}

int diskRead(const char *path, char *to, std::size_t size, off_t offset, fuse_file_info *) {
  Disk &d = disk();
  if (std::strcmp(path, kControl) == 0) {
    const std::string text = status();
    if (static_cast<std::size_t>(offset) >= text.size())
      return 0;
    const std::size_t n = std::min(size, text.size() - static_cast<std::size_t>(offset));
    std::memcpy(to, text.data() + offset, n);
    return static_cast<int>(n);
  }
  std::uint64_t at = static_cast<std::uint64_t>(offset);
  if (at >= d.size)
    return 0;
  size = static_cast<std::size_t>(std::min<std::uint64_t>(size, d.size - at));
  std::size_t done = 0;
  while (done < size) {
    const std::uint64_t block = at / kBlock;
    const std::size_t within = static_cast<std::size_t>(at % kBlock);
    const std::size_t n = std::min<std::size_t>(size - done, kBlock - within);
    const auto found = d.cache.find(block);
    if (found != d.cache.end())
      std::memcpy(to + done, found->second.data() + within, n);
    else if (!readFully(d.image, to + done, n, at))
      return -EIO;
    done += n;
    at += n;
  }
  return static_cast<int>(size);
}

int diskWrite(const char *path, const char *from, std::size_t size, off_t offset,
              fuse_file_info *) {
  Disk &d = disk();
  if (std::strcmp(path, kControl) == 0) {
    const std::string command(from, size);
    if (command.starts_with("cut-at ")) {
      const unsigned long long k = std::strtoull(command.c_str() + 7, nullptr, 10);
      if (k == 0)
        return -EINVAL;
      d.cutAt = d.flushes + k;
    } else if (command.starts_with("cut")) {
      cutPower();
    } else {
      return -EINVAL;
    }
    return static_cast<int>(size);
  }
  const std::uint64_t start = static_cast<std::uint64_t>(offset);
  if (start + size > d.size)
    return -ENOSPC;
  // After the cut the file system above still reads what it wrote, so
  // that it can unmount, but none of it reaches the image.
  if (!d.cut)
    d.pending.push_back({start, std::vector<char>(from, from + size)});
  std::uint64_t at = start;
  std::size_t done = 0;
  while (done < size) {
    const std::size_t within = static_cast<std::size_t>(at % kBlock);
    const std::size_t n = std::min<std::size_t>(size - done, kBlock - within);
    std::memcpy(cachedBlock(at / kBlock).data() + within, from + done, n);
    done += n;
    at += n;
  }
  return static_cast<int>(size);
}

int diskFsync(const char *path, int, fuse_file_info *) {
  Disk &d = disk();
  if (std::strcmp(path, kImage) != 0 || d.cut)
    return 0;
  ++d.flushes;
  if (d.cutAt != 0 && d.flushes >= d.cutAt) {
    cutPower();
    return 0;
  }
  for (const auto &[block, bytes] : d.cache) {
    const std::uint64_t n = std::min<std::uint64_t>(kBlock, d.size - block * kBlock);
    if (!writeFully(d.image, bytes.data(), static_cast<std::size_t>(n), block * kBlock))
      return -EIO;
  }
  d.cache.clear();
  d.pending.clear();
  return 0;
}

void *diskInit(fuse_conn_info *conn, fuse_config *config) {
  conn->max_write = 1 << 20;
  config->direct_io = 1;
  config->attr_timeout = 0;
  config->entry_timeout = 0;
  return nullptr;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "Usage: zarnik_fuse_disk IMAGE LOG MOUNTPOINT\n");
    return 2;
  }
  // Goes away with the test that started it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  Disk &d = disk();
  d.logPath = argv[2];
  d.image = open(argv[1], O_RDWR | O_CLOEXEC);
  struct stat st {};
  if (d.image == -1 || fstat(d.image, &st) != 0) {
    std::fprintf(stderr, "zarnik_fuse_disk: can't open %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  d.size = static_cast<std::uint64_t>(st.st_size);

  fuse_operations ops{};
  ops.getattr = diskGetattr;
  ops.readdir = diskReaddir;
  ops.open = diskOpen;
  ops.truncate = diskTruncate;
  ops.read = diskRead;
  ops.write = diskWrite;
  ops.fsync = diskFsync;
  ops.init = diskInit;
  std::string program = argv[0];
  std::string mountpoint = argv[3];
  std::string foreground = "-f";
  std::string single = "-s";
  std::vector<char *> args = {program.data(), foreground.data(), single.data(), mountpoint.data()};
  return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
