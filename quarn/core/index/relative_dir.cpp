#include "quarn/core/index/relative_dir.h"

#include <fmt/format.h>

#include "quarn/core/error/lossy_utf8.h"
#include "quarn/core/index/path_components.h"

namespace quarn_search::scope {

std::string RelativeDirError::display() const {
  if (const auto* o = std::get_if<Outside>(&value))
    return fmt::format("{} is outside the index root {}", to_lossy_utf8(o->path), to_lossy_utf8(o->root));
  const auto& n = std::get<NotPlain>(value);
  return fmt::format("{} must not contain root, prefix or parent components", to_lossy_utf8(n.remainder));
}

std::expected<std::string, RelativeDirError> index_relative_dir(std::string_view root, std::string_view path) {
  namespace pc = path_components;
  auto rest = pc::strip_prefix(path, root);
  if (!rest)
    return std::unexpected(RelativeDirError{RelativeDirError::Outside{std::string(path), std::string(root)}});
  std::string out;
  for (const auto& c : *rest) {
    switch (c.kind) {
      case pc::Kind::CurDir:
        break;
      case pc::Kind::Normal:
        out += to_lossy_utf8(c.text);
        out += '/';
        break;
      case pc::Kind::Root:
      case pc::Kind::ParentDir: {
        std::string remainder;
        for (const auto& r : *rest) {
          if (!remainder.empty() && remainder.back() != '/') remainder += '/';
          remainder += r.text;
        }
        return std::unexpected(RelativeDirError{RelativeDirError::NotPlain{std::move(remainder)}});
      }
    }
  }
  return out;
}

}  // namespace quarn_search::scope
