/*
 * Turns a tool call's JSON arguments into typed records and renders such records back as one fixed
 * text. Each record has a table that pairs JSON member names with decoder functions; a walk over
 * the JSON object looks each name up, stores the value and stops at the first error. The inner
 * decoders report errors as plain strings, which the public functions wrap into McpError as the
 * last step. The enum tables serve both directions: one column reads the JSON, another writes the
 * canonical text. Nothing mutable is shared, only constant tables and one constant empty object.
 */
#include "quarn/mcp/server/params.h"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>
#include <utility>

#include "quarn/core/error/debug_text.h"

namespace quarn_mcp {

using nlohmann::json;

namespace {

using Error = std::string;

// Declared ahead because the "patterns" row of kMultiGrepFields calls it before its definition.
std::expected<std::vector<std::string>, Error> string_or_list(const json& value);

// The one place where a plain error text gets its kind. The text passes through unchanged, so
// whatever a decoder words is what the caller reads.
template <class T>
std::expected<T, McpError> as_arguments_error(std::expected<T, Error> decoded) {
  if (!decoded) return std::unexpected(McpError{McpErrorKind::invalid_arguments, std::move(decoded.error())});
  return std::move(*decoded);
}

// "invalid type: F, expected E" names what was found like this.
std::string found(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    // The JSON parser stores non-negative integers as unsigned and negative ones as signed, so
    // each case reads its own type. Read as int64, 18446744073709551615 would print as -1.
    case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case json::value_t::number_float: return "floating point `" + canonical_number(v.get<double>()) + "`";
    case json::value_t::string: return "string " + quarn_search::debug_quote(v.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    default: return "map";
  }
}

// For "query": 5 this gives "invalid type: integer `5`, expected a string".
Error invalid_type(const json& v, std::string_view expected) {
  return "invalid type: " + found(v) + ", expected " + std::string(expected);
}

// Null is an error here, not an absent value, so a required text such as the query cannot be sent
// as null.
std::expected<std::string, Error> text(const json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

// JSON null and an absent member end up the same: both leave nullopt in the record. An empty
// string stays a present value.
std::expected<std::optional<std::string>, Error> optional_text(const json& v) {
  if (v.is_null()) return std::nullopt;
  auto t = text(v);
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string>(std::move(*t));
}

// Takes integers as well as floating point, so 20 is stored as 20.0; integers beyond 2^53 may lose
// their last digits. No range or sign is checked at this point.
std::expected<std::optional<double>, Error> optional_number(const json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  return std::optional<double>(v.get<double>());
}

std::expected<bool, Error> boolean(const json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

std::expected<std::optional<bool>, Error> optional_boolean(const json& v) {
  if (v.is_null()) return std::nullopt;
  auto b = boolean(v);
  if (!b) return std::unexpected(b.error());
  return std::optional<bool>(*b);
}

// `expected` words the error for a value that is no array; a bad element is reported by itself.
// ["a", 2] fails with "invalid type: integer `2`, expected a string", and the elements read before
// it are discarded.
std::expected<std::vector<std::string>, Error> strings(const json& v, std::string_view expected) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, expected));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return std::unexpected(invalid_type(e, "a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// [] gives an empty list that is present, null gives nullopt, and the canonical text keeps the two
// apart as Some([]) and None.
std::expected<std::optional<std::vector<std::string>>, Error> optional_list(const json& v) {
  if (v.is_null()) return std::nullopt;
  auto l = strings(v, "a sequence");
  if (!l) return std::unexpected(l.error());
  return std::optional<std::vector<std::string>>(std::move(*l));
}

// One enum value with its two spellings: json_name is compared with the client's text, canonical
// is what canonical_text prints.
template <class E>
struct Choice {
  const char* json_name;
  const char* canonical;
  E value;
};

// The size 3 is also fixed in the signatures of variant_named, optional_choice, canonical_name and
// RecordText::choice, so an enum with another number of values needs those changed too. A value
// without a row could not be decoded and would print as "?".
constexpr std::array<Choice<FilePatternMode>, 3> kFileModes{{{"fuzzy", "Fuzzy", FilePatternMode::Fuzzy},
                                                             {"glob", "Glob", FilePatternMode::Glob},
                                                             {"regex", "Regex", FilePatternMode::Regex}}};
constexpr std::array<Choice<PatternMode>, 3> kPatternModes{{{"auto", "Auto", PatternMode::Auto},
                                                            {"regex", "Regex", PatternMode::Regex},
                                                            {"literal", "Literal", PatternMode::Literal}}};
constexpr std::array<Choice<CaseMode>, 3> kCaseModes{{{"smart", "Smart", CaseMode::Smart},
                                                      {"sensitive", "Sensitive", CaseMode::Sensitive},
                                                      {"insensitive", "Insensitive", CaseMode::Insensitive}}};

// The match is exact and case-sensitive, so "Glob" fails although "glob" is known. The error lists
// the names in table order: "unknown variant `Glob`, expected one of `fuzzy`, `glob`, `regex`".
template <class E>
std::expected<E, Error> variant_named(std::string_view name, const std::array<Choice<E>, 3>& table) {
  for (const auto& c : table)
    if (name == c.json_name) return c.value;
  std::string err = "unknown variant `";
  err.append(name).append("`, expected one of ");
  for (std::size_t i = 0; i < table.size(); ++i) err.append(i ? ", `" : "`").append(table[i].json_name).append("`");
  return std::unexpected(err);
}

// A choice comes either as a string, "regex", or as an object with that name as its single key and
// null as the value, {"regex": null}. Both forms give the same enum value.
template <class E>
std::expected<std::optional<E>, Error> optional_choice(const json& v, const std::array<Choice<E>, 3>& table) {
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) {
    auto e = variant_named(v.get_ref<const std::string&>(), table);
    if (!e) return std::unexpected(e.error());
    return std::optional<E>(*e);
  }
  if (v.is_object()) {
    if (v.empty()) return std::unexpected("invalid value: map, expected map with a single key");
    // Object members are sorted by name, so this is the smallest key, not the one the client wrote
    // first. Its name and value are checked before the count: {"glob": 1, "regex": null} complains
    // about the integer, {"glob": null, "regex": null} about the second key.
    auto first = v.begin();
    auto e = variant_named(first.key(), table);
    if (!e) return std::unexpected(e.error());
    if (!first.value().is_null()) return std::unexpected(invalid_type(first.value(), "unit"));
    if (v.size() > 1) return std::unexpected("invalid value: map, expected map with a single key");
    return std::optional<E>(*e);
  }
  return std::unexpected(invalid_type(v, "string or map"));
}

template <class E>
const char* canonical_name(E value, const std::array<Choice<E>, 3>& table) {
  for (const auto& c : table)
    if (c.value == value) return c.canonical;
  return "?";
}

// Assigns a decoded member into its field, or returns the decoding error.
template <class T, class R>
std::optional<Error> assign(T& field, std::expected<R, Error> decoded) {
  // The result reads the other way round from std::expected: a filled optional means failure,
  // nullopt success. On failure the field keeps its earlier value.
  if (!decoded) return std::move(decoded.error());
  field = std::move(*decoded);
  return std::nullopt;
}

// Static, so that callers can bind a reference to it in place of absent arguments without copying
// or dangling.
const json& empty_object() {
  static const json empty = json::object();
  return empty;
}

// One member a record decodes: its JSON name and the decoder that stores it into the record (the error
// text when the value does not fit).
template <class P>
struct Field {
  std::string_view name;
  // A plain function pointer, which is why the rows use lambdas without captures; the record to
  // fill comes in as the first parameter.
  std::optional<Error> (*decode)(P&, const json&);
};

// The comparison is exact. Null means the table does not know the name, which its callers treat as
// a member to pass on or drop, not as an error.
template <class P, std::size_t N>
const Field<P>* field_named(const std::array<Field<P>, N>& table, std::string_view name) {
  for (const Field<P>& f : table)
    if (f.name == name) return &f;
  return nullptr;
}

// Rows shared by the records that have the field.
template <class P>
constexpr Field<P> kQueryRow{"query", [](P& p, const json& v) { return assign(p.query, text(v)); }};
// Reuses the decoder of "query", so both names write p.query. The walk has to refuse the second of
// them, or it would silently overwrite the first.
template <class P>
constexpr Field<P> kPatternRow{"pattern", kQueryRow<P>.decode};
template <class P>
constexpr Field<P> kPathRow{"path", [](P& p, const json& v) { return assign(p.path, optional_text(v)); }};
// The JSON name is "maxResults", although the record and the canonical text say max_results. A
// member sent as "max_results" matches no row and is dropped.
template <class P>
constexpr Field<P> kMaxResultsRow{"maxResults", [](P& p, const json& v) { return assign(p.max_results, optional_number(v)); }};
template <class P>
constexpr Field<P> kCursorRow{"cursor", [](P& p, const json& v) { return assign(p.cursor, optional_text(v)); }};
template <class P>
constexpr Field<P> kOutputModeRow{"output_mode", [](P& p, const json& v) { return assign(p.output_mode, optional_text(v)); }};
template <class P>
constexpr Field<P> kContextRow{"context", [](P& p, const json& v) { return assign(p.context, optional_number(v)); }};
// The field is a plain bool: absent leaves false, but an explicit null fails with "invalid type:
// null, expected a boolean".
template <class P>
constexpr Field<P> kDefinitionsOnlyRow{"definitions_only",
                                       [](P& p, const json& v) { return assign(p.definitions_only, boolean(v)); }};

const std::array<Field<SearchScope>, 3> kScopeFields{{
    {"paths", [](SearchScope& s, const json& v) { return assign(s.paths, optional_list(v)); }},
    {"globs", [](SearchScope& s, const json& v) { return assign(s.globs, optional_list(v)); }},
    {"hidden", [](SearchScope& s, const json& v) { return assign(s.hidden, optional_boolean(v)); }},
}};

using F = FindFilesParams;
// The array size has to equal the number of rows. With too few rows the remainder would have an
// empty name and a null decoder, and a JSON member named "" would match it. The same holds for the
// other field tables.
const std::array<Field<F>, 7> kFindFilesFields{{
    kQueryRow<F>,
    kPatternRow<F>,
    kPathRow<F>,
    {"mode", [](F& p, const json& v) { return assign(p.mode, optional_choice(v, kFileModes)); }},
    {"filters",
     [](F& p, const json& v) -> std::optional<Error> {
       // The record holds a plain list here, so null is turned into an empty one and null, [] and
       // an absent member all print as "filters: []".
       if (!v.is_null()) return assign(p.filters, strings(v, "a sequence"));
       p.filters.clear();
       return std::nullopt;
     }},
    kMaxResultsRow<F>,
    kCursorRow<F>,
}};

using G = GrepParams;
const std::array<Field<G>, 13> kGrepFields{{
    kQueryRow<G>,
    kPatternRow<G>,
    kPathRow<G>,
    {"mode", [](G& p, const json& v) { return assign(p.mode, optional_choice(v, kPatternModes)); }},
    {"case", [](G& p, const json& v) { return assign(p.case_mode, optional_choice(v, kCaseModes)); }},
    kMaxResultsRow<G>,
    kCursorRow<G>,
    kOutputModeRow<G>,
    kContextRow<G>,
    {"before_context", [](G& p, const json& v) { return assign(p.before_context, optional_number(v)); }},
    {"after_context", [](G& p, const json& v) { return assign(p.after_context, optional_number(v)); }},
    {"max_matches_per_file", [](G& p, const json& v) { return assign(p.max_matches_per_file, optional_number(v)); }},
    kDefinitionsOnlyRow<G>,
}};

using M = MultiGrepParams;
// There are no rows for "path" or the scope members, so multi_grep ignores them without an error.
const std::array<Field<M>, 7> kMultiGrepFields{{
    {"patterns", [](M& p, const json& v) { return assign(p.patterns, string_or_list(v)); }},
    {"constraints", [](M& p, const json& v) { return assign(p.constraints, optional_text(v)); }},
    kMaxResultsRow<M>,
    kCursorRow<M>,
    kOutputModeRow<M>,
    kContextRow<M>,
    kDefinitionsOnlyRow<M>,
}};

// The walk of find_files and grep: own members by `table`, the query required once (under either name),
// then the scope members among the rest; anything else is dropped.
template <class P, std::size_t N>
std::expected<P, Error> decode_with_scope(const json* arguments, const std::array<Field<P>, N>& table) {
  // Both branches are lvalues of the same type, so this binds a reference and copies nothing. A
  // missing pointer and a JSON null go on as an empty object and then fail for want of a query.
  const json& args = arguments && !arguments->is_null() ? *arguments : empty_object();
  if (!args.is_object()) return std::unexpected(invalid_type(args, "struct"));
  P p;
  bool have_query = false;
  // Holds views of the names and pointers to the values inside `args`, which stays unchanged for
  // the whole walk. The scope waits here so that errors in own members and a missing query are
  // reported first.
  std::vector<std::pair<std::string_view, const json*>> side;
  for (auto it = args.begin(); it != args.end(); ++it) {
    const std::string& name = it.key();
    if (name == "query" || name == "pattern") {
      // A JSON object holds each name once, so this means both names were sent. For {"pattern":
      // "a", "query": "b"}, "pattern" is visited first and stored, then "query" fails here; had
      // "pattern" been 1, its type error would have come first.
      if (have_query) return std::unexpected("duplicate field `query`");
      have_query = true;
    }
    if (const Field<P>* f = field_named(table, name)) {
      if (auto err = f->decode(p, it.value())) return std::unexpected(std::move(*err));
    } else {
      side.emplace_back(name, &it.value());
    }
  }
  // {"paths": 3} ends here with the missing query; its wrong type is never looked at.
  if (!have_query) return std::unexpected("missing field `query`");
  for (const auto& [name, value] : side)
    if (const Field<SearchScope>* f = field_named(kScopeFields, name))
      if (auto err = f->decode(p.scope, *value)) return std::unexpected(std::move(*err));
  return p;
}

// Writes "Name { field: value, ... }".
class RecordText {
 public:
  // Used as one chain: the constructor opens the record, each call appends a field, and done()
  // closes it.
  explicit RecordText(const char* name) : out_(name) { out_ += " { "; }
  // Puts the value in as it is, without quotes, which suits nested records. It is copied at once,
  // so a temporary string may be passed.
  RecordText& raw(const char* field, std::string_view value) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += field;
    out_ += ": ";
    out_ += value;
    return *this;
  }
  RecordText& text(const char* field, const std::string& v) { return raw(field, quarn_search::debug_quote(v)); }
  // None and Some("") stay distinct, as do an absent and an empty text in the record.
  RecordText& text(const char* field, const std::optional<std::string>& v) {
    return raw(field, v ? "Some(" + quarn_search::debug_quote(*v) + ")" : "None");
  }
  RecordText& number(const char* field, const std::optional<double>& v) {
    return raw(field, v ? "Some(" + canonical_number(*v) + ")" : "None");
  }
  RecordText& list(const char* field, const std::vector<std::string>& v) { return raw(field, list_text(v)); }
  RecordText& list(const char* field, const std::optional<std::vector<std::string>>& v) {
    return raw(field, v ? "Some(" + list_text(*v) + ")" : "None");
  }
  RecordText& flag(const char* field, bool v) { return raw(field, v ? "true" : "false"); }
  RecordText& flag(const char* field, const std::optional<bool>& v) {
    return raw(field, v ? (*v ? "Some(true)" : "Some(false)") : "None");
  }
  template <class E>
  RecordText& choice(const char* field, const std::optional<E>& v, const std::array<Choice<E>, 3>& table) {
    return raw(field, v ? std::string("Some(") + canonical_name(*v, table) + ")" : "None");
  }
  // Moves the buffer out, so the object must not be used afterwards.
  std::string done() { return std::move(out_) + " }"; }

 private:
  static std::string list_text(const std::vector<std::string>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      out += quarn_search::debug_quote(v[i]);
    }
    return out + "]";
  }
  std::string out_;
  bool first_ = true;
};

// A walk of its own because this record has neither a scope nor an alias to watch for. "patterns"
// must be present, but an empty array satisfies that.
std::expected<MultiGrepParams, Error> multi_grep_params(const json* arguments) {
  const json& args = arguments && !arguments->is_null() ? *arguments : empty_object();
  if (!args.is_object()) return std::unexpected(invalid_type(args, "struct MultiGrepParams"));
  MultiGrepParams p;
  bool have_patterns = false;
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (it.key() == "patterns") have_patterns = true;
    if (const Field<MultiGrepParams>* f = field_named(kMultiGrepFields, it.key()))
      if (auto err = f->decode(p, it.value())) return std::unexpected(std::move(*err));
  }
  if (!have_patterns) return std::unexpected("missing field `patterns`");
  return p;
}

