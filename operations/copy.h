// The chunked copy between two open files, and the words of a read that
// came up short.
#pragma once

#include "platform/platform.h"

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kCopyChunkSize = 65'536;

// Messages about a failed system call end in ": " and the reason. Where the
// call did not fail but a file read came up short, these say why instead.
inline constexpr char kFileShrank[] = "The file got shorter while it was read";
inline constexpr char kArchiveShrank[] = "The archive got shorter while it was read";

// Copies count bytes from src at srcOffset to dst at dstOffset, inside the
// kernel where possible and otherwise through one kCopyChunkSize buffer.
// False if src ended early or a read or write failed; why then says which.
bool copyBytes(const platform::File &src, std::uint64_t srcOffset, const platform::File &dst,
               std::uint64_t dstOffset, std::uint64_t count, platform::SystemError &why);
