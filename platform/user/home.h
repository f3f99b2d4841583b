// Home directories as the system's user database records them: the running process's user's, or a named
// user's (for "~name/" paths).
// Thread-safety: any thread (reentrant look-up).
#pragma once

#include <optional>
#include <string>

namespace platform::user {

// The home directory of the process's real user in the password database; nothing when the user has no
// entry or the entry names none.
std::optional<std::string> home_directory();

// The home directory the user database gives `user`; nothing for an unknown user or a failed look-up.
std::optional<std::string> home_of_user(const std::string& user);

}  // namespace platform::user