std::expected<std::vector<std::string>, Error> string_or_list(const json& value) {
  static constexpr std::string_view kExpected = "a string, an array of strings, or a stringified JSON array";
  if (value.is_array()) return strings(value, kExpected);
  if (!value.is_string()) return std::unexpected(invalid_type(value, kExpected));
  const std::string& s = value.get_ref<const std::string&>();
  // Only a text that starts with "[" directly is tried as JSON; with a leading space it stays a
  // single pattern. A regex such as [a-z]+ gets this far, fails to parse and is kept whole.
  if (!s.empty() && s.front() == '[') {
    // JSON text of an array of strings, JSON white space allowed after it; anything else keeps the string.
    json parsed = json::parse(s, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_discarded() && parsed.is_array()) {
      // The parser takes a NUL byte for the end of input, so a successful parse alone does not
      // prove that the text ends with the array. The last character that is not white space must
      // be the bracket.
      const auto last = s.find_last_not_of(" \t\r\n");
      if (last != std::string::npos && s[last] == ']') {
        std::vector<std::string> out;
        bool all_strings = true;
        for (const auto& e : parsed) {
          // One element of another type makes the whole text a pattern: ["a", 1] sent as a string
          // is searched as written, whereas a real array with the same elements is an error.
          if (!e.is_string()) {
            all_strings = false;
            break;
          }
          out.push_back(e.get<std::string>());
        }
        if (all_strings) return out;
      }
    }
  }
  // Reached by every string that is not such an array, the empty one included, which gives a list
  // with one empty pattern.
  return std::vector<std::string>{s};
}

}  // namespace

