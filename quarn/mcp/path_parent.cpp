/*
 * Trims trailing slashes before splitting, since "a/b/" would otherwise yield "a/b" as its parent;
 * a lone "/" survives the trim and is then refused.
 */
#include "quarn/mcp/path_parent.h"

namespace quarn_mcp {

std::optional<std::filesystem::path> parent_part(const std::filesystem::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::filesystem::path p(text);
  if (!p.has_relative_path()) return std::nullopt;  // "" or "/"
  std::filesystem::path parent = p.parent_path();
  if (parent.empty()) return std::nullopt;
  return parent;
}

}  // namespace quarn_mcp
