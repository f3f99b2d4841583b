#include "quarn/core/index/path_utils.h"

#include <filesystem>
#include <system_error>

#include "common/path/home.h"
#include "common/path/path.h"
#include "platform/fs/fs.h"

namespace quarn_search::path_utils {

namespace {

std::optional<std::string> canonical(platform::fs::FileSystem* files, std::string_view path) {
  auto c = platform::fs::or_system(files).canonical(std::string(path).c_str());
  if (!c) return std::nullopt;
  return std::move(*c);
}

}  // namespace

std::expected<void, Error> validate_base_path(std::string_view path, bool enable_root_scan, bool enable_home_scan) {
  return validate_base_path(path, enable_root_scan, enable_home_scan, common::path::home_directory());
}

std::expected<void, Error> validate_base_path(std::string_view path, bool enable_root_scan, bool enable_home_scan,
                                              const std::optional<std::string>& home,
                                              platform::fs::FileSystem* files) {
  namespace cp = common::path;
  // The empty path counts as a root too: it has no parent to scan less of.
  const auto has_no_parent = [](std::string_view p) { return p.empty() || cp::is_root(p); };
  const std::optional<std::string> canon = canonical(files, path);
  const bool is_root = has_no_parent(path) || (canon && has_no_parent(*canon));
  auto refuse = [&] { return std::unexpected(Error(Error::FilesystemRoot{std::filesystem::path(std::string(path))})); };

  if (!home) {
    if (!is_root || enable_root_scan) return {};
    return refuse();
  }
  const std::optional<std::string> canon_home = canonical(files, *home);

  // Raw and canonical forms of both sides, compared in a fixed order; pairs that need a failed
  // canonicalisation are skipped.
  auto any_pair = [&](auto&& relation) {
    if (relation(std::string_view(path), std::string_view(*home))) return true;
    if (canon_home && relation(std::string_view(path), std::string_view(*canon_home))) return true;
    if (canon && relation(std::string_view(*canon), std::string_view(*home))) return true;
    if (canon && canon_home && relation(std::string_view(*canon), std::string_view(*canon_home))) return true;
    return false;
  };
  const bool is_home = any_pair([](std::string_view p, std::string_view h) { return cp::equal(p, h); });
  // A directory that contains the home directory (such as the directory of every user's home) exposes
  // that home and its neighbours just the same, so it needs the same opt-in. The root itself is governed
  // by the root rule alone.
  const bool contains_home =
      !is_root && any_pair([](std::string_view p, std::string_view h) { return cp::is_strict_ancestor(p, h); });

  const bool root_ok = !is_root || enable_root_scan;
  const bool home_ok = !(is_home || contains_home) || enable_home_scan;
  if (root_ok && home_ok) return {};
  return refuse();
}

std::uint16_t last_component_start(std::string_view dir) {
  std::size_t end = dir.size();
  while (end > 0 && dir[end - 1] == '/') --end;
  const std::size_t slash = dir.substr(0, end).rfind('/');
  return static_cast<std::uint16_t>(slash == std::string_view::npos ? 0 : slash + 1);
}

void push_dir_path(std::vector<DirItem>& dirs, ChunkedPathStore& store, std::string_view path) {
  const auto offset = static_cast<std::uint32_t>(store.id_count());
  store.intern(path);
  const std::size_t last = last_component_start(path);
  DirItem d;
  d.path.chunk_offset = offset;
  d.path.len = static_cast<std::uint16_t>(path.size());
  d.path.name_start = d.path.len;
  d.last_component_start = static_cast<std::uint16_t>(last);
  dirs.push_back(std::move(d));
}

}  // namespace quarn_search::path_utils
