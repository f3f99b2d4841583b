// Small byte-string helpers for reading git's pointer and configuration files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "quarn/core/error/lossy_utf8.h"

namespace quarn_search {

// Trims Unicode white space (UTF-8 encoded) from both ends.
std::string_view trim_unicode_space(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);
// Initialises libgit2 once per process (safe from any thread).
void ensure_libgit2();

}  // namespace quarn_search
