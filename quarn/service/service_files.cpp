/*
 * Derives a 16-byte build id from a build identity or from an executable's file name, and gives
 * nothing if the input does not fit.
 */
#include "quarn/service/service_files.h"

#include <algorithm>

#include "common/hex/hex.h"
#include "common/utf8/utf8.h"

namespace quarn_service {

std::optional<ServiceFiles> ServiceFiles::for_build(std::string_view build) {
  if (build.size() < 16) return std::nullopt;
  const std::string_view id = build.substr(0, 16);
  // A two-byte character on bytes 16 and 17 makes cut() stop at 15, so there is no id.
  if (common::utf8::cut(build, 16).size() != 16 || !common::utf8::is_valid(id)) return std::nullopt;
  return ServiceFiles(std::string(id));
}

std::optional<ServiceFiles> ServiceFiles::from_executable(std::string_view name) {
  constexpr std::string_view kPrefix = "quarn-mcp-";
  if (name.size() != kPrefix.size() + 16 || !name.starts_with(kPrefix)) return std::nullopt;
  // Exactly 16 characters remain, as the full length was checked.
  const std::string_view id = name.substr(kPrefix.size());
  const bool hex = std::all_of(id.begin(), id.end(), [](char c) { return common::hex::digit_value(c) >= 0; });
  if (!hex) return std::nullopt;
  return ServiceFiles(std::string(id));
}

}  // namespace quarn_service
