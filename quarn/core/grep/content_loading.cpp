#include "quarn/core/grep/content_loading.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "quarn/core/grep/open_beneath.h"

namespace quarn_search {

namespace {

// The relative path alone (an empty base written without a null data pointer).
constexpr std::string_view kNoBase("", 0);

constexpr std::size_t kMaxReadCall = 2147483647;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Maps the whole current file read-only; nullptr (and length 0) on failure or an empty file.
void* map_whole(int fd, std::size_t& length) {
  struct stat st {};
  length = 0;
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) return nullptr;
  void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  length = static_cast<std::size_t>(st.st_size);
  return p;
}

std::string_view cached_bytes(const FileItem& file) {
  const ContentMapping* m = file.content_mapping.load(std::memory_order_acquire);
  if (!m) return {};
  const auto b = m->bytes();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

void PrivateMapping::reset(void* base, std::size_t length) noexcept {
  if (base_) ::munmap(base_, length_);
  base_ = base;
  length_ = length;
}

std::optional<LoadedBytes> load_file_bytes(const FileItem& file, GrepWorkerState& state, PathStoreView store,
                                           std::string_view base_path, ContentCacheBudget& budget,
                                           int base_dir_fd) {
  if (file.content_mapping.load(std::memory_order_acquire)) {
    return LoadedBytes{cached_bytes(file), LoadedBytes::Source::Cached};
  }
  const std::uint64_t size = file.size;
  if (file.is_binary() || size == 0 || size > budget.limits.max_file_size) return std::nullopt;

  std::array<char, kMaxPathBytes> path_buf;
  const std::string_view relative = file.write_absolute_path(store, kNoBase, path_buf);
  Fd own_base(base_dir_fd < 0 ? grep_files::open_base_dir(base_path) : -1);
  const int dir = base_dir_fd < 0 ? own_base.get() : base_dir_fd;
  Fd fd(grep_files::open_beneath(dir, relative));
  if (fd.get() < 0) return std::nullopt;

  if (size >= kMinCachedFileSize && budget.cached_files.load(std::memory_order_relaxed) < budget.limits.max_files &&
      budget.cached_bytes.load(std::memory_order_relaxed) + size <= budget.limits.max_bytes) {
    std::size_t length = 0;
    if (void* p = map_whole(fd.get(), length)) {
      // The slot is the one field of a published entry that loading may set (atomically, once).
      if (const_cast<FileItem&>(file).install_content_mapping(new ContentMapping(p, length))) {
        budget.cached_files.fetch_add(1);
        budget.cached_bytes.fetch_add(size);
      }
      return LoadedBytes{cached_bytes(file), LoadedBytes::Source::Cached};
    }
  }

  if (size >= kMinPrivateMappingSize) {
    std::size_t length = 0;
    void* p = map_whole(fd.get(), length);
    if (!p) return std::nullopt;
    state.private_mapping.reset(p, length);
    return LoadedBytes{state.private_mapping.bytes(), LoadedBytes::Source::PrivateMapping};
  }

  if (state.buffer.capacity() < GrepWorkerState::kInitialBufferCapacity) {
    state.buffer.reserve(GrepWorkerState::kInitialBufferCapacity);
  }
  state.buffer.resize(static_cast<std::size_t>(size));
  std::size_t have = 0;
  while (have < size) {
    const std::size_t want = std::min<std::size_t>(static_cast<std::size_t>(size) - have, kMaxReadCall);
    const ssize_t n = ::read(fd.get(), state.buffer.data() + have, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // an error, or the file shrank
    have += static_cast<std::size_t>(n);
  }
  return LoadedBytes{std::string_view(state.buffer.data(), have), LoadedBytes::Source::Buffer};
}

}  // namespace quarn_search
