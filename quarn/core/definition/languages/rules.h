// One rule set per language kind. Each reads the line under a cursor at pos 0 and yields the span
// of the name the line defines, or none. They share the steps of line_cursor.h.
#pragma once

#include "quarn/core/definition/line_cursor.h"

namespace quarn_search::definition {

OptSpan rust_definition_name(LineCursor& c) noexcept;
OptSpan python_definition_name(LineCursor& c) noexcept;
OptSpan go_definition_name(LineCursor& c) noexcept;
OptSpan javascript_definition_name(LineCursor& c) noexcept;
OptSpan lua_definition_name(LineCursor& c) noexcept;
OptSpan c_family_definition_name(LineCursor& c) noexcept;
OptSpan java_family_definition_name(LineCursor& c) noexcept;
OptSpan kotlin_definition_name(LineCursor& c) noexcept;
OptSpan scala_definition_name(LineCursor& c) noexcept;
OptSpan swift_definition_name(LineCursor& c) noexcept;
OptSpan ruby_definition_name(LineCursor& c) noexcept;
OptSpan elixir_definition_name(LineCursor& c) noexcept;
OptSpan zig_definition_name(LineCursor& c) noexcept;
OptSpan php_definition_name(LineCursor& c) noexcept;
OptSpan shell_definition_name(LineCursor& c) noexcept;
OptSpan ml_family_definition_name(LineCursor& c) noexcept;
OptSpan haskell_definition_name(LineCursor& c) noexcept;

}  // namespace quarn_search::definition
