// Writing JSON strings byte by byte, as line-oriented peers expect them.
//
// The escaping is the minimum JSON requires: the quotation mark and the backslash, the five control bytes
// with short escapes (\b \t \n \f \r), every other byte below 0x20 as \u00xx in lowercase hex. Every other
// byte, including '/', 0x7F and all non-ASCII bytes, is copied unchanged, so the caller is responsible for
// handing in valid UTF-8 (see utf8.h) when the peer needs it.
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "common/hex/hex.h"

namespace common::jsonl {

// Writes `text` as a JSON string literal, quotes included, through `put(std::string_view)`: runs of bytes
// that need no escape go out whole, each escape as one piece.
template <typename Put>
void write_json_string(Put&& put, std::string_view text) {
  put(std::string_view("\"", 1));
  std::size_t run = 0;  // start of the current run of bytes copied unchanged
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    if (i > run) put(text.substr(run, i - run));
    run = i + 1;
    switch (byte) {
      case '"': put(std::string_view("\\\"")); break;
      case '\\': put(std::string_view("\\\\")); break;
      case 0x08: put(std::string_view("\\b")); break;
      case 0x09: put(std::string_view("\\t")); break;
      case 0x0A: put(std::string_view("\\n")); break;
      case 0x0C: put(std::string_view("\\f")); break;
      case 0x0D: put(std::string_view("\\r")); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', common::hex::kDigits[byte >> 4], common::hex::kDigits[byte & 15]};
        put(std::string_view(esc, 6));
      }
    }
  }
  if (text.size() > run) put(text.substr(run));
  put(std::string_view("\"", 1));
}

// Appends `text` as a JSON string literal, quotes included.
void append_json_string(std::string& out, std::string_view text);

}  // namespace common::jsonl
