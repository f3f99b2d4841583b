// Git compares the words of its configuration files (key names, "true"/"yes"/"on", "reftable") without
// regard to ASCII case.
#pragma once

#include <string_view>

namespace quarn_search {

// Equal bytes, ASCII letters compared without case; other bytes (UTF-8 included) must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace quarn_search
