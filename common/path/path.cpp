/*
 * Compares and rewrites paths as text, without touching the file system. Components walks a path
 * once, yielding the root and then each name or "..", while empty parts and "." are skipped.
 * Cleaning, prefix tests, comparison and counting are built on it, so "a//./b/" and "a/b" are the
 * same to them; ".." is kept and not resolved. parent() and file_name() instead cut the raw text
 * at its last slash and return views into the caller's bytes.
 */
#include "common/path/path.h"

#include <algorithm>

namespace common::path {

Components::Components(std::string_view path) noexcept : path_(path), root_pending_(is_absolute(path)) {}

std::optional<Component> Components::next() noexcept {
  // The root is yielded once, up front; the loop below skips the leading slashes, so "/a//./b/"
  // gives "/", "a", "b".
  if (root_pending_) {
    root_pending_ = false;
    return Component{Kind::Root, "/"};
  }
  while (pos_ < path_.size()) {
    while (pos_ < path_.size() && path_[pos_] == '/') ++pos_;
    std::size_t end = path_.find('/', pos_);
    if (end == std::string_view::npos) end = path_.size();
    const std::string_view part = path_.substr(pos_, end - pos_);
    pos_ = end;
    if (part.empty() || part == ".") continue;
    return Component{part == ".." ? Kind::Parent : Kind::Normal, part};
  }
  return std::nullopt;
}

std::vector<Component> components(std::string_view path) {
  std::vector<Component> out;
  Components it(path);
  while (auto c = it.next()) out.push_back(*c);
  return out;
}

namespace {

// Joins the components still unread in `it` the way `clean` spells them.
std::string join_rest(Components& it, std::size_t reserve) {
  std::string out;
  out.reserve(reserve);
  while (auto c = it.next()) {
    if (c->kind == Kind::Root) {
      out.assign(1, '/');
      continue;
    }
    // No separator follows the root, hence "/a" and not "//a".
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(c->text);
  }
  return out;
}

}  // namespace

std::string clean(std::string_view path) {
  Components it(path);
  return join_rest(it, path.size());
}

namespace {

// Consumes `base`'s components from `path`'s; true when all of them matched. `path_it` is left after
// the matched prefix.
bool match_prefix(Components& path_it, std::string_view base) noexcept {
  Components base_it(base);
  while (auto b = base_it.next()) {
    auto p = path_it.next();
    // Whole components are compared, so "/a" is no prefix of "/ab". A mismatch has already
    // consumed a component of path_it, so callers must not read on after false.
    if (!p || !(*p == *b)) return false;
  }
  return true;
}

}  // namespace

bool equal(std::string_view a, std::string_view b) noexcept { return compare(a, b) == 0; }

bool starts_with(std::string_view path, std::string_view base) noexcept {
  Components it(path);
  return match_prefix(it, base);
}

bool is_strict_ancestor(std::string_view ancestor, std::string_view path) noexcept {
  Components it(path);
  // Something must be left after the prefix, so a path is not its own ancestor.
  return match_prefix(it, ancestor) && it.next().has_value();
}

std::optional<std::string> relative_to(std::string_view path, std::string_view base) {
  Components it(path);
  if (!match_prefix(it, base)) return std::nullopt;
  // "/a/b" relative to "/a" gives "b"; equal paths give an empty string.
  return join_rest(it, path.size());
}

bool is_root(std::string_view path) noexcept { return is_absolute(path) && component_count(path) == 0; }

// Orders relative paths before absolute ones, then by component, with a prefix before its
// extensions. "a/b" sorts before "a-b" because "a" is less than "a-b", although '-' is below '/'
// as a byte.
int compare(std::string_view a, std::string_view b) noexcept {
  if (is_absolute(a) != is_absolute(b)) return is_absolute(a) ? 1 : -1;
  Components ai(a), bi(b);
  for (;;) {
    auto x = ai.next(), y = bi.next();
    if (!x || !y) return x ? 1 : y ? -1 : 0;
    if (const int c = x->text.compare(y->text); c != 0) return c < 0 ? -1 : 1;
  }
}

// The root is left out: "/a/b" counts 2 and "/" counts 0, which is_root() relies on.
std::size_t component_count(std::string_view path) noexcept {
  std::size_t n = 0;
  Components it(path);
  while (auto c = it.next()) n += c->kind != Kind::Root;
  return n;
}

namespace {

std::string_view drop_trailing_separators(std::string_view path) noexcept {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

std::optional<std::string_view> parent(std::string_view path) noexcept {
  path = drop_trailing_separators(path);
  if (path.empty() || path == "/") return std::nullopt;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // Keeping the slash in the cut lets "/a" yield "/", since a lone slash is not dropped; "a/b"
  // yields "a".
  return drop_trailing_separators(path.substr(0, slash + 1));
}

std::string_view file_name(std::string_view path) noexcept {
  path = drop_trailing_separators(path);
  if (path == "/") return {};
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> sorted_unique(std::vector<std::string> paths) {
  // Cleaning first gives "a/" and "a//." the same spelling; unique() removes only neighbours, so
  // the sort has to precede it.
  for (auto& p : paths) p = clean(p);
  std::stable_sort(paths.begin(), paths.end(), Less{});
  paths.erase(std::unique(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) { return a == b; }),
              paths.end());
  return paths;
}

}  // namespace common::path
