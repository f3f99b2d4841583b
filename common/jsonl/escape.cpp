/*
 * Appends each escaped piece directly to the caller's string, without a temporary.
 */
#include "common/jsonl/escape.h"

namespace common::jsonl {

void append_json_string(std::string& out, std::string_view text) {
  write_json_string([&out](std::string_view piece) { out.append(piece); }, text);
}

}  // namespace common::jsonl
