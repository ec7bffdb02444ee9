// The chunked copy behind both modes.
#include "operations/operations.h"

#include <memory>
#include <new>

bool copyBytes(const platform::File &src, std::uint64_t srcOffset, const platform::File &dst,
               std::uint64_t dstOffset, std::uint64_t count) {
  if (count == 0)
    return true;
  const std::int64_t moved = platform::kernelCopy(src, srcOffset, dst, dstOffset, count);
  if (moved != -2)
    return moved >= 0 && static_cast<std::uint64_t>(moved) == count;

  // The kernel can't copy between these files: move the bytes through one
  // buffer, a piece at a time.
  const std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kCopyChunkSize]);
  if (!buffer)
    return false;
  while (count > 0) {
    const std::size_t piece = count < kCopyChunkSize ? static_cast<std::size_t>(count) : kCopyChunkSize;
    std::size_t filled = 0;
    while (filled < piece) {
      const std::int64_t got = platform::readAt(
          src, srcOffset + filled, std::span<std::uint8_t>(buffer.get() + filled, piece - filled));
      if (got <= 0)
        return false; // read error, or the source ended early
      filled += static_cast<std::size_t>(got);
    }
    if (!platform::writeAllAt(dst, dstOffset, std::span<const std::uint8_t>(buffer.get(), piece)))
      return false;
    srcOffset += piece;
    dstOffset += piece;
    count -= piece;
  }
  return true;
}
