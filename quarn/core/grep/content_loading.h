// File content for grep workers: the whole content of one indexed file as a byte view, from one of three
// sources.
//
// 1. Cached: files of 16 KiB up to `max_file_size` are mapped once and the mapping is kept on the file's
//    entry for the index's life, while the index's `ContentCacheBudget` has room (the counters are read
//    plainly, so racing workers may overshoot a little). Exactly one of racing mappings is installed.
// 2. Private mapping: other files of 1 MiB or more (by recorded size) are mapped into the worker's slot,
//    which holds one mapping until the worker's next mapped file.
// 3. Read: smaller files are read into the worker's reusable buffer, exactly their recorded size; a file
//    that shrank since the scan gives no bytes, one that grew is read up to its recorded size.
// Binary-flagged files, empty ones and those above `max_file_size` give no bytes; so does any failure
// (missing file, not a regular file, outside the base through a symbolic link, a failed open, stat or read:
// a read that fails part-way gives nothing, never the bytes before the failure). Nothing is logged. Opens
// are relative to the base directory (open_beneath.h), non-blocking, regular files only. Every call but the
// mapping goes through a `platform::fs::FileSystem` (null: the real one), so tests can make them fail.
//
// A view from a mapping may be truncated underneath: callers read it inside a mapping read scope
// (platform/mapping/read_scope.h, see `LoadedBytes::guard`) and drop whatever they derived from it when the
// scope reports a fault.
//
// Thread safety: a `GrepWorkerState` belongs to one worker thread; the budget and the file entries are
// shared (atomics).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/mapping/read_scope.h"
#include "quarn/core/index/chunked_path_store.h"
#include "quarn/core/index/content_cache.h"
#include "quarn/core/index/items.h"

namespace platform::fs {
class FileSystem;
}

namespace quarn_search {

inline constexpr std::uint64_t kMinCachedFileSize = 16384;
inline constexpr std::uint64_t kMinPrivateMappingSize = 1048576;

// A worker's private mapping slot.
class PrivateMapping {
 public:
  PrivateMapping() = default;
  PrivateMapping(const PrivateMapping&) = delete;
  PrivateMapping& operator=(const PrivateMapping&) = delete;
  ~PrivateMapping() { reset(); }
  void reset(void* base = nullptr, std::size_t length = 0) noexcept;
  std::string_view bytes() const noexcept { return {static_cast<const char*>(base_), length_}; }
  bool empty() const noexcept { return base_ == nullptr; }

 private:
  void* base_ = nullptr;
  std::size_t length_ = 0;
};

// The state one worker keeps across files.
struct GrepWorkerState {
  static constexpr std::size_t kInitialBufferCapacity = 65536;
  std::vector<char> buffer;  // reused for every read; capacity kept
  PrivateMapping private_mapping;
};

struct LoadedBytes {
  enum class Source : std::uint8_t { Cached, PrivateMapping, Buffer };
  std::string_view bytes;
  Source source = Source::Buffer;
  bool mapped() const noexcept { return source != Source::Buffer; }
  // A scope that guards reads of these bytes on this thread (a no-op for buffer reads).
  platform::mapping::MappingReadScope guard() const noexcept {
    using platform::mapping::MappingReadScope;
    return mapped() ? MappingReadScope(bytes.data(), bytes.size()) : MappingReadScope(nullptr, 0);
  }
};

// The content of `file` (see the header comment). `store` holds the file's relative path; `base_dir_fd`
// is the base directory opened by the caller for this search, or -1 (then the base is opened per call).
// The view lives until the worker's next call (buffer, private mapping) or as long as the entry (cached).
std::optional<LoadedBytes> load_file_bytes(const FileItem& file, GrepWorkerState& state, PathStoreView store,
                                           std::string_view base_path, ContentCacheBudget& budget,
                                           int base_dir_fd = -1, platform::fs::FileSystem* fs = nullptr);

}  // namespace quarn_search
