/*
 * Finds the home directory and puts it in place of a leading "~/", copying other paths as they
 * are.
 */
#include "common/path/home.h"

#include <cstdlib>

#include "platform/user/home.h"

namespace common::path {

std::optional<std::string> home_directory() {
  // An empty HOME counts as unset.
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  return platform::user::home_directory();
}

std::string expand_tilde(std::string_view path) { return expand_tilde(path, home_directory()); }

std::string expand_tilde(std::string_view path, const std::optional<std::string>& home) {
  if (path.size() >= 2 && path[0] == '~' && path[1] == '/' && home) {
    std::string out = *home;
    const std::string_view rest = path.substr(2);
    if (!rest.empty()) {
      // Home "/" with "~/x" gives "/x", not "//x".
      if (!out.empty() && out.back() != '/') out.push_back('/');
      out.append(rest);
    }
    return out;
  }
  return std::string(path);
}

}  // namespace common::path
