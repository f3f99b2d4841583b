// Forwarding names kept only for quarn/core/picker until it calls common/utf8/utf8.h directly; new code
// uses common::utf8::to_lossy and common::utf8::is_valid.
#pragma once

#include <string>
#include <string_view>

#include "common/utf8/utf8.h"

namespace quarn_search {

inline bool is_valid_utf8(std::string_view bytes) { return common::utf8::is_valid(bytes); }
inline std::string to_lossy_utf8(std::string_view bytes) { return common::utf8::to_lossy(bytes); }

}  // namespace quarn_search
