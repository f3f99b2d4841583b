// Binary content sniffing: a file is binary when a NUL byte occurs within its first 10 MiB. Nothing else
// counts (high bytes, control characters and invalid UTF-8 do not).
//
// `sniff_binary` reads at most 10485760 bytes in reads of 16384 into the caller's buffer and stops at the
// first block holding a NUL. Files that cannot be opened as regular files (missing, a directory, a pipe or
// device: never opened for reading, so nothing blocks) or fail to read count as not binary and are logged
// ("Failed to open indexed file", "Failed to read file chunk", target quarn_search::types). Interrupted
// reads are retried.
//
// `mark_binary_files` sniffs a run of consecutive index entries and sets the binary bit (atomic OR; never
// cleared) of those found binary. It polls the cancel flag before files 0, 256, 512, ... of the run, skips
// entries outside 1..10485760 recorded bytes, entries in the skip set and entries already binary without
// any file-system call, and opens paths beneath the base directory only.
//
// Opens and reads go through `fs` (null: the real file system).
//
// Thread safety: concurrent calls need distinct buffers; entries' flags are atomics.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "quarn/core/index/chunked_path_store.h"
#include "quarn/core/index/items.h"

namespace platform::fs {
class FileSystem;
}

namespace quarn_search {

inline constexpr std::size_t kSniffBufferSize = 16384;
inline constexpr std::uint64_t kSniffLimit = 10485760;
inline constexpr std::size_t kSniffCancelInterval = 256;

// Whether the file at `path` holds a NUL within its first 10 MiB.
bool sniff_binary(const std::filesystem::path& path, std::span<char, kSniffBufferSize> buffer,
                  platform::fs::FileSystem* fs = nullptr);

// The same for `relative` opened beneath the base directory `base_dir_fd`; `shown_path` names it in logs.
bool sniff_binary_at(int base_dir_fd, std::string_view relative, std::string_view shown_path,
                     std::span<char, kSniffBufferSize> buffer, platform::fs::FileSystem* fs = nullptr);

// Sniffs files[i] (id first_id + i) as described above. `skip` holds one bit per file id (bit id % 64 of
// word id / 64); ids past its end are never skipped.
void mark_binary_files(std::span<FileItem> files, std::uint64_t first_id, std::span<const std::uint64_t> skip,
                       PathStoreView store, std::string_view base_path, const std::atomic<bool>& cancel);

}  // namespace quarn_search
