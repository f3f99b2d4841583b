/*
 * Opens a file, scans its start for a NUL byte and reports the result as a plain bool, with
 * failures logged and turned into false. The two single-file entries differ in how they open the
 * file and then share one helper, which also closes the descriptor. The batch pass filters index
 * entries by their recorded data first, then runs the base-relative entry on the rest with one
 * shared buffer and one base descriptor, and records hits in the entries' atomic flags.
 */
#include "quarn/core/grep/binary_sniff.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

#include "platform/fs/fs.h"
#include "quarn/core/grep/open_beneath.h"
#include "quarn/core/log/logger.h"
#include "quarn/core/walk/file_access.h"
#include "quarn/core/walk/nul_scan.h"

namespace quarn_search {

namespace {

// The relative path alone (an empty base written without a null data pointer).
constexpr std::string_view kNoBase("", 0);

constexpr std::string_view kTarget = "quarn_search::types";

// Takes over `fd` and closes it whether or not the read worked, so callers must not use it
// afterwards.
bool sniff_fd(platform::fs::FileSystem& fs, int fd, std::span<char, kSniffBufferSize> buffer) {
  const auto found = walk::read_has_nul(fs, fd, buffer, kSniffLimit);
  if (!found) {
    // The failed read carries an errno value, which the generic category turns into readable text.
    const std::error_code e(found.error(), std::generic_category());
    QLOG_ERROR(kTarget, "Failed to read file chunk", {{"e", log::Unquoted{e.message()}}});
  }
  fs.close(fd);
  return found.value_or(false);
}

}  // namespace

bool sniff_binary(const std::filesystem::path& path, std::span<char, kSniffBufferSize> buffer,
                  platform::fs::FileSystem* file_system) {
  platform::fs::FileSystem& fs = platform::fs::or_system(file_system);
  const int fd = fs_util::open_file(path, &fs);
  if (fd < 0) {
    QLOG_ERROR(kTarget, "Failed to open indexed file", {{"path", path}});
    return false;
  }
  return sniff_fd(fs, fd, buffer);
}

// `relative` decides what is opened, while `shown_path` goes into the log line alone.
bool sniff_binary_at(int base_dir_fd, std::string_view relative, std::string_view shown_path,
                     std::span<char, kSniffBufferSize> buffer, platform::fs::FileSystem* file_system) {
  platform::fs::FileSystem& fs = platform::fs::or_system(file_system);
  const int fd = open_beneath(base_dir_fd, relative, &fs);
  if (fd < 0) {
    QLOG_ERROR(kTarget, "Failed to open indexed file", {{"path", std::filesystem::path(shown_path)}});
    return false;
  }
  return sniff_fd(fs, fd, buffer);
}

void mark_binary_files(std::span<FileItem> files, std::uint64_t first_id, std::span<const std::uint64_t> skip,
                       PathStoreView store, std::string_view base_path, const std::atomic<bool>& cancel) {
  log::Span span(log::Level::Debug, "Sniffing Large Files Binary");
  // One heap block serves the whole run, since the sniffs happen one after another.
  auto buffer = std::make_unique<std::array<char, kSniffBufferSize>>();
  std::array<char, kMaxPathBytes> path_buf;
  std::array<char, kMaxPathBytes> relative_buf;
  int base_fd = -1;  // opened on the first file that needs it
  // A failed open also leaves `base_fd` at -1, so this separate flag keeps the open from being
  // repeated for each later file.
  bool base_tried = false;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Stopping here keeps the marks already set and still reaches the close below.
    if (i % kSniffCancelInterval == 0 && cancel.load(std::memory_order_acquire)) break;
    FileItem& file = files[i];
    if (file.size < 1 || file.size > kSniffLimit) continue;
    const std::uint64_t id = first_id + i;
    // File id 130 is bit 2 of word 2. The bounds test comes first because `skip` may be shorter
    // than the id range.
    if (id / 64 < skip.size() && (skip[id / 64] >> (id % 64) & 1)) continue;
    if (file.is_binary()) continue;
    if (!base_tried) {
      base_tried = true;
      base_fd = open_base_dir(base_path);
    }
    const std::string_view relative = file.write_absolute_path(store, kNoBase, relative_buf);
    // Declared outside the if below because `shown` may point into it until the sniff call is
    // done.
    std::string long_path;
    std::string_view shown = file.write_absolute_path(store, base_path, path_buf);
    // The sum counts both parts and a joining slash. A path that does not fit the fixed buffer is
    // put together in a string instead, so the log can name it in full.
    if (base_path.size() + relative.size() + 1 >= kMaxPathBytes) {
      long_path.assign(base_path);
      if (!base_path.empty() && base_path.back() != '/') long_path += '/';
      long_path.append(relative);
      shown = long_path;
    }
    if (sniff_binary_at(base_fd, relative, shown, *buffer)) {
      // The atomic OR leaves the other flag bits as they are, even when another thread changes
      // them at the same time.
      file.flags.fetch_or(file_flags::kBinary, std::memory_order_acq_rel);
    }
  }
  if (base_fd >= 0) platform::fs::system().close(base_fd);
}

}  // namespace quarn_search
