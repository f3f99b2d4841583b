/*
 * Runs the argument decoders of the three tools on literal JSON and checks exact error texts,
 * decoded records and the canonical text made from them. The error table goes through
 * decode_error, which picks the decoder by tool name, and error_text, which reduces the differing
 * result types to an optional message. The remaining tests call the decoders directly and compare
 * fields, whole records or printed text.
 */
#include "quarn/mcp/server/params.h"

#include <gtest/gtest.h>

namespace quarn_mcp {
namespace {

using nlohmann::json;

struct DecodeCase {
  const char* tool;
  const char* arguments;  // nullptr: no arguments member
  const char* error;      // nullptr: decodes
};

// The error's text; every decoding error is of the invalid-arguments kind.
template <class R>
std::optional<std::string> error_text(const R& r) {
  // An empty optional means the arguments decoded, which keeps success distinct from an error with
  // an empty message.
  if (r) return std::nullopt;
  // A non-fatal check, so the message is still returned and compared when the kind is wrong.
  EXPECT_EQ(r.error().kind, McpErrorKind::invalid_arguments) << r.error().message;
  return r.error().message;
}

// Any name other than the first two reaches the multi_grep decoder, so cases for a further tool
// need a branch of their own here.
std::optional<std::string> decode_error(const char* tool, const json* args) {
  const std::string t = tool;
  if (t == "find_files") return error_text(decode_find_files(args));
  if (t == "grep") return error_text(decode_grep(args));
  return error_text(decode_multi_grep(args));
}

TEST(ToolParams, DecodingErrorsAndAcceptedForms) {
  // Members a tool does not know are ignored whatever their type: grep takes filters 7, and
  // multi_grep takes pattern 5. Null stands for absent in maxResults and filters, but is an error
  // for definitions_only and patterns. In the first ordering case both maxResults and cursor are
  // wrong, and cursor is reported because it sorts first. With only hidden wrong and no query, the
  // missing query wins, since the scope is decoded last.
  const DecodeCase cases[] = {
      {"find_files", "{}", "missing field `query`"},
      {"find_files", nullptr, "missing field `query`"},
      {"grep", "{}", "missing field `query`"},
      {"multi_grep", "{}", "missing field `patterns`"},
      {"multi_grep", nullptr, "missing field `patterns`"},
      {"find_files", R"({"query":"a","pattern":"b"})", "duplicate field `query`"},
      {"find_files", R"({"query":"x","maxResults":"20"})", "invalid type: string \"20\", expected f64"},
      {"find_files", R"({"query":"x","mode":"Glob"})",
       "unknown variant `Glob`, expected one of `fuzzy`, `glob`, `regex`"},
      {"grep", R"({"query":"x","mode":"fuzzy"})", "unknown variant `fuzzy`, expected one of `auto`, `regex`, `literal`"},
      {"grep", R"({"query":"x","case":"Smart"})",
       "unknown variant `Smart`, expected one of `smart`, `sensitive`, `insensitive`"},
      {"find_files", R"({"query":"x","mode":1})", "invalid type: integer `1`, expected string or map"},
      {"find_files", R"({"query":"x","mode":{}})", "invalid value: map, expected map with a single key"},
      {"find_files", R"({"query":"x","mode":{"glob":null,"regex":null}})",
       "invalid value: map, expected map with a single key"},
      {"find_files", R"({"query":"x","mode":{"glob":1}})", "invalid type: integer `1`, expected unit"},
      {"grep", R"({"query":"x","definitions_only":null})", "invalid type: null, expected a boolean"},
      {"multi_grep", R"({"patterns":null})",
       "invalid type: null, expected a string, an array of strings, or a stringified JSON array"},
      {"multi_grep", R"({"patterns":["a",1]})", "invalid type: integer `1`, expected a string"},
      {"find_files", R"({"query":5})", "invalid type: integer `5`, expected a string"},
      {"find_files", R"({"query":"x","path":true})", "invalid type: boolean `true`, expected a string"},
      {"find_files", R"({"query":"x","filters":"a"})", "invalid type: string \"a\", expected a sequence"},
      {"find_files", R"({"query":"x","paths":[1.5]})", "invalid type: floating point `1.5`, expected a string"},
      {"grep", R"({"query":"x","hidden":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {"grep", R"({"query":"x","context":[]})", "invalid type: sequence, expected f64"},
      {"grep", R"({"query":"x","cursor":{}})", "invalid type: map, expected a string"},
      // Ordering: own members by byte order, then the missing query, then the scope.
      {"grep", R"({"query":"x","maxResults":"a","cursor":1})", "invalid type: integer `1`, expected a string"},
      {"grep", R"({"maxResults":"a"})", "invalid type: string \"a\", expected f64"},
      {"grep", R"({"hidden":1})", "missing field `query`"},
      {"grep", R"({"query":"q\n\"","hidden":1,"paths":2})", "invalid type: integer `1`, expected a boolean"},
      // Accepted.
      {"find_files", R"({"pattern":"foo"})", nullptr},
      {"grep", R"({"pattern":"foo"})", nullptr},
      {"find_files", R"({"query":"x","mode":{"glob":null}})", nullptr},
      {"find_files", R"({"query":"x","filters":null,"maxResults":null,"case":"bogus"})", nullptr},
      {"grep", R"({"query":"x","filters":7})", nullptr},
      {"multi_grep", R"({"patterns":"[\"main\", \"src\"]","pattern":5})", nullptr},
      {"find_files", R"({"query":"x","hidden":false,"paths":["src"],"limit":1})", nullptr},
  };
  for (const auto& c : cases) {
    // The trace also labels failures raised inside error_text, which does not know the case it is
    // checking.
    SCOPED_TRACE(std::string(c.tool) + " " + (c.arguments ? c.arguments : "(none)"));
    json args = c.arguments ? json::parse(c.arguments) : json();
    // A case without arguments must pass a null pointer; the address of args would hand the
    // decoder a JSON null instead of an absent member.
    auto err = decode_error(c.tool, c.arguments ? &args : nullptr);
    if (c.error) {
      // Fatal, because the next line dereferences err; it ends the whole test, so later cases do
      // not run.
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(*err, c.error);
    } else {
      EXPECT_FALSE(err.has_value()) << *err;
    }
  }
}

TEST(ToolParams, DecodedValues) {
  // The limit member belongs to neither record and must not disturb decoding.
  json args = json::parse(R"({"query":"x","hidden":false,"paths":["src"],"limit":1,"maxResults":20})");
  auto f = decode_find_files(&args);
  ASSERT_TRUE(f);
  // The field is optional, so this fails for an unset value as well as for true: an explicit false
  // must stay distinct from absent.
  EXPECT_EQ(f->scope.hidden, false);
  EXPECT_EQ(f->scope.paths, std::vector<std::string>{"src"});
  EXPECT_EQ(f->max_results, 20.0);
  auto g = decode_grep(&args);
  ASSERT_TRUE(g);
  // Both tools read the same arguments, so equal scopes show that they decode the scope members
  // alike.
  EXPECT_EQ(g->scope, f->scope);
}

// Every member of each record, with a distinct value, lands in its own field; "pattern" is the query.
TEST(ToolParams, EveryMemberLandsInItsField) {
  json f = json::parse(R"({"pattern":"q","path":"p","mode":"regex","filters":["f"],"maxResults":3,"cursor":"c",
                           "paths":["a"],"globs":["*.rs"],"hidden":true})");
  // The initializers are positional. Moving or inserting a field in the record means changing this
  // list, and two neighbours of the same type could swap without a compile error.
  FindFilesParams want_f{"q", "p", SearchScope{std::vector<std::string>{"a"}, std::vector<std::string>{"*.rs"}, true},
                         FilePatternMode::Regex, {"f"}, 3.0, "c"};
  // Comparing the expected object with a plain record is false when it holds an error, so a failed
  // decode fails the check without being dereferenced.
  EXPECT_EQ(decode_find_files(&f), want_f);

