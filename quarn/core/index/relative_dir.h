// Expressing a path as a directory inside an index: the form directory paths and scopes have there
// (each component followed by "/", the root itself the empty string). Pure; safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace quarn_search::scope {

struct RelativeDirError {
  struct Outside {
    std::string path;
    std::string root;
  };
  struct NotPlain {
    std::string remainder;
  };
  std::variant<Outside, NotPlain> value;

  // "{path} is outside the index root {root}" or "{remainder} must not contain root, prefix or parent
  // components".
  std::string display() const;
};

// `path` relative to `root` as "a/b/" (lossy UTF-8 per component), or why it cannot be one.
std::expected<std::string, RelativeDirError> index_relative_dir(std::string_view root, std::string_view path);

}  // namespace quarn_search::scope
