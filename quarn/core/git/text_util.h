// Small byte-string helpers for reading git's pointer and configuration files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/utf8/utf8.h"

namespace quarn_search {

bool ascii_iequals(std::string_view a, std::string_view b);
// Initialises libgit2 once per process (safe from any thread).
void ensure_libgit2();

}  // namespace quarn_search
