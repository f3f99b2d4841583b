/*
 * Decodes one MessagePack value into a tagged request. The top-level step finds the kind, then a
 * per-kind reader fills the payload. Records share one generic routine driven by field tables: it
 * works out which field comes next and hands the index to a callback that reads the value. Errors
 * travel in the reader, so helpers return placeholders after a failure and the entry point checks
 * the reader before giving out a result. Name tables, enum values and callback cases are tied
 * together by position.
 */
#include "quarn/service/program_request.h"

#include <array>
#include <span>

#include <fmt/format.h>

#include "common/utf8/utf8.h"
#include "quarn/service/msgpack.h"

namespace quarn_service {
namespace {

using msgpack::Head;
using msgpack::Reader;
using T = Head::Type;
using Kind = DecodeError::Kind;

// The index of a name is cast straight to ProgramRequest::Kind, so both must keep the same order;
// decode() also tests some of these positions as plain numbers.
constexpr std::array<std::string_view, 13> kRequestNames = {
    "SearchFiles", "SearchDirectories", "SearchMixed", "Glob", "Grep", "MultiGrep", "WaitReady",
    "IsScanning", "Progress", "Rescan", "Repository", "Changed", "Close"};
constexpr std::array<std::string_view, 3> kGrepModeNames = {"PlainText", "Regex", "Fuzzy"};
constexpr std::array<std::string_view, 4> kDefinitionModeNames = {"Off", "Classify", "DefinitionOnly", "UsageOnly"};

void fail_unknown_variant(Reader& r, std::string_view met, std::span<const std::string_view> names) {
  std::string list;
  for (const auto name : names) {
    if (!list.empty()) list += ", ";
    list += fmt::format("`{}`", name);
  }
  r.fail(Kind::Value, fmt::format("unknown variant `{}`, expected one of {}", met, list));
}

// A variant named by str, bin or an unsigned position; anything else is not an identifier. 0 after a
// failure.
std::size_t identifier(Reader& r, const Head& h, std::span<const std::string_view> names) {
  switch (h.type) {
    case T::Str:
    case T::Bin: {
      const std::string_view name = h.type == T::Str ? r.text(h) : r.bytes(h);
      if (!r.ok()) return 0;
      for (std::size_t k = 0; k < names.size(); ++k) {
        if (names[k] == name) return k;
      }
      fail_unknown_variant(r, common::utf8::to_lossy(name), names);
      return 0;
    }
    case T::UInt:
      // The range test comes before the narrowing cast. With the three grep modes, 2 gives Fuzzy
      // and 3 fails.
      if (h.u < names.size()) return static_cast<std::size_t>(h.u);
      r.fail(Kind::Value, fmt::format("invalid value: {}, expected variant index 0 <= i < {}",
                                      msgpack::integer_text(h), names.size()));
      return 0;
    default:
      r.fail_type(h, "variant identifier");
      return 0;
  }
}

// A unit variant's payload in its one-entry map must be nil.
void fail_marker(Reader& r, const Head& h) {
  r.fail(Kind::Type, fmt::format("wrong msgpack marker {}", Reader::marker_name(h.marker)));
}

// A one-entry map holding `h`'s payload must be a map of exactly one entry.
void require_single_entry(Reader& r, const Head& h) {
  if (h.len != 1) r.fail(Kind::Length, fmt::format("array had incorrect length, expected {}", h.len));
}

// A payload-less enum value (GrepMode, DefinitionMode).
std::size_t unit_enum(Reader& r, std::span<const std::string_view> names) {
  // The bare name "Regex" and the map {"Regex": nil} both yield 1. The index means something only
  // while the reader is ok.
  const Head h = r.head();
  if (h.type != T::Map) return identifier(r, h, names);
  require_single_entry(r, h);
  r.enter();
  const std::size_t k = identifier(r, r.head(), names);
  const Head v = r.head();
  if (v.type != T::Nil) fail_marker(r, v);
  r.leave();
  return k;
}

// Accepts a signed encoding as long as its value is not negative: an int8 holding 5 gives 5, while
// -1 fails. The expected text only goes into the error message.
std::uint64_t read_uint(Reader& r, std::string_view expected) {
  const Head h = r.head();
  if (h.type == T::UInt) return h.u;
  if (h.type == T::SInt) {
    if (h.i >= 0) return static_cast<std::uint64_t>(h.i);
    r.fail(Kind::Value, fmt::format("invalid value: {}, expected {}", msgpack::integer_text(h), expected));
    return 0;
  }
  r.fail_type(h, expected);
  return 0;
}

bool read_bool(Reader& r) {
  const Head h = r.head();
  if (h.type != T::Bool) r.fail_type(h, "a boolean");
  return h.boolean;
}

// Writes into the caller's string, so a record field is filled in place with its own copy.
void read_string(Reader& r, std::string_view expected, std::string& out) {
  const Head h = r.head();
  if (h.type == T::Str) {
    out.assign(r.text(h));
    return;
  }
  if (h.type == T::Bin) {
    const std::string_view b = r.bytes(h);
    // Raw bytes need their own UTF-8 check. They are assigned even if it fails, as the whole
    // request is dropped then.
    if (!msgpack::valid_utf8(b)) r.fail(Kind::Value, fmt::format("invalid value: byte array, expected {}", expected));
    out.assign(b);
    return;
  }
  r.fail_type(h, expected);
}

std::string read_string(Reader& r, std::string_view expected) {
  std::string out;
  read_string(r, expected, out);
  return out;
}

void read_optional_string(Reader& r, std::optional<std::string>& out) {
  if (r.take_nil()) {
    out.reset();
  } else {
    read_string(r, "a string", out.emplace());
  }
}

std::vector<std::string> read_string_list(Reader& r, std::string_view element_expected) {
  const Head h = r.head();
  std::vector<std::string> out;
  if (h.type == T::Bin) {
    // A bin is a list of byte integers, none of which is a string.
    const std::string_view b = r.bytes(h);
    // An empty bin holds no wrong element and so gives an empty list. A bin starting with byte 65
    // fails and names integer 65.
    if (!b.empty()) {
      r.fail(Kind::Type, fmt::format("invalid type: integer `{}`, expected {}", static_cast<unsigned char>(b[0]),
                                     element_expected));
    }
    return out;
  }
  if (h.type != T::Array) {
    r.fail_type(h, "a sequence");
    return out;
  }
  r.enter();
  // The length is only a claim in the header, up to 4294967295, so the reservation is capped by
  // what the reader has left.
  out.reserve(std::min<std::size_t>(h.len, r.remaining()));
  for (std::uint32_t k = 0; k < h.len && r.ok(); ++k) out.push_back(read_string(r, element_expected));
  r.leave();
  return out;
}

// The place of a field in its table is its index everywhere: array position, integer map key and
// the number handed to the callback. The required flag matters for maps alone.
struct Field {
  std::string_view name;
  bool required;
};

// The first text is used when the value has the wrong type, the second when an array is too short.
// The element count in it is written by hand and must follow the table.
struct RecordShape {
  std::string_view expecting;      // "struct SearchRequest"
  std::string_view expecting_len;  // "struct SearchRequest with 5 elements"
  std::span<const Field> fields;
};

// Reads one record in array or map form; `set(reader, field_index)` reads the value of one field.
template <class Set>
void read_record(Reader& r, const Head& h, const RecordShape& shape, Set&& set) {
  const std::size_t n = shape.fields.size();
  if (h.type == T::Bin) {
    // A bin stands for an array of its bytes: decode that array instead.
    const std::string_view b = r.bytes(h);
    std::string body;
    // A bin with the single byte 30 given for WaitReady becomes the array [30], so timeout_ms is
    // 30.
    msgpack::Writer w(body);
    w.array(static_cast<std::uint32_t>(b.size()));
    for (const char c : b) w.uint(static_cast<unsigned char>(c));
    w.finish();
    Reader sub(body);
    // This recurses just once, as the new head is an array. The callback takes its reader as an
    // argument so that it can read from sub here.
    read_record(sub, sub.head(), shape, set);
    // Moves the inner failure to the reader that the caller checks; otherwise it would be lost.
    if (!sub.ok()) r.fail(sub.take_error());
    return;
  }
  if (h.type == T::Array) {
    r.enter();
    for (std::size_t k = 0; k < n && k < h.len && r.ok(); ++k) set(r, k);
    // An array needs even the optional fields, as nil if unset: a search request with 4 elements
    // fails, though a map may leave out current_file.
    if (h.len < n) r.fail(Kind::Length, fmt::format("invalid length {}, expected {}", h.len, shape.expecting_len));
    if (h.len > n) r.fail(Kind::Length, fmt::format("array had incorrect length, expected {}", n));
    r.leave();
    return;
  }
  if (h.type != T::Map) {
    r.fail_type(h, shape.expecting);
    return;
  }
  r.enter();
  // Bit k is set once field k was met. This allows at most 32 fields in a shape; the largest here
  // has 11.
  std::uint32_t seen = 0;
  for (std::uint32_t e = 0; e < h.len && r.ok(); ++e) {
    const Head key = r.head();
    std::size_t k = n;
    if (key.type == T::Str || key.type == T::Bin) {
      // Known names are ASCII, so only a str key that names no field needs the UTF-8 check.
      const std::string_view name = r.bytes(key);
      for (k = 0; k < n && shape.fields[k].name != name; ++k) {
      }
      if (k == n && key.type == T::Str && !msgpack::valid_utf8(name)) r.fail_utf8(name);
    } else if (key.type == T::UInt) {
      // A position past the last field counts as unknown and is skipped, not rejected.
      k = key.u < n ? static_cast<std::size_t>(key.u) : n;
    } else {
      r.fail_type(key, "field identifier");
    }
    if (k == n) {
      // The value must still be consumed, or it would be taken for the next key.
      r.skip();
      continue;
    }
    // Names and positions share the bits, so a map with both "query" and 0 is caught as a
    // duplicate.
    if (seen & (1u << k)) r.fail(Kind::Field, fmt::format("duplicate field `{}`", shape.fields[k].name));
    seen |= 1u << k;
    set(r, k);
  }
  for (std::size_t k = 0; k < n; ++k) {
    if (shape.fields[k].required && !(seen & (1u << k))) {
      r.fail(Kind::Field, fmt::format("missing field `{}`", shape.fields[k].name));
    }
  }
  r.leave();
}

// The order must match the switch in read_search, and kGlobFields must agree with it from index 1
// on.
constexpr Field kSearchFields[] = {
    {"query", true}, {"current_file", false}, {"offset", true}, {"limit", true}, {"exclude_frecency", true}};
constexpr Field kGlobFields[] = {
    {"pattern", true}, {"current_file", false}, {"offset", true}, {"limit", true}, {"exclude_frecency", true}};
constexpr Field kCursorFields[] = {{"index", true}, {"offset", true}};
// Indexes 0 to 10 are the case numbers in read_options; inserting a field shifts the later cases
// and their wire positions.
constexpr Field kOptionFields[] = {
    {"max_file_size", true},  {"max_matches_per_file", true}, {"smart_case", true},
    {"cursor", false},        {"page_size", true},            {"time_budget_ms", true},
    {"enforce_time_budget", true}, {"before_context", true},  {"after_context", true},
    {"classify_definitions", true}, {"exclude_frecency", true}};
constexpr Field kGrepFields[] = {{"query", true}, {"mode", true}, {"ai_syntax", true}, {"options", true}};
constexpr Field kMultiGrepFields[] = {{"patterns", true}, {"constraints", false}, {"options", true}};
constexpr Field kWaitReadyFields[] = {{"timeout_ms", true}};
constexpr Field kChangedFields[] = {{"paths", true}};

const RecordShape kSearchShape{"struct SearchRequest", "struct SearchRequest with 5 elements", kSearchFields};
const RecordShape kGlobShape{"struct GlobRequest", "struct GlobRequest with 5 elements", kGlobFields};
const RecordShape kCursorShape{"struct GrepCursor", "struct GrepCursor with 2 elements", kCursorFields};
const RecordShape kOptionsShape{"struct GrepOptions", "struct GrepOptions with 11 elements", kOptionFields};
const RecordShape kGrepShape{"struct GrepRequest", "struct GrepRequest with 4 elements", kGrepFields};
const RecordShape kMultiGrepShape{"struct MultiGrepRequest", "struct MultiGrepRequest with 3 elements",
                                  kMultiGrepFields};
const RecordShape kWaitReadyShape{"struct variant ProgramRequest::WaitReady",
                                  "struct variant ProgramRequest::WaitReady with 1 element", kWaitReadyFields};
const RecordShape kChangedShape{"struct variant ProgramRequest::Changed",
                                "struct variant ProgramRequest::Changed with 1 element", kChangedFields};

template <class Req>
void read_search(Reader& r, const Head& h, const RecordShape& shape, Req& q) {
  read_record(r, h, shape, [&](Reader& rr, std::size_t k) {
    switch (k) {
      case 0:
        // Must be a compile-time choice, since GlobRequest has no query member and SearchRequest
        // no pattern.
        if constexpr (std::is_same_v<Req, SearchRequest>) {
          read_string(rr, "a string", q.query);
        } else {
          read_string(rr, "a string", q.pattern);
        }
        break;
      case 1: read_optional_string(rr, q.current_file); break;
      case 2: q.offset = read_uint(rr, "usize"); break;
      case 3: q.limit = read_uint(rr, "usize"); break;
      default: q.exclude_frecency = read_bool(rr); break;
    }
  });
}

void read_cursor(Reader& r, GrepCursor& c) {
  read_record(r, r.head(), kCursorShape, [&](Reader& rr, std::size_t k) {
    if (k == 0) {
      read_string(rr, "a string", c.index);
    } else {
      c.offset = read_uint(rr, "usize");
    }
  });
}

void read_options(Reader& r, GrepOptions& o) {
  read_record(r, r.head(), kOptionsShape, [&](Reader& rr, std::size_t k) {
    switch (k) {
      case 0: o.max_file_size = read_uint(rr, "u64"); break;
      case 1: o.max_matches_per_file = read_uint(rr, "usize"); break;
      case 2: o.smart_case = read_bool(rr); break;
      case 3:
        if (rr.take_nil()) {
          o.cursor.reset();
        } else {
          read_cursor(rr, o.cursor.emplace());
        }
        break;
      case 4: o.page_size = read_uint(rr, "usize"); break;
      case 5: o.time_budget_ms = read_uint(rr, "u64"); break;
      case 6: o.enforce_time_budget = read_bool(rr); break;
      case 7: o.before_context = read_uint(rr, "usize"); break;
      case 8: o.after_context = read_uint(rr, "usize"); break;
      // The index is below 4 even after a failure, so the cast gives a declared DefinitionMode.
      case 9: o.classify_definitions = static_cast<DefinitionMode>(unit_enum(rr, kDefinitionModeNames)); break;
      default: o.exclude_frecency = read_bool(rr); break;
    }
  });
}

void read_grep(Reader& r, const Head& h, GrepRequest& g) {
  read_record(r, h, kGrepShape, [&](Reader& rr, std::size_t k) {
    switch (k) {
      case 0: read_string(rr, "a string", g.query); break;
      case 1: g.mode = static_cast<GrepMode>(unit_enum(rr, kGrepModeNames)); break;
      case 2: g.ai_syntax = read_bool(rr); break;
      default: read_options(rr, g.options); break;
    }
  });
}

void read_multi_grep(Reader& r, const Head& h, MultiGrepRequest& m) {
  read_record(r, h, kMultiGrepShape, [&](Reader& rr, std::size_t k) {
    switch (k) {
      case 0: m.patterns = read_string_list(rr, "a string"); break;
      case 1: read_optional_string(rr, m.constraints); break;
      default: read_options(rr, m.options); break;
    }
  });
}

// The kind must be set before this call. It picks the payload alternative, and emplace() hands out
// a reference so that most records are decoded inside the variant.
void read_payload(Reader& r, ProgramRequest& req) {
  const Head h = r.head();
  using K = ProgramRequest::Kind;
  switch (req.kind) {
    case K::SearchFiles:
    case K::SearchDirectories:
    case K::SearchMixed: read_search(r, h, kSearchShape, req.payload.emplace<SearchRequest>()); return;
    case K::Glob: read_search(r, h, kGlobShape, req.payload.emplace<GlobRequest>()); return;
    case K::Grep: read_grep(r, h, req.payload.emplace<GrepRequest>()); return;
    case K::MultiGrep: read_multi_grep(r, h, req.payload.emplace<MultiGrepRequest>()); return;
    case K::WaitReady: {
      WaitReadyRequest w;
      read_record(r, h, kWaitReadyShape, [&](Reader& rr, std::size_t) { w.timeout_ms = read_uint(rr, "u64"); });
      req.payload = w;
      return;
    }
    case K::Changed: {
      ChangedRequest c;
      read_record(r, h, kChangedShape,
                  [&](Reader& rr, std::size_t) { c.paths = read_string_list(rr, "path string"); });
      req.payload = std::move(c);
      return;
    }
    default:
      if (h.type != T::Nil) fail_marker(r, h);
      return;
  }
}

// A map carries the kind and its payload, as in {"WaitReady": {"timeout_ms": 500}}; anything else
// must be a bare kind such as "Close".
void decode(Reader& r, ProgramRequest& req) {
  const Head h = r.head();
  if (h.type == T::Map) {
    require_single_entry(r, h);
    r.enter();
    req.kind = static_cast<ProgramRequest::Kind>(identifier(r, r.head(), kRequestNames));
    read_payload(r, req);
    r.leave();
    return;
  }
  const std::size_t k = identifier(r, h, kRequestNames);
  req.kind = static_cast<ProgramRequest::Kind>(k);
  // A failed lookup returns 0, which the next test would take for SearchFiles.
  if (!r.ok()) return;
  // Positions 0 to 5 are SearchFiles to MultiGrep; 6 is WaitReady and 11 is Changed. These need a
  // payload, so a bare name is refused, while 7 to 10 and 12 pass.
  if (k <= 5) r.fail(Kind::Type, "invalid type: unit variant, expected newtype variant");
  if (k == 6 || k == 11) r.fail(Kind::Type, "invalid type: unit variant, expected struct variant");
}

}  // namespace

// The result is built in place and filled through a reference, then dropped if the reader holds a
// failure, so no half-decoded request gets out.
std::expected<ProgramRequest, DecodeError> decode_program_request(std::string_view body) {
  std::expected<ProgramRequest, DecodeError> out(std::in_place);
  Reader r(body);
  decode(r, *out);
  if (!r.ok()) return std::unexpected(r.take_error());
  return out;
}

}  // namespace quarn_service
