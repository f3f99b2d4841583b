// Folder paths as the watcher compares them: by components, each component as bytes.
//
// Every path the watcher keeps is first normalized (repeated separators, "." components and a trailing
// separator removed), so equal paths are equal strings and a component-wise prefix is a string prefix that
// ends at a separator. PathLess orders by components, which differs from plain byte order ("/a/b" sorts
// before "/a-c" because "a" < "a-c").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovanik::watcher {

std::string normalize_path(std::string_view path);

struct PathLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

size_t component_count(std::string_view path);

// Parent of a normalized absolute path; "/" has no parent (returns false).
bool parent_path(std::string_view path, std::string_view& parent);

// True when `path` is `dir` or lies below it (component-wise).
bool is_at_or_below(std::string_view path, std::string_view dir);

// The last component, or "" for the root.
std::string_view last_component(std::string_view path);

}  // namespace tovanik::watcher
