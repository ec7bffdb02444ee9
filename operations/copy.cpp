// The chunked copy between two open files, inside the kernel where it can
// be, for every mode that moves bytes from file to file. Knows nothing of
// archives.
#include "operations/copy.h"

#include <cstdio>
#include <memory>
#include <new>

namespace {

bool ownFailure(platform::SystemError &why, const char *reason) {
  std::snprintf(why.text, sizeof why.text, "%s", reason);
  return false;
}

} // namespace

bool copyBytes(const platform::File &src, std::uint64_t srcOffset, const platform::File &dst,
               std::uint64_t dstOffset, std::uint64_t count, platform::SystemError &why) {
  if (count == 0)
    return true;
  const std::int64_t moved = platform::kernelCopy(src, srcOffset, dst, dstOffset, count);
  if (moved == -1) {
    why = platform::lastSystemError();
    return false;
  }
  if (moved != -2)
    return static_cast<std::uint64_t>(moved) == count || ownFailure(why, kFileShrank);

  // The kernel can't copy between these files: move the bytes through one
  // buffer, a piece at a time.
  const std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kCopyChunkSize]);
  if (!buffer)
    return ownFailure(why, "Not enough memory");
  while (count > 0) {
    const std::size_t piece =
        count < kCopyChunkSize ? static_cast<std::size_t>(count) : kCopyChunkSize;
    std::size_t filled = 0;
    while (filled < piece) {
      const std::int64_t got = platform::readAt(
          src, srcOffset + filled, std::span<std::uint8_t>(buffer.get() + filled, piece - filled));
      if (got < 0) {
        why = platform::lastSystemError();
        return false;
      }
      if (got == 0)
        return ownFailure(why, kFileShrank);
      filled += static_cast<std::size_t>(got);
    }
    if (!platform::writeAllAt(dst, dstOffset, std::span<const std::uint8_t>(buffer.get(), piece))) {
      why = platform::lastSystemError();
      return false;
    }
    srcOffset += piece;
    dstOffset += piece;
    count -= piece;
  }
  return true;
}
