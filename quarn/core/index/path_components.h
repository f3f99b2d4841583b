// Forwarding names kept only for quarn/core/picker until it reads common/path/path.h directly; new code
// uses common::path. The rules are common::path's (a leading "." is dropped like any other ".").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/path/path.h"

namespace quarn_search::path_components {

inline bool equal(std::string_view a, std::string_view b) { return common::path::equal(a, b); }

inline std::optional<std::vector<common::path::Component>> strip_prefix(std::string_view path,
                                                                        std::string_view prefix) {
  if (!common::path::starts_with(path, prefix)) return std::nullopt;
  auto rest = common::path::components(path);
  rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(common::path::components(prefix).size()));
  return rest;
}

inline std::optional<std::string> relative(std::string_view path, std::string_view base) {
  return common::path::relative_to(path, base);
}

inline std::string lexically_normal(std::string_view path) { return common::path::clean(path); }

}  // namespace quarn_search::path_components
