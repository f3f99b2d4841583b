/*
 * Looks up a user's home directory; the entry's strings live in a local buffer, so the path is
 * copied out before returning.
 */
#include "platform/proc/user.h"

#include <pwd.h>

namespace platform::proc {

std::optional<std::string> home_of_user(const std::string& user) {
  struct passwd pw {};
  struct passwd* result = nullptr;
  std::string buf(16384, '\0');
  // An unknown user is no error to the call: it returns 0 with a null `result`, so both are
  // checked.
  if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &result) != 0 || !result || !pw.pw_dir) {
    return std::nullopt;
  }
  return std::string(pw.pw_dir);
}

}  // namespace platform::proc
