// The home directory of the user running the process, as the system's user database records it.
// Thread-safety: any thread (reentrant look-up).
#pragma once

#include <optional>
#include <string>

namespace platform::user {

// The home directory of the process's real user in the password database; nothing when the user has no
// entry or the entry names none.
std::optional<std::string> home_directory();

}  // namespace platform::user
