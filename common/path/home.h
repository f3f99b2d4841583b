// The user's home directory and "~/" expansion. `home_directory` reads the environment and the password
// database; `expand_tilde` with a given home is pure. Safe from any thread (getpwuid_r).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common::path {

// $HOME when set and not empty, else the password database entry of the real user.
std::optional<std::string> home_directory();

// "~/x" becomes <home>/x when a home directory is known; anything else (including "~" alone and
// "~user/x") is returned unchanged. "~/" alone becomes the home directory.
std::string expand_tilde(std::string_view path, const std::optional<std::string>& home);
// Same, with `home_directory()`.
std::string expand_tilde(std::string_view path);

}  // namespace common::path
