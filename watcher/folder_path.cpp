/*
 * Normalizes and compares paths as text, without asking the file system, so ".." and symbolic
 * links stay as they are. The parent, prefix and last-component helpers expect what normalize_path
 * returns. Views handed back point into the caller's string, which must outlive them.
 */
#include "watcher/folder_path.h"

namespace tovanik::watcher {

// "/a//./b/" becomes "/a/b", "./a" becomes "a", "//" becomes "/" and an empty path becomes ".".
std::string normalize_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  const bool absolute = !path.empty() && path.front() == '/';
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    const std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") {
      if (!out.empty() || absolute) out.push_back('/');
      out.append(part);
    }
    i = j;
  }
  if (out.empty()) return absolute ? "/" : ".";
  return out;
}

bool PathLess::operator()(std::string_view a, std::string_view b) const {
  size_t i = 0, j = 0;
  for (;;) {
    while (i < a.size() && a[i] == '/') ++i;
    while (j < b.size() && b[j] == '/') ++j;
    // One side has run out: a path sorts before its descendants, and two that end together are
    // equal, which gives false.
    if (i == a.size() || j == b.size()) return i == a.size() && j < b.size();
    size_t ie = a.find('/', i), je = b.find('/', j);
    if (ie == std::string_view::npos) ie = a.size();
    if (je == std::string_view::npos) je = b.size();
    const int c = a.substr(i, ie - i).compare(b.substr(j, je - j));
    if (c != 0) return c < 0;
    i = ie;
    j = je;
  }
}

size_t component_count(std::string_view path) {
  size_t n = 0;
  bool in = false;
  for (char c : path) {
    if (c == '/') {
      in = false;
    } else if (!in) {
      in = true;
      ++n;
    }
  }
  return n;
}

bool parent_path(std::string_view path, std::string_view& parent) {
  if (path.size() <= 1) return false;
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return false;
  // For "/a" the slash itself is the parent; for "/a/b" it is cut off.
  parent = slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
  return true;
}

bool is_at_or_below(std::string_view path, std::string_view dir) {
  // The root already ends in the separator, so the test below would look at the "a" of "/a" and
  // refuse it.
  if (dir == "/") return !path.empty() && path.front() == '/';
  if (path.size() < dir.size() || path.substr(0, dir.size()) != dir) return false;
  // "/ab" starts with "/a" but has "b" where a separator must stand, so it is not below it.
  return path.size() == dir.size() || path[dir.size()] == '/';
}

std::string_view last_component(std::string_view path) {
  if (path == "/") return {};
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace tovanik::watcher
