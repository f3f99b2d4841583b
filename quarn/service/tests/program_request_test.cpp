// Request bodies in every accepted form, and the exact error texts a peer gets back for bad ones.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "quarn/service/msgpack.h"
#include "quarn/service/program_request.h"

namespace quarn_service {
namespace {

using msgpack::Writer;
using namespace std::string_literals;

// `w` writes into `out` through a reference, so the order matters: fill, then finish(), and only
// then is the string returned.
std::string body(const std::function<void(Writer&)>& fill) {
  std::string out;
  Writer w(out);
  fill(w);
  w.finish();
  return out;
}

// {"SearchFiles": [query, current_file, offset, limit, exclude_frecency]} with the given array length.
std::string search_array(int elements) {
  // The announced length and the values written always agree, so a wrong count is the body's one
  // defect. With 4 the boolean is left out, with 5 the record is complete, and with 6 an extra
  // integer 1 follows the boolean.
  return body([&](Writer& w) {
    w.map(1), w.str("SearchFiles"), w.array(elements);
    if (elements > 0) w.str("x");
    if (elements > 1) w.nil();
    if (elements > 2) w.uint(0);
    if (elements > 3) w.uint(5);
    if (elements > 4) w.boolean(false);
    for (int k = 5; k < elements; ++k) w.uint(1);
  });
}

// The map header has to equal the number of pairs written below. Ten is the count with page_size
// and without cursor: a cursor adds one and a dropped page_size takes one away, so (true, false)
// gives 10 + 1 - 1 = 10.
void options_fields(Writer& w, bool with_cursor, bool with_page_size) {
  w.map(10 + (with_cursor ? 1 : 0) - (with_page_size ? 0 : 1));
  w.str("max_file_size"), w.uint(1 << 20);
  w.str("max_matches_per_file"), w.uint(7);
  w.str("smart_case"), w.boolean(true);
  if (with_cursor) w.str("cursor"), w.nil();
  if (with_page_size) w.str("page_size"), w.uint(50);
  w.str("time_budget_ms"), w.uint(0);
  w.str("enforce_time_budget"), w.boolean(false);
  w.str("before_context"), w.uint(1);
  w.str("after_context"), w.uint(2);
  w.str("classify_definitions"), w.str("Classify");
  w.str("exclude_frecency"), w.boolean(false);
}

// `mode` fills the second of the four array slots, so it must write exactly one complete value for
// the body to stay well formed. The error cases below break that on purpose, for instance with a
// map header of 2 and no entries.
std::string grep_with_mode(const std::function<void(Writer&)>& mode) {
  return body([&](Writer& w) {
    w.map(1), w.str("Grep"), w.array(4), w.str("needle");
    mode(w);
    w.boolean(true);
    options_fields(w, false, true);
  });
}

// r.error() is evaluated only when the expectation fails, because gtest streams the message on
// that branch alone. A failed decode is recorded without stopping the test, and the caller goes on
// with a default request.
ProgramRequest decoded(const std::string& b) {
  auto r = decode_program_request(b);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? *r : ProgramRequest{};
}

TEST(DecodeProgramRequest, SearchRequestInArrayAndMapForms) {
  // All three bodies in the loop below must decode to this one value. It has no current file,
  // which the array form writes as nil and both map forms leave out.
  const SearchRequest want{"x", std::nullopt, 0, 5, false};
  const std::string by_name = body([](Writer& w) {
    // The count of 5 includes the unknown key `foo`. The pairs are out of field order and
    // current_file is absent, so this also shows that order is free and that an optional field may
    // be missing.
    w.map(1), w.str("SearchFiles"), w.map(5);
    w.str("limit"), w.uint(5);
    w.str("foo"), w.array(2), w.str("ignored"), w.map(0);  // unknown key: skipped with its value
    w.str("query"), w.str("x");
    w.str("exclude_frecency"), w.boolean(false);
    w.str("offset"), w.uint(0);
  });
  const std::string by_position = body([](Writer& w) {
    // Variant and fields are given by index here: 0 is SearchFiles, then 0, 2, 3 and 4 are query,
    // offset, limit and exclude_frecency. Index 9 lies past the last field and is skipped with its
    // value, just like an unknown name.
    w.map(1), w.uint(0), w.map(5);
    w.uint(0), w.str("x"), w.uint(2), w.uint(0), w.uint(3), w.uint(5), w.uint(4), w.boolean(false);
    w.uint(9), w.str("past the last field");
  });
  // offset as int 8 holding 3, current file as bin holding UTF-8
  const std::string signed_offset = "\x81\xabSearchMixed\x95\xa1x\xc4\x02\x61\x62\xd0\x03\x05\xc3";
  for (const auto& b : {search_array(5), by_name, by_position}) {
    const auto r = decoded(b);
    EXPECT_EQ(r.kind, ProgramRequest::Kind::SearchFiles);
    EXPECT_EQ(std::get<SearchRequest>(r.payload), want);
  }
  const auto r = decoded(signed_offset);
  EXPECT_EQ(r.kind, ProgramRequest::Kind::SearchMixed);
  EXPECT_EQ(std::get<SearchRequest>(r.payload), (SearchRequest{"x", "ab", 3, 5, true}));
}

TEST(DecodeProgramRequest, UnitVariantsAndEnumValuesInEveryForm) {
  // Close is the last of 13 variants, hence index 12 or 0x0c. The name may come as a string, as a
  // bin, or as the key of a one-entry map holding nil, and bytes after the first complete value
  // are ignored. The literals are split before `Close` because C is a hex digit and would be taken
  // into the escape.
  for (const std::string& b : {std::string("\xa5" "Close"), std::string("\x0c"), std::string("\x81\xa5" "Close\xc0"),
                               std::string("\xc4\x05" "Close"), std::string("\x81\x0c\xc0") + "trailing bytes"}) {
    EXPECT_EQ(decoded(b).kind, ProgramRequest::Kind::Close);
  }
  EXPECT_EQ(decoded("\x07").kind, ProgramRequest::Kind::IsScanning);
  // A mode without payload is accepted by name, by index (Regex is 1), and as a one-entry map from
  // the name to nil.
  for (const auto& mode : std::vector<std::function<void(Writer&)>>{
           [](Writer& w) { w.str("Regex"); }, [](Writer& w) { w.uint(1); },
           [](Writer& w) { w.map(1), w.str("Regex"), w.nil(); }}) {
    const auto r = decoded(grep_with_mode(mode));
    const auto& g = std::get<GrepRequest>(r.payload);
    EXPECT_EQ(g.mode, GrepMode::Regex);
    EXPECT_EQ(g.query, "needle");
    EXPECT_TRUE(g.ai_syntax);
    EXPECT_EQ(g.options.classify_definitions, DefinitionMode::Classify);
    EXPECT_EQ(g.options.page_size, 50u);
    // options_fields wrote no cursor here, so a missing cursor key reads as no cursor instead of a
    // missing field.
    EXPECT_FALSE(g.options.cursor.has_value());
  }
}

TEST(DecodeProgramRequest, PayloadRecordsOfOneField) {
  // A one-byte bin is a list of one byte integer: a valid WaitReady.
  const auto wait = decoded("\x81\xa9WaitReady\xc4\x01\x2a");
  // The bin's single byte 0x2a is the whole record: a list of one element whose value is 42.
  EXPECT_EQ(std::get<WaitReadyRequest>(wait.payload).timeout_ms, 42u);
  const auto wait_map = decoded(body([](Writer& w) {
    w.map(1), w.str("WaitReady"), w.map(1), w.str("timeout_ms"), w.uint(10'000'000);
  }));
  EXPECT_EQ(std::get<WaitReadyRequest>(wait_map.payload).timeout_ms, 10'000'000u);
  const auto changed = decoded(body([](Writer& w) {
    // Index 11 is Changed. The outer array is the record with its one field, the inner array is
    // the list of paths.
    w.map(1), w.uint(11), w.array(1), w.array(2), w.str("a/b.rs"), w.str("c");
  }));
  EXPECT_EQ(std::get<ChangedRequest>(changed.payload).paths, (std::vector<std::string>{"a/b.rs", "c"}));
  const auto multi = decoded(body([](Writer& w) {
    w.map(1), w.str("MultiGrep"), w.array(3), w.array(2), w.str("a"), w.str("b"), w.str("*.rs");
    // Options in positional form take all 11 fields in order. The cursor sits in the fourth slot
    // as its own two-element array, and the 2 in the tenth slot is the index of DefinitionOnly.
    w.array(11), w.uint(1), w.uint(2), w.boolean(false), w.array(2), w.str("idx"), w.uint(9), w.uint(3), w.uint(4),
        w.boolean(true), w.uint(0), w.uint(0), w.uint(2), w.boolean(true);
  }));
  const auto& m = std::get<MultiGrepRequest>(multi.payload);
  EXPECT_EQ(m.patterns, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m.constraints, "*.rs");
  EXPECT_EQ(m.options.cursor, (GrepCursor{"idx", 9}));
  EXPECT_EQ(m.options.classify_definitions, DefinitionMode::DefinitionOnly);
}

// `depth` counts every container, so it must be at least 2; anything less would wrap in the cast
// below. A depth of 1023 gives the two maps plus 1021 one-element arrays around a nil.
std::string nested_arrays(int depth) {
  // {"SearchFiles": {"foo": [[[...]]]}}: the top map and the record map take two units.
  std::string b = "\x81\xabSearchFiles\x81\xa3" "foo";
  b.append(static_cast<std::size_t>(depth - 2), '\x91');
  b.push_back('\xc0');
  return b;
}

// Text and kind are compared exactly, so rewording a message in the decoder fails here. Bodies
// that contain a zero byte carry the s suffix, because a plain literal would end at that byte when
// converted to std::string.
TEST(DecodeProgramRequest, ErrorTexts) {
  using K = DecodeError::Kind;
  // The names stand in index order, SearchFiles at 0 through Close at 12, which makes 13 the first
  // index refused.
  const std::string kNames =
      "one of `SearchFiles`, `SearchDirectories`, `SearchMixed`, `Glob`, `Grep`, `MultiGrep`, `WaitReady`, "
      "`IsScanning`, `Progress`, `Rescan`, `Repository`, `Changed`, `Close`";
  // Some neighbouring cases differ by rule. An int 8 holding 7 is no variant identifier, although
  // the plain integer 7 is. A single-entry map that is expected but has 0 or 2 entries reports its
  // own length, while a record array that is too long reports the number of fields: 6 elements
  // give `expected 5`. One that is too short reports the length met.
  const struct {
    std::string body;
    DecodeError::Kind kind;
    std::string error;
  } cases[] = {
      {"", K::Truncated, "IO error while reading marker: failed to fill whole buffer"},
      {"\x0d", K::Value, "invalid value: integer `13`, expected variant index 0 <= i < 13"},
      {"\xd0\x07", K::Type, "invalid type: integer `7`, expected variant identifier"},
      {"\xc0", K::Type, "invalid type: unit value, expected variant identifier"},
      {"\xabSearchFiles", K::Type, "invalid type: unit variant, expected newtype variant"},
      {"\xa9WaitReady", K::Type, "invalid type: unit variant, expected struct variant"},
      {"\xa3" "Foo", K::Value, "unknown variant `Foo`, expected " + kNames},
      {"\xc4\x02\xff" "a", K::Value, "unknown variant `\xEF\xBF\xBD" "a`, expected " + kNames},
      // The whole text, past a NUL byte in the name met.
      {"\xa3" "a\0b"s, K::Value, "unknown variant `a\0b`, expected "s + kNames},
      {"\xa2\xc3\x28", K::Syntax, "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xa3" "ab", K::Truncated, "IO error while reading data: failed to fill whole buffer"},
      {"\x82\xa5" "Close\xc0\xa5" "Close\xc0", K::Length, "array had incorrect length, expected 2"},
      {"\x80", K::Length, "array had incorrect length, expected 0"},
      {"\x81\xa5" "Close\x00"s, K::Type, "wrong msgpack marker FixPos(0)"},
      {"\x81\xabSearchFiles\xa1x", K::Type, "invalid type: string \"x\", expected struct SearchRequest"},
      {search_array(4), K::Length, "invalid length 4, expected struct SearchRequest with 5 elements"},
      {search_array(6), K::Length, "array had incorrect length, expected 5"},
      {"\x81\xabSearchFiles\x95\xa1x\xc0\xff\x05\xc2", K::Value, "invalid value: integer `-1`, expected usize"},
      {"\x81\xabSearchFiles\x95\xa1x\xc0\xcb\x40\x08\0\0\0\0\0\0\x05\xc2"s,
       K::Type, "invalid type: floating point `3.0`, expected usize"},
      {"\x81\xabSearchFiles\x95\xa1x\xc0\x00\x05\x01"s, K::Type, "invalid type: integer `1`, expected a boolean"},
      {"\x81\xabSearchFiles\x95\x07\xc0\x00\x05\xc2", K::Type, "invalid type: integer `7`, expected a string"},
      {"\x81\xabSearchFiles\x84\xa5query\xa1x\xa6offset\x00\xb0" "exclude_frecency\xc2\xa3" "foo\xc0"s,
       K::Field, "missing field `limit`"},
      {"\x81\xabSearchFiles\x82\xa5query\xa1x\xa5query\xa1y", K::Field, "duplicate field `query`"},
      {"\x81\xabSearchFiles\x81\xd0\x00\xa1x"s, K::Type, "invalid type: integer `0`, expected field identifier"},
      {"\x81\xa9WaitReady\xc4\x02\x01\x02", K::Length, "array had incorrect length, expected 1"},
      {"\x81\xa9WaitReady\x90", K::Length, "invalid length 0, expected struct variant ProgramRequest::WaitReady with 1 element"},
      {"\x81\xa9WaitReady\xa1x", K::Type, "invalid type: string \"x\", expected struct variant ProgramRequest::WaitReady"},
      {"\x81\xa7" "Changed\x91\xc4\x01\x41", K::Type, "invalid type: integer `65`, expected path string"},
      {"\x81\xa7" "Changed\x91\xc3", K::Type, "invalid type: boolean `true`, expected a sequence"},
      {grep_with_mode([](Writer& w) { w.str("regex"); }),
       K::Value, "unknown variant `regex`, expected one of `PlainText`, `Regex`, `Fuzzy`"},
      {grep_with_mode([](Writer& w) { w.uint(3); }), K::Value, "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {grep_with_mode([](Writer& w) { w.map(1), w.str("Regex"), w.boolean(true); }), K::Type, "wrong msgpack marker True"},
      {grep_with_mode([](Writer& w) { w.map(2); }), K::Length, "array had incorrect length, expected 2"},
      {body([](Writer& w) {
         // The header still says 10 pairs, since the nil cursor replaces page_size. The map is
         // therefore well formed, and the missing field is the only thing left to report.
         w.map(1), w.str("Grep"), w.array(4), w.str("q"), w.str("Fuzzy"), w.boolean(false);
         options_fields(w, true, false);
       }),
       K::Field, "missing field `page_size`"},
      {nested_arrays(1024), K::Depth, "depth limit exceeded"},
      {nested_arrays(1025), K::Depth, "depth limit exceeded"},
      {"\xc1", K::Syntax, "wrong msgpack marker Reserved"},
  };
  for (const auto& c : cases) {
    const auto r = decode_program_request(c.body);
    // This has to be an ASSERT, because error() may not be read from a result that holds a value.
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().text, c.error);
    EXPECT_EQ(r.error().kind, c.kind) << c.error;
  }
  // One level less than the budget still decodes: the nested value is an unknown member, skipped.
  const auto deep = decode_program_request(nested_arrays(1023));
  // The request is still refused, but for its missing query. That error can only come up once the
  // nested value has been skipped in full, so it shows that 1023 levels stay within the limit.
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), (DecodeError{DecodeError::Kind::Field, "missing field `query`"}));
}

}  // namespace
}  // namespace quarn_service
