// The wording of JSON reading failures shared by the line protocols that read records with `read_json`:
// a syntax error kind as text ("EOF while parsing an object", "trailing characters", ...) and a value as
// an error message names it (null, boolean `true`, integer `5`, floating point `1.5`, string "a",
// sequence, map), as in "invalid type: string \"7\", expected u32".
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/jsonl/json_tree.h"

namespace common::jsonl {

std::string_view syntax_message(JsonErrorKind kind);
std::string describe_json(const JsonNode& node);

}  // namespace common::jsonl
