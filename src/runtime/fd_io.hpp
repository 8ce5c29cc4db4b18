// The loops every reader and writer of a file descriptor needs: calls
// interrupted by a signal are repeated, short reads and writes continued.
// Each returns 0 or the errno of the call that failed, so the caller words
// the failure its own way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tessaro {

// All of `bytes`.
[[nodiscard]] int write_all(int fd, std::string_view bytes);

// fsync.
[[nodiscard]] int sync_fd(int fd);

// Asks the kernel to start writing the file's dirty pages now, without
// waiting and without making anything durable: a later sync_fd then finds
// them on their way. A file system that cannot do it is left alone.
void start_writeback(int fd);

// fsync of the folder itself, which makes a rename inside it durable. A
// file system that cannot sync folders (EINVAL) counts as done.
[[nodiscard]] int sync_folder(const std::filesystem::path& folder);

// Appends to `out` until the end of the file or until `out` has grown by
// `most` bytes, whichever comes first.
[[nodiscard]] int read_up_to(int fd, std::uint64_t most, std::string& out);

}  // namespace tessaro
