// The import-line test: does a matched source line import, use, require or include something?
//
// Result ordering calls it for matches that are not definitions, to tell import lines from
// ordinary matches. The line is taken without its terminator. Pure, allocation-free, safe from
// any thread; never fails (invalid UTF-8 simply stops the leading-whitespace trim).
#pragma once

#include <string_view>

namespace quarn_search {

// After its leading Unicode whitespace, the line starts with (exactly, case-sensitively):
// "import" or "use" and a space or tab; "from", a space and a quote (" or '); "require(" or
// "require ("; or "#", any ASCII blanks, "include" and a space or tab.
bool is_import_line(std::string_view line) noexcept;

}  // namespace quarn_search
