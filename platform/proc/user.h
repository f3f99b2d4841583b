// The user the process runs as and the system's user database. Safe from any thread (getpwnam_r).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform::proc {

// The effective user id of the process.
std::uint32_t effective_user_id() noexcept;

// The home directory the user database gives `user`; nothing for an unknown user or a failed look-up.
std::optional<std::string> home_of_user(const std::string& user);

}  // namespace platform::proc