std::expected<FindFilesParams, McpError> decode_find_files(const json* arguments) {
  return as_arguments_error(decode_with_scope(arguments, kFindFilesFields));
}

std::expected<GrepParams, McpError> decode_grep(const json* arguments) {
  return as_arguments_error(decode_with_scope(arguments, kGrepFields));
}

std::expected<MultiGrepParams, McpError> decode_multi_grep(const json* arguments) {
  return as_arguments_error(multi_grep_params(arguments));
}

std::expected<std::vector<std::string>, McpError> decode_string_or_list(const json& value) {
  return as_arguments_error(string_or_list(value));
}

// Both formats use to_chars without a precision, which writes the fewest digits that read back as
// the same double and does not depend on the locale.
std::string canonical_number(double v) {
  char buf[64];
  const double magnitude = std::fabs(v);
  // Zero needs its own test because it lies below 1e-4; -0.0 keeps its sign. The upper bound also
  // keeps the fixed form short enough for the buffer.
  if (magnitude == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string out(buf, r.ptr);
    // 20 is written as "20" and becomes "20.0", while 0.5 already has its point.
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string out(buf, r.ptr);
  // "1.5e-05" -> "1.5e-5", "1e+16" -> "1e16"
  const auto e = out.find('e');
  std::string mantissa = out.substr(0, e);
  std::string exponent = out.substr(e + 1);
  bool negative = false;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    negative = exponent[0] == '-';
    exponent.erase(0, 1);
  }
  // Strips the padding zeros: 1.5e-5 arrives as mantissa "1.5" and exponent "05" with the sign
  // already taken off, and leaves as "1.5e-5".
  const auto nonzero = exponent.find_first_not_of('0');
  exponent = nonzero == std::string::npos ? "0" : exponent.substr(nonzero);
  return mantissa + "e" + (negative ? "-" : "") + exponent;
}

