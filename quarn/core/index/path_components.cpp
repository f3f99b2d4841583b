/*
 * Compares and rewrites paths as lists of components instead of raw text. `split` does the parsing
 * and the other functions work on its result, so they agree that repeated and trailing slashes
 * don't count. It is purely textual: ".." stays a component and is not resolved against the one
 * before it.
 */
#include "quarn/core/index/path_components.h"

namespace quarn_search::path_components {

std::vector<Component> split(std::string_view path) {
  std::vector<Component> out;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back({Kind::Root, "/"});
    i = 1;
  }
  bool first = out.empty();
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    if (part.empty()) {
      // repeated separator
    } else if (part == ".") {
      // Kept only at the very start: "./a/./b" gives ".", "a", "b", while "/./a" gives the root
      // and "a". So "./a" and "a" are not equal.
      if (first) out.push_back({Kind::CurDir, part});
    } else if (part == "..") {
      out.push_back({Kind::ParentDir, part});
    } else {
      out.push_back({Kind::Normal, part});
    }
    if (!part.empty()) first = false;
    i = j + 1;
  }
  return out;
}

bool equal(std::string_view a, std::string_view b) { return split(a) == split(b); }

bool has_no_parent(std::string_view path) {
  const auto c = split(path);
  return c.empty() || (c.size() == 1 && c[0].kind == Kind::Root);
}

std::optional<std::vector<Component>> strip_prefix(std::string_view path, std::string_view prefix) {
  auto p = split(path);
  const auto q = split(prefix);
  if (q.size() > p.size()) return std::nullopt;
  // Whole components must match, so "src" is a prefix of "src/a" but not of "src2/a".
  for (std::size_t i = 0; i < q.size(); ++i)
    if (!(p[i] == q[i])) return std::nullopt;
  p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(q.size()));
  return p;
}

bool is_strict_ancestor(std::string_view ancestor, std::string_view path) {
  auto rest = strip_prefix(path, ancestor);
  // Equal paths leave nothing over and are therefore not ancestors of each other.
  return rest && !rest->empty();
}

std::optional<std::string> relative(std::string_view path, std::string_view base) {
  const auto rest = strip_prefix(path, base);
  if (!rest) return std::nullopt;
  std::string rel;
  for (const auto& c : *rest) {
    if (!rel.empty()) rel.push_back('/');
    rel.append(c.text);
  }
  return rel;
}

std::string lexically_normal(std::string_view path) {
  std::string out;
  for (const auto& c : split(path)) {
    if (c.kind == Kind::Root) {
      out.assign(1, '/');
      continue;
    }
    if (c.kind == Kind::CurDir) continue;
    // No second slash follows the root: "/a//./b/" becomes "/a/b".
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(c.text);
  }
  return out;
}

}  // namespace quarn_search::path_components
