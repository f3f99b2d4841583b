/*
 * Turns an index entry into a view of its bytes, trying the cheapest source first: a mapping
 * already on the entry, then a new shared mapping if the budget allows, then a mapping owned by
 * the worker, then a read into the worker's buffer. Descriptors are held by owners that close them
 * on every return, and mappings stay valid after that. The worker state is overwritten by later
 * calls, so its views are short-lived, while the budget counters and the entry's slot are shared
 * between threads.
 */
#include "quarn/core/grep/content_loading.h"

#include <algorithm>
#include <array>

#include "platform/fs/fs.h"
#include "platform/io/unique_fd.h"
#include "platform/mapping/memory_map.h"
#include "quarn/core/grep/open_beneath.h"

namespace quarn_search {

namespace {

// The relative path alone (an empty base written without a null data pointer).
constexpr std::string_view kNoBase("", 0);

constexpr std::size_t kMaxReadCall = 2147483647;

// A descriptor closed through `fs`, which keeps books of what it opened.
platform::io::UniqueFd owned(platform::fs::FileSystem& fs, int fd) {
  // The file system is passed by address as the closing context, so it has to outlive the returned
  // owner.
  return platform::io::UniqueFd(
      fd, [](void* context, int f) noexcept { static_cast<platform::fs::FileSystem*>(context)->close(f); }, &fs);
}

// Maps the whole current file read-only; nullptr (and length 0) on failure or an empty file.
void* map_whole(platform::fs::FileSystem& fs, int fd, std::size_t& length) {
  namespace field = platform::fs::stat_field;
  platform::fs::FileStat st;
  length = 0;
  // The size comes from the open descriptor, so it can differ from the one recorded in the index.
  // Zero is refused here because an empty range cannot be mapped.
  if (fs.stat(fd, "", true, field::kSize, st) != 0 || !st.has(field::kSize) || st.size == 0) return nullptr;
  void* p = platform::mapping::map_file_read_only(fd, static_cast<std::size_t>(st.size));
  if (!p) return nullptr;
  length = static_cast<std::size_t>(st.size);
  return p;
}

// The acquire load makes the mapping's fields visible along with the pointer to them. An empty
// slot gives an empty view.
std::string_view cached_bytes(const FileItem& file) {
  const ContentMapping* m = file.content_mapping.load(std::memory_order_acquire);
  if (!m) return {};
  const auto b = m->bytes();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

// Takes ownership of the new mapping and releases the old one first, which ends the life of views
// handed out from it. Called without arguments it just empties the slot.
void PrivateMapping::reset(void* base, std::size_t length) noexcept {
  platform::mapping::unmap(base_, length_);
  base_ = base;
  length_ = length;
}

std::optional<LoadedBytes> load_file_bytes(const FileItem& file, GrepWorkerState& state, PathStoreView store,
                                           std::string_view base_path, ContentCacheBudget& budget,
                                           int base_dir_fd, platform::fs::FileSystem* file_system) {
  // An installed mapping is served before the binary, size and limit checks, and without opening
  // anything.
  if (file.content_mapping.load(std::memory_order_acquire)) {
    return LoadedBytes{cached_bytes(file), LoadedBytes::Source::Cached};
  }
  const std::uint64_t size = file.size;
  if (file.is_binary() || size == 0 || size > budget.limits.max_file_size) return std::nullopt;

  std::array<char, kMaxPathBytes> path_buf;
  const std::string_view relative = file.write_absolute_path(store, kNoBase, path_buf);
  platform::fs::FileSystem& fs = platform::fs::or_system(file_system);
  // When the caller supplies a descriptor this owner holds -1, so the caller's own stays open
  // after the return.
  const auto own_base = owned(fs, base_dir_fd < 0 ? open_base_dir(base_path, &fs) : -1);
  const int dir = base_dir_fd < 0 ? own_base.get() : base_dir_fd;
  const auto fd = owned(fs, open_beneath(dir, relative, &fs));
  if (fd.get() < 0) return std::nullopt;

  // The check and the later additions are separate steps, so workers passing it together can
  // exceed the limits.
  if (size >= kMinCachedFileSize && budget.cached_files.load(std::memory_order_relaxed) < budget.limits.max_files &&
      budget.cached_bytes.load(std::memory_order_relaxed) + size <= budget.limits.max_bytes) {
    std::size_t length = 0;
    if (void* p = map_whole(fs, fd.get(), length)) {
      // The slot is the one field of a published entry that loading may set (atomically, once).
      if (const_cast<FileItem&>(file).install_content_mapping(new ContentMapping(p, length))) {
        // Only the worker whose mapping was installed charges the budget. It adds the recorded
        // size, the same figure the room check used.
        budget.cached_files.fetch_add(1);
        budget.cached_bytes.fetch_add(size);
      }
      // Reading the slot again gives a worker that lost the race the winner's bytes.
      return LoadedBytes{cached_bytes(file), LoadedBytes::Source::Cached};
    }
  }

  // Also reached when the cache had no room or its mapping failed. With a full budget, a 2 MiB
  // file is mapped here and a 20 KiB file goes on to the read below.
  if (size >= kMinPrivateMappingSize) {
    std::size_t length = 0;
    void* p = map_whole(fs, fd.get(), length);
    if (!p) return std::nullopt;
    // Replaced only once the new mapping exists, so a failed attempt leaves the earlier one in
    // place.
    state.private_mapping.reset(p, length);
    return LoadedBytes{state.private_mapping.bytes(), LoadedBytes::Source::PrivateMapping};
  }

  if (state.buffer.capacity() < GrepWorkerState::kInitialBufferCapacity) {
    state.buffer.reserve(GrepWorkerState::kInitialBufferCapacity);
  }
  // Sized before reading because the reads write straight into the vector's storage. A smaller
  // file shrinks the length but keeps the capacity.
  state.buffer.resize(static_cast<std::size_t>(size));
  std::size_t have = 0;
  while (have < size) {
    const std::size_t want = std::min<std::size_t>(static_cast<std::size_t>(size) - have, kMaxReadCall);
    // A short read is not an error. For 40000 bytes, a first read of 30000 leaves `have` at 30000
    // and the next call asks for 10000.
    const long n = fs.read(fd.get(), state.buffer.data() + have, want);
    if (n <= 0) return std::nullopt;  // an error, or the file shrank: never part of a file
    have += static_cast<std::size_t>(n);
  }
  return LoadedBytes{std::string_view(state.buffer.data(), have), LoadedBytes::Source::Buffer};
}

}  // namespace quarn_search
