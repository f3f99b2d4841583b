// Lexical path rules shared by every module: how a path splits into components, when two paths are the
// same, when one lies below another, and the cleaned spelling of a path. Nothing here touches the file
// system (see on_disk.h and home.h for the look-ups that do).
//
// The rules, one set everywhere:
// - Separators are "/"; repeated separators collapse and a trailing separator is dropped, so "/a/b/"
//   and "/a//b" are "/a/b".
// - "." components are dropped wherever they stand, a leading one included: "./a" is "a", and "." alone
//   cleans to the empty relative path "".
// - ".." is kept as a component and never resolved lexically ("a/../b" is not "b": "a" may be a link).
// - Comparison is by components, each compared as bytes: "/w/srcx" is not below "/w/src", and "/a/b"
//   sorts before "/a-c" because "a" < "a-c". A relative path sorts before every absolute one.
// Pure functions on byte strings (no encoding assumed); safe from any thread. Nothing allocates except
// the functions returning a std::string or a vector.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::path {

enum class Kind { Root, Parent, Normal };

struct Component {
  Kind kind;
  std::string_view text;  // "/" for Root
  bool operator==(const Component&) const = default;
};

// Walks the components of a path in order without allocating. The root ("/") comes first when the path
// is absolute; empty and "." components are skipped.
class Components {
 public:
  explicit Components(std::string_view path) noexcept;
  // The next component, or nothing at the end.
  std::optional<Component> next() noexcept;

 private:
  std::string_view path_;
  std::size_t pos_ = 0;
  bool root_pending_ = false;
};

std::vector<Component> components(std::string_view path);

inline bool is_absolute(std::string_view path) noexcept { return !path.empty() && path.front() == '/'; }

// The cleaned spelling: components joined by "/", "/" for the root, "" for a relative path without
// components ("", ".", "./").
std::string clean(std::string_view path);

// Component-wise equality.
bool equal(std::string_view a, std::string_view b) noexcept;

// Whether `path` equals `base` or lies below it, component-wise.
bool starts_with(std::string_view path, std::string_view base) noexcept;

// Whether `ancestor` lies strictly above `path`, component-wise.
bool is_strict_ancestor(std::string_view ancestor, std::string_view path) noexcept;

// The cleaned components of `path` after `base`, joined by "/" ("" when equal), or nothing when `path`
// does not start with `base`.
std::optional<std::string> relative_to(std::string_view path, std::string_view base);

// The byte-wise form of `relative_to` for hot loops over paths already spelled one way (cleaned, or as a
// tool wrote them): the rest of `path` after `dir` and one "/" ("" when `path` is `dir` itself), or nothing.
// No cleaning: "/w/srcx" is not below "/w/src", "a//b" below "a" gives "/b", and a `dir` that is empty or
// ends in "/" (the root) matches only paths continuing with one more "/". For cleaned paths and a `dir`
// other than "" and "/", the result equals `relative_to`.
constexpr std::optional<std::string_view> strip_dir_prefix(std::string_view path, std::string_view dir) noexcept {
  if (!path.starts_with(dir)) return std::nullopt;
  if (path.size() == dir.size()) return path.substr(path.size());
  if (path[dir.size()] != '/') return std::nullopt;
  return path.substr(dir.size() + 1);
}

// Whether the path is absolute and names the root itself ("/", "//", "/.").
bool is_root(std::string_view path) noexcept;

// Three-way component-wise comparison (<0, 0, >0).
int compare(std::string_view a, std::string_view b) noexcept;

// Orders by `compare`; usable as a transparent comparator of ordered containers.
struct Less {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return compare(a, b) < 0; }
};

// Number of components other than the root.
std::size_t component_count(std::string_view path) noexcept;

// The directory part of a path, lexically: trailing separators (not a lone root) dropped, then the text
// before the last component with its own trailing separators dropped. Nothing for "", the root and a
// bare name ("db" has none; "/db" has "/"; "a/b/" has "a"; "a//b" has "a"). No cleaning beyond that:
// "a/./b" has "a/.".
std::optional<std::string_view> parent(std::string_view path) noexcept;

// The last component of a path after trailing separators are dropped; "" for the root and for "".
std::string_view file_name(std::string_view path) noexcept;

// Paths cleaned, sorted by `compare` and without duplicates.
std::vector<std::string> sorted_unique(std::vector<std::string> paths);

}  // namespace common::path