// With only hidden set to true: SearchScope { paths: None, globs: None, hidden: Some(true) }.
std::string canonical_text(const SearchScope& s) {
  return RecordText("SearchScope").list("paths", s.paths).list("globs", s.globs).flag("hidden", s.hidden).done();
}

// A new record field has to be added here as well, or two calls that differ only in it get the
// same text. Names, order and number format are all part of the result, so changing one changes
// the text of every record.
std::string canonical_text(const FindFilesParams& p) {
  return RecordText("FindFilesParams")
      .text("query", p.query)
      .text("path", p.path)
      .raw("scope", canonical_text(p.scope))
      .choice("mode", p.mode, kFileModes)
      .list("filters", p.filters)
      .number("max_results", p.max_results)
      .text("cursor", p.cursor)
      .done();
}

std::string canonical_text(const GrepParams& p) {
  return RecordText("GrepParams")
      .text("query", p.query)
      .text("path", p.path)
      .raw("scope", canonical_text(p.scope))
      .choice("mode", p.mode, kPatternModes)
      .choice("case", p.case_mode, kCaseModes)
      .number("max_results", p.max_results)
      .text("cursor", p.cursor)
      .text("output_mode", p.output_mode)
      .number("context", p.context)
      .number("before_context", p.before_context)
      .number("after_context", p.after_context)
      .number("max_matches_per_file", p.max_matches_per_file)
      .flag("definitions_only", p.definitions_only)
      .done();
}

std::string canonical_text(const MultiGrepParams& p) {
  return RecordText("MultiGrepParams")
      .list("patterns", p.patterns)
      .text("constraints", p.constraints)
      .number("max_results", p.max_results)
      .text("cursor", p.cursor)
      .text("output_mode", p.output_mode)
      .number("context", p.context)
      .flag("definitions_only", p.definitions_only)
      .done();
}

}  // namespace quarn_mcp
