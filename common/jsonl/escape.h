// Writing JSON strings byte by byte, as line-oriented peers expect them.
//
// append_json_string escapes the minimum JSON requires: the quotation mark and the backslash, the five
// control bytes with short escapes (\b \t \n \f \r), every other byte below 0x20 as \u00xx in lowercase hex.
// Every other byte, including '/', 0x7F and all non-ASCII bytes, is copied unchanged, so the caller is
// responsible for handing in valid UTF-8 (see utf8.h) when the peer needs it.
// Thread-safe: pure function.
#pragma once

#include <string>
#include <string_view>

namespace common::jsonl {

// Appends `text` as a JSON string literal, quotes included.
void append_json_string(std::string& out, std::string_view text);

}  // namespace common::jsonl
