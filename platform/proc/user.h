// The system's user database (the running process's own user id is platform/process/this_process.h's).
// Safe from any thread (getpwnam_r).
#pragma once

#include <optional>
#include <string>

namespace platform::proc {

// The home directory the user database gives `user`; nothing for an unknown user or a failed look-up.
std::optional<std::string> home_of_user(const std::string& user);

}  // namespace platform::proc
