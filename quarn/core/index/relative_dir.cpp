/*
 * Strips the root from a path and rebuilds the remainder component by component, closing each with
 * "/". The error keeps the offending strings themselves, so display() can build its message later
 * without the caller's arguments.
 */
#include "quarn/core/index/relative_dir.h"

#include <fmt/format.h>

#include "common/utf8/utf8.h"
#include "common/path/path.h"

namespace quarn_search::scope {

std::string RelativeDirError::display() const {
  if (const auto* o = std::get_if<Outside>(&value))
    return fmt::format("{} is outside the index root {}", common::utf8::to_lossy(o->path), common::utf8::to_lossy(o->root));
  const auto& n = std::get<NotPlain>(value);
  return fmt::format("{} must not contain root, prefix or parent components", common::utf8::to_lossy(n.remainder));
}

std::expected<std::string, RelativeDirError> index_relative_dir(std::string_view root, std::string_view path) {
  namespace cp = common::path;
  auto rest = cp::relative_to(path, root);
  if (!rest)
    return std::unexpected(RelativeDirError{RelativeDirError::Outside{std::string(path), std::string(root)}});
  // With no components left the loop never runs and the result is the empty string.
  std::string out;
  cp::Components it(*rest);
  while (auto c = it.next()) {
    // A single component that is not plain rejects the whole path; the partly built `out` is
    // dropped.
    if (c->kind != cp::Kind::Normal)
      return std::unexpected(RelativeDirError{RelativeDirError::NotPlain{std::move(*rest)}});
    out += common::utf8::to_lossy(c->text);
    out += '/';
  }
  return out;
}

}  // namespace quarn_search::scope
