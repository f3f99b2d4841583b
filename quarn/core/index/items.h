// The items of an index: one `FileItem` per file and one `DirItem` per directory, each holding its path
// as a `ChunkedPath` into the store that its flags name (main store of the last scan, or the overflow
// store for items added after it).
//
// Thread safety: searches read items while the index writer appends and marks deletions, so the fields
// that change after publication are atomic (`FileItem::flags`, `FileItem::content_mapping`,
// `DirItem::max_access_frecency`, `DirItem::flags`). Every other field is written before the item is
// published, or under the index's write lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "quarn/core/index/chunked_path_store.h"

namespace quarn_search {

// A read-only memory mapping of a file's content, owned by the item that holds it.
class ContentMapping {
 public:
  ContentMapping(void* base, std::size_t length) : base_(base), length_(length) {}
  ContentMapping(const ContentMapping&) = delete;
  ContentMapping& operator=(const ContentMapping&) = delete;
  ~ContentMapping();  // unmaps

  std::span<const std::byte> bytes() const { return {static_cast<const std::byte*>(base_), length_}; }

 private:
  void* base_;
  std::size_t length_;
};

namespace file_flags {
inline constexpr std::uint8_t kBinary = 1u << 0;
inline constexpr std::uint8_t kDeleted = 1u << 1;
inline constexpr std::uint8_t kOverflow = 1u << 2;
inline constexpr unsigned kLanguageShift = 3;
}  // namespace file_flags

namespace dir_flags {
inline constexpr std::uint8_t kOverflow = 1u << 0;
inline constexpr std::uint8_t kDeleted = 1u << 1;
}  // namespace dir_flags

inline constexpr std::uint32_t kNoParentDir = 0xFFFFFFFFu;

struct FileItem {
  std::optional<std::uint32_t> git_status;  // libgit2 status bits; absent until statuses are applied
  std::uint64_t size = 0;
  std::uint64_t modified = 0;  // whole seconds since the epoch
  ChunkedPath path;
  std::atomic<ContentMapping*> content_mapping{nullptr};
  std::uint32_t parent_dir = kNoParentDir;
  std::uint32_t ctime_stamp = 0;
  std::uint32_t inode_stamp = 0;
  std::uint32_t modified_nanos = 0;
  std::int16_t access_frecency = 0;
  std::int16_t modification_frecency = 0;
  std::int16_t git_recency = 0;
  std::atomic<std::uint8_t> flags{0};

  FileItem() = default;
  // Copies never carry the content mapping: it belongs to the item that installed it. A move carries it.
  // Moves and destruction happen only to items no other thread sees (items published in a shared buffer
  // never move), so they take the mapping with plain loads: the scan moves and drops every item several
  // times, and an atomic exchange each time was a tenth of its work.
  FileItem(const FileItem& other)
      : git_status(other.git_status),
        size(other.size),
        modified(other.modified),
        path(other.path),
        parent_dir(other.parent_dir),
        ctime_stamp(other.ctime_stamp),
        inode_stamp(other.inode_stamp),
        modified_nanos(other.modified_nanos),
        access_frecency(other.access_frecency),
        modification_frecency(other.modification_frecency),
        git_recency(other.git_recency),
        flags(other.flags.load(std::memory_order_relaxed)) {}
  FileItem& operator=(const FileItem& other);
  FileItem(FileItem&& other) noexcept : FileItem(static_cast<const FileItem&>(other)) {
    if (ContentMapping* m = other.content_mapping.load(std::memory_order_acquire)) {
      other.content_mapping.store(nullptr, std::memory_order_relaxed);
      content_mapping.store(m, std::memory_order_relaxed);
    }
  }
  FileItem& operator=(FileItem&& other) noexcept;
  ~FileItem() {
    if (content_mapping.load(std::memory_order_acquire) != nullptr) release_content_mapping();
  }

  std::uint8_t load_flags() const { return flags.load(std::memory_order_acquire); }
  bool is_deleted() const { return load_flags() & file_flags::kDeleted; }
  bool is_binary() const { return load_flags() & file_flags::kBinary; }
  bool in_overflow_store() const { return load_flags() & file_flags::kOverflow; }
  std::uint8_t language() const { return load_flags() >> file_flags::kLanguageShift; }

  // Installs `mapping` unless one is present (then `mapping` is released and false returned).
  bool install_content_mapping(ContentMapping* mapping);
  // Removes and releases the mapping, if any; returns whether there was one.
  bool release_content_mapping();

  // Writes base path, "/" when needed, and as much of the relative path as fits into `buffer`
  // (1024 bytes); returns the written text. Never allocates.
  std::string_view write_absolute_path(PathStoreView store, std::string_view base_path,
                                       std::span<char, kMaxPathBytes> buffer) const;
};

struct DirItem {
  ChunkedPath path;  // with its trailing "/"; the base directory is the empty path
  std::atomic<std::int32_t> max_access_frecency{0};
  std::uint16_t last_component_start = 0;
  std::atomic<std::uint8_t> flags{0};

  DirItem() = default;
  DirItem(const DirItem& other);
  DirItem& operator=(const DirItem& other);

  std::uint8_t load_flags() const { return flags.load(std::memory_order_acquire); }
  bool is_deleted() const { return load_flags() & dir_flags::kDeleted; }
  bool in_overflow_store() const { return load_flags() & dir_flags::kOverflow; }

  // Raises `max_access_frecency` to `value` when it is higher (atomic signed maximum).
  void raise_max_access_frecency(std::int32_t value);

  // Clears `out` and writes the last component with its trailing "/" (lib/ for src/lib/).
  void write_dir_name(PathStoreView store, std::string& out) const;
};

// A reference to either kind of item in a mixed result list.
struct MixedItemRef {
  struct File {
    const FileItem* item;
  };
  struct Dir {
    const DirItem* item;
  };
  std::variant<File, Dir> value;
};

namespace simd_path {

// Whether the file name has the extension `ext` (ASCII letters without case): the name needs at least
// one byte before the ".", so ".rs" does not have the extension "rs". Reads the chunks from the end.
bool ends_with_extension(const FileItem& item, PathStoreView store, std::string_view ext);
bool ends_with_extension(const ChunkedPath& path, PathStoreView store, std::string_view ext);

}  // namespace simd_path

}  // namespace quarn_search
