/*
 * Looks up home directories with the reentrant passwd calls, whose strings live in the caller's
 * buffer, so each result is copied out before that buffer is freed.
 */
#include "platform/user/home.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace platform::user {

std::optional<std::string> home_directory() {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no limit to suggest.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
      *result->pw_dir)
    return std::string(result->pw_dir);
  return std::nullopt;
}

std::optional<std::string> home_of_user(const std::string& user) {
  struct passwd pw {};
  struct passwd* result = nullptr;
  std::string buf(16384, '\0');
  // An unknown user can give 0 with a null result, so both are checked.
  if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &result) != 0 || !result || !pw.pw_dir) {
    return std::nullopt;
  }
  return std::string(pw.pw_dir);
}

}  // namespace platform::user