  json g = json::parse(R"({"query":"q","path":"p","mode":"literal","case":"insensitive","maxResults":1,
                           "cursor":"c","output_mode":"o","context":2,"before_context":3,"after_context":4,
                           "max_matches_per_file":5,"definitions_only":true,"globs":["g"]})");
  // Only globs is given, so paths and hidden must stay unset and not become an empty list or
  // false.
  GrepParams want_g{"q", "p", SearchScope{std::nullopt, std::vector<std::string>{"g"}, std::nullopt},
                    PatternMode::Literal, CaseMode::Insensitive, 1.0, "c", "o", 2.0, 3.0, 4.0, 5.0, true};
  EXPECT_EQ(decode_grep(&g), want_g);

  json m = json::parse(R"({"patterns":["a","b"],"constraints":"k","maxResults":6,"cursor":"c","output_mode":"o",
                           "context":7,"definitions_only":true,"paths":["ignored"]})");
  // This record has no scope, so the paths member in the input leaves no trace in it.
  MultiGrepParams want_m{{"a", "b"}, "k", 6.0, "c", "o", 7.0, true};
  EXPECT_EQ(decode_multi_grep(&m), want_m);
}

TEST(ToolParams, StringOrList) {
  struct Case {
    const char* value;
    std::vector<std::string> want;
  };
  // A string is unpacked only if it starts with the bracket and is wholly a JSON array of strings,
  // with whitespace allowed after it. A leading space, trailing text, a number element or a
  // missing bracket keeps the entire string as one entry. The empty string gives one empty entry,
  // while an empty array gives none. The raw literals leave the backslashes to the JSON parser, so
  // \t becomes a real tab there.
  const Case cases[] = {
      {R"("main")", {"main"}},
      {R"("[\"main\", \"src\"]")", {"main", "src"}},
      {R"("[\"a\"] \t\r\n")", {"a"}},
      {R"("[\"a\"] x")", {"[\"a\"] x"}},
      {R"("[1, 2]")", {"[1, 2]"}},
      {R"(" [\"a\"]")", {" [\"a\"]"}},
      {R"("[\"a\"")", {"[\"a\""}},
      {R"("")", {""}},
      {R"([])", {}},
      {R"(["a","b"])", {"a", "b"}},
  };
  for (const auto& c : cases) {
    auto r = decode_string_or_list(json::parse(c.value));
    ASSERT_TRUE(r) << c.value;
    EXPECT_EQ(*r, c.want) << c.value;
  }
}

// The exact spelling is pinned: unset optionals print as None, set ones are wrapped in Some, and
// filters, which is a plain list, prints as [] when absent.
TEST(ToolParams, CanonicalTextExamples) {
  json a = json::parse(R"({"query": "main", "maxResults": 20})");
  EXPECT_EQ(canonical_text(*decode_find_files(&a)),
            "FindFilesParams { query: \"main\", path: None, scope: SearchScope { paths: None, globs: None, hidden: None "
            "}, mode: None, filters: [], max_results: Some(20.0), cursor: None }");
  // The list sent as a string prints as a real list, so both ways of sending the patterns give the
  // same text.
  json b = json::parse(R"({"patterns": "[\"main\", \"src\"]", "definitions_only": true})");
  EXPECT_EQ(canonical_text(*decode_multi_grep(&b)),
            "MultiGrepParams { patterns: [\"main\", \"src\"], constraints: None, max_results: None, cursor: None, "
            "output_mode: None, context: None, definitions_only: true }");
  json c = json::parse(
      R"({"query":"a\"b\\c\n\t\u0000\u0001'\u00e9\u0301\u200b","case":"insensitive","mode":"regex","hidden":true,)"
      R"("globs":["*.rs"],"context":0.5,"before_context":1e16,"after_context":0.000015,"definitions_only":true})");
  EXPECT_EQ(canonical_text(*decode_grep(&c)),
            "GrepParams { query: \"a\\\"b\\\\c\\n\\t\\0\\u{1}'\xC3\xA9\\u{301}\\u{200b}\", path: None, scope: SearchScope { "
            "paths: None, globs: Some([\"*.rs\"]), hidden: Some(true) }, mode: Some(Regex), case: Some(Insensitive), "
            "max_results: None, cursor: None, output_mode: None, context: Some(0.5), before_context: Some(1e16), "
            "after_context: Some(1.5e-5), max_matches_per_file: None, definitions_only: true }");
}

TEST(ToolParams, CanonicalNumbers) {
  // Whole numbers keep a trailing .0 and negative zero keeps its sign. The plain form reaches up
  // to 9999999999999998.0 and down to 0.0001 in these cases, while 1e16 and 1.5e-5 use an
  // exponent. The largest double and the smallest subnormal check that the shortest digits that
  // read back to the same value are printed.
  const std::pair<double, const char*> cases[] = {
      {20, "20.0"},     {0.5, "0.5"},           {-0.0, "-0.0"},   {0, "0.0"},         {1e16, "1e16"},
      {1.5e-5, "1.5e-5"}, {1e-4, "0.0001"},     {9999999999999998.0, "9999999999999998.0"},
      {0.1, "0.1"},     {-3.25, "-3.25"},       {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"}, {123456789.125, "123456789.125"},
  };
  for (auto [v, want] : cases) EXPECT_EQ(canonical_number(v), want) << want;
}

}  // namespace
}  // namespace quarn_mcp
