/*
 * Turns the paths a client reports into absolute spellings that match the index, or refuses the
 * list. resolve_reported_paths takes each path through normalise, which works on text alone, then
 * through resolve_on_disk, which asks the file system, and then through a FoldedIndex when the
 * volume ignores case. The order matters: the disk step expects ".." to be gone, and the folded
 * lookup needs a path below the picker's base. The scope test comes last, so it judges the final
 * spelling.
 */
#include "quarn/mcp/program/changed_paths.h"

#include <cerrno>
#include <optional>
#include <unordered_map>

#include "common/path/path.h"
#include "common/utf8/utf8.h"
#include "platform/fs/fs.h"
#include "platform/fs/resolve.h"
#include "platform/io/unique_fd.h"
#include "quarn/core/picker/shared_picker.h"

namespace quarn_mcp::program {

namespace {

// Changes ASCII letters only and keeps the length, so an offset in the folded text is the same
// offset in the original; FoldedIndex cuts both at one position.
std::string fold(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// What stat says of `path`, through a final symbolic link when `follow`; false when it cannot (an empty
// path names nothing).
bool stat_path(const std::string& path, bool follow, platform::fs::FileStat& st) {
  return !path.empty() && platform::fs::system().stat(platform::fs::kWorkingDirectory, path.c_str(), follow,
                                                      platform::fs::stat_field::kType, st) == 0;
}

bool exists_no_follow(const std::string& path, platform::fs::FileStat& st) { return stat_path(path, false, st); }

std::optional<std::string> real(const std::string& path) {
  auto r = platform::fs::real_path(path.c_str());
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  // "/" and "a" give "/a", "/w" and "a" give "/w/a", and an empty dir is treated as the root.
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// Lexical cleaning with ".." resolved; none when a ".." climbs above the root.
std::optional<std::string> normalise(const std::string& joined) {
  // Holds views, so joined must outlive it. "/a/b/../c" pushes a and b, pops b, pushes c and
  // yields "/a/c"; "/a/../.." finds nothing left to pop at the second ".." and is refused.
  std::vector<std::string_view> parts;
  common::path::Components it(joined);
  while (auto c = it.next()) {
    if (c->kind == common::path::Kind::Root) continue;
    if (c->kind == common::path::Kind::Parent) {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(c->text);
  }
  std::string out;
  for (auto p : parts) out.append("/").append(p);
  return out.empty() ? "/" : out;
}

// The entry of `dir` that spells `name`: the same bytes, else the first equal under ASCII case folding
// (compared as lossy UTF-8), else `name`.
std::string listed_spelling(const std::string& dir, const std::string& name) {
  platform::fs::FileSystem& fs = platform::fs::system();
  const int fd = dir.empty() ? -ENOENT : fs.open_directory(platform::fs::kWorkingDirectory, dir.c_str());
  if (fd < 0) return name;
  const platform::io::UniqueFd closing(fd, [](void* fs, int fd) noexcept {
    static_cast<platform::fs::FileSystem*>(fs)->close(fd);
  }, &fs);
  const std::string wanted = fold(common::utf8::to_lossy(name));
  std::optional<std::string> folded_match;
  bool exact = false;
  alignas(platform::fs::kListAlignment) char buf[16384];
  // A folded match does not end the listing, because an entry with the exact bytes may still
  // follow and wins: for "Foo", an earlier "foo" is remembered but a later "Foo" decides.
  for (long got; !exact && (got = fs.list(fd, buf, sizeof buf)) > 0;) {
    for (const platform::fs::DirEntry& e : platform::fs::DirEntries(buf, got)) {
      if (e.name == name) {
        exact = true;
        break;
      }
      if (!folded_match && fold(common::utf8::to_lossy(e.name)) == wanted) folded_match = std::string(e.name);
    }
  }
  if (exact || !folded_match) return name;
  return *folded_match;
}

std::string resolve_on_disk(const std::string& path) {
  platform::fs::FileStat st;
  if (exists_no_follow(path, st)) {
    if (!st.is_symlink()) return real(path).value_or(path);
    // Canonicalising the link itself would give its target, so the parent is resolved and the
    // link's own name is put back.
    const auto parent = common::path::parent(path);
    const std::string name(common::path::file_name(path));
    if (!parent) return path;
    const std::string dir = real(std::string(*parent)).value_or(std::string(*parent));
    return join(dir, listed_spelling(dir, name));
  }
  // A missing path: its deepest existing ancestor, canonical, then the rest as given.
  std::string ancestor = path;
  // Filled from the last component upward: when only "/a" exists, "/a/x/y" leaves {"y", "x"}, and
  // the reverse loop below appends x, then y.
  std::vector<std::string> rest;
  while (!exists_no_follow(ancestor, st)) {
    const auto parent = common::path::parent(ancestor);
    if (!parent) return path;
    rest.emplace_back(common::path::file_name(ancestor));
    ancestor = std::string(*parent);
  }
  std::string out = real(ancestor).value_or(ancestor);
  for (auto it = rest.rbegin(); it != rest.rend(); ++it) out = join(out, *it);
  return out;
}

// Folded index paths, each component boundary of every live file, to the first file's spelling.
class FoldedIndex {
 public:
  explicit FoldedIndex(const quarn_search::FilePicker& picker) {
    const auto& sync = picker.sync();
    std::string path;
    for (const auto& f : sync.files->items()) {
      if (f.is_deleted()) continue;
      quarn_search::simd_path::rebuild_into(f.path, sync.view_for(f), path);
      const std::string folded = fold(path);
      // "Src/Main.cpp" stores "src" for "Src" and "src/main.cpp" for the full path, so a reported
      // directory can be found as well as a file.
      for (std::size_t k = 0; k <= path.size(); ++k) {
        if (k != path.size() && path[k] != '/') continue;
        if (k == 0) continue;
        // try_emplace leaves an existing entry alone, so with "Src/a" indexed before "src/b" the
        // key "src" keeps "Src".
        spelling_.try_emplace(folded.substr(0, k), path.substr(0, k));
      }
    }
  }
  const std::string* find(const std::string& remainder) const {
    const auto it = spelling_.find(fold(remainder));
    return it == spelling_.end() ? nullptr : &it->second;
  }

 private:
  std::unordered_map<std::string, std::string> spelling_;
};

}  // namespace

bool volume_ignores_case(const std::string& path) {
  std::string at = path;
  platform::fs::FileStat st;
  while (!stat_path(at, /*follow=*/true, st)) {
    const auto parent = common::path::parent(at);
    if (!parent) return false;
    at = std::string(*parent);
  }
  if (platform::fs::on_case_folding_volume(at.c_str())) return true;
  // The attribute is asked of a directory, so a path to anything else gives way to its parent.
  if (!st.is_directory()) {
    if (auto parent = common::path::parent(at)) at = std::string(*parent);
  }
  return platform::fs::has_case_folding_attribute(at.c_str());
}

std::expected<std::vector<std::string>, std::string> resolve_reported_paths(
    const std::filesystem::path& session_dir, const std::vector<std::string>& paths,
    const std::shared_ptr<quarn_search::SharedPickerInner>& picker, const CaseQuery& ignores_case) {
  const std::string dir = session_dir.native();
  std::vector<std::string> out;
  out.reserve(paths.size());
  // Taken once, on the first path of a case-insensitive volume: the base and the folded lookup are
  // copies, so the read lock is held only while they are built.
  bool looked = false;
  std::string base;
  std::optional<FoldedIndex> folded;
  for (const std::string& sent : paths) {
    const std::string joined = common::path::is_absolute(sent) ? sent : join(dir, sent);
    auto normal = normalise(joined);
    if (!normal) return std::unexpected(sent);
    std::string resolved = resolve_on_disk(*normal);

    if (picker && ignores_case(resolved)) {
      if (!looked) {
        // Set before the guard is tested, so a picker slot found empty is not tried again for the
        // rest of this call.
        looked = true;
        auto guard = picker->picker.read();
        if (guard) {
          base = guard->base_path();
          folded.emplace(*guard);
        }
      }
      if (folded) {
        const auto rest = common::path::relative_to(resolved, base);
        // An empty rest is the base itself, which has no entry to respell. A path the lookup does
        // not know, such as a newly created file, keeps its spelling from disk.
        if (rest && !rest->empty() && common::utf8::is_valid(*rest)) {
          if (const std::string* spelling = folded->find(*rest)) resolved = join(base, *spelling);
        }
      }
    }

    // A parent link that leads out of the session is caught here, since resolved no longer holds
    // the link. dir is compared as given, so it has to be canonical already.
    if (!common::path::starts_with(resolved, dir)) return std::unexpected(sent);
    out.push_back(std::move(resolved));
  }
  return out;
}

}  // namespace quarn_mcp::program
