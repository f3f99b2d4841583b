// Component-wise path handling with the semantics the index relies on: "/a/b/" equals "/a/b", "." pieces
// inside a path are dropped (a leading "." of a relative path is kept), repeated separators collapse, and
// ".." is kept as a component (never resolved lexically). "/w/srcx" is not under "/w/src".
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_search::path_components {

enum class Kind { Root, CurDir, ParentDir, Normal };

struct Component {
  Kind kind;
  std::string_view text;  // "/" for Root
  bool operator==(const Component&) const = default;
};

std::vector<Component> split(std::string_view path);

bool equal(std::string_view a, std::string_view b);
// Whether `path` has no parent: it is empty or only a root.
bool has_no_parent(std::string_view path);
// The components of `path` after `prefix`, or none when `path` is not under `prefix` (component-wise).
std::optional<std::vector<Component>> strip_prefix(std::string_view path, std::string_view prefix);
// Whether `ancestor` is a strict ancestor of `path` (component-wise).
bool is_strict_ancestor(std::string_view ancestor, std::string_view path);
// `path` relative to `base` (component-wise), its components joined by "/" ("" for `base` itself); none
// when `path` is not under `base`.
std::optional<std::string> relative(std::string_view path, std::string_view base);
// `path` rebuilt from its components: "." pieces and repeated separators go, ".." stays ("/w/./a//b" is
// "/w/a/b"; "a/../b" stays "a/../b").
std::string lexically_normal(std::string_view path);

}  // namespace quarn_search::path_components
