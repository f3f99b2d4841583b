#include "common/path/home.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace common::path {

std::optional<std::string> home_directory() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
      *result->pw_dir)
    return std::string(result->pw_dir);
  return std::nullopt;
}

std::string expand_tilde(std::string_view path) { return expand_tilde(path, home_directory()); }

std::string expand_tilde(std::string_view path, const std::optional<std::string>& home) {
  if (path.size() >= 2 && path[0] == '~' && path[1] == '/' && home) {
    std::string out = *home;
    const std::string_view rest = path.substr(2);
    if (!rest.empty()) {
      if (!out.empty() && out.back() != '/') out.push_back('/');
      out.append(rest);
    }
    return out;
  }
  return std::string(path);
}

}  // namespace common::path
