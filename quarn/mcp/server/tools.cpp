/*
 * Builds the definitions of the three search tools, including a JSON Schema for the arguments of
 * each. Small helpers make one property shape apiece, a function per tool collects them, and
 * document() wraps them in the top-level object. input_schema() keeps one immutable copy of each
 * schema, and tool_definitions() shares those copies through pointers. to_json() then writes a
 * definition out with its annotations. tools_test.cpp checks the lengths of several texts and the
 * number of properties, so edits here usually need a matching change there.
 */
#include "quarn/mcp/server/tools.h"

#include <algorithm>

namespace quarn_mcp {

using nlohmann::json;

namespace {

constexpr const char* kSchemaDialect = "https://json-schema.org/draft/2020-12/schema";

// Takes the shape by value, so the helpers can pass a temporary and get it back with the
// description added.
json described(json shape, const char* description) {
  shape["description"] = description;
  return shape;
}
json text(const char* d) { return described({{"type", "string"}}, d); }
// {"string", "null"} becomes a JSON array because its elements are plain strings. nlohmann makes
// an object only when every element is itself a two-element list starting with a string, as in
// {{"type", "string"}}. The null type lets a caller send null as well as leave the member out.
json optional_text(const char* d) { return described({{"type", {"string", "null"}}}, d); }
json optional_number(const char* d) { return described({{"type", {"number", "null"}}, {"format", "double"}}, d); }
json optional_boolean(const char* d) { return described({{"type", {"boolean", "null"}}}, d); }
// Unlike the optional helpers this does not admit null; leaving the member out means false.
json boolean_false(const char* d) { return described({{"type", "boolean"}, {"default", false}}, d); }
// with_default adds an empty array as the default, which suits a list that may be left out but not
// a required one.
json list(const char* d, bool with_default) {
  json s = {{"type", "array"}, {"items", {{"type", "string"}}}};
  if (with_default) s["default"] = json::array();
  return described(std::move(s), d);
}
json optional_list(const char* d) {
  return described({{"type", {"array", "null"}}, {"items", {{"type", "string"}}}}, d);
}
// def must be a key of the defs passed to document() for the same schema, or the reference points
// nowhere. "CaseMode" gives "#/$defs/CaseMode". The second branch admits null.
json optional_choice(const char* def, const char* d) {
  return described({{"anyOf", json::array({{{"$ref", std::string("#/$defs/") + def}}, {{"type", "null"}}})}}, d);
}
// Keeps the values in the order given, since JSON arrays are not sorted.
json enumeration(std::initializer_list<const char*> values) {
  json e = json::array();
  for (const char* v : values) e.push_back(v);
  return {{"type", "string"}, {"enum", std::move(e)}};
}

constexpr const char* kPathsText = "Files or directories relative to the checkout root. Search any of these paths.";
constexpr const char* kGlobsText = "Include glob patterns (OR). Prefix a glob with ! to exclude matching paths.";
constexpr const char* kHiddenText =
    "Include hidden indexed paths (default true). Explicit paths and include globs override false.";
constexpr const char* kCursorText = "Cursor from previous result. Only use if previous results weren't sufficient.";

// Adds the members that find_files and grep have in common, so a change here alters both schemas.
// multi_grep does not use it and takes its scope from constraints.
void add_scope(json& properties) {
  properties["paths"] = optional_list(kPathsText);
  properties["globs"] = optional_list(kGlobsText);
  properties["hidden"] = optional_boolean(kHiddenText);
}

// Takes exactly one required property, whose name must match a key in properties. The order of
// members here has no effect on the output, because json sorts its keys.
json document(const char* title, json properties, const char* required, json defs) {
  json s = {{"type", "object"},
            {"properties", std::move(properties)},
            {"required", json::array({required})},
            {"title", title},
            {"$schema", kSchemaDialect}};
  // An empty defs leaves $defs out altogether, as for multi_grep, which has no choice properties.
  if (!defs.empty()) s["$defs"] = std::move(defs);
  return s;
}

json find_files_schema() {
  json p = json::object();
  p["query"] = text("Fuzzy filename or path query. Put known module constraints in path.");
  p["path"] = optional_text(
      "Directory, filename, or one glob to search. Set this from the request's module context.\n"
      "Examples: \"src/net\", \"client.py\", \"**/*billing*client*/**\".");
  add_scope(p);
  p["mode"] = optional_choice("FilePatternMode",
                              "fuzzy (default): path fragments, treating hyphens and underscores alike, then "
                              "typo matches. glob or regex: exact path filtering.");
  // true adds the default [], so leaving filters out means no extra filtering.
  p["filters"] = list("Additional regex filters on relative paths (AND), like rg --files piped through rg.", true);
  p["maxResults"] = optional_number("Max results (default 20).");
  p["cursor"] = optional_text(kCursorText);
  // The key must equal the name given to optional_choice for mode above.
  return document("FindFilesParams", std::move(p), "query",
                  {{"FilePatternMode", enumeration({"fuzzy", "glob", "regex"})}});
}

json grep_schema() {
  json p = json::object();
  p["query"] = text("Content pattern. Use mode=\"regex\" for alternatives such as deadline|timeout.");
  p["path"] = optional_text(
      "Complete directory name, filename, or glob. Use **/*transport*/** for a partial module name.");
  add_scope(p);
  p["mode"] = optional_choice(
      "PatternMode", "Pattern syntax: auto (default), regex, or literal. Explicit modes preserve query verbatim.");
  p["case"] = optional_choice(
      "CaseMode", "sensitive, insensitive, or smart. Explicit pattern modes default to sensitive; auto uses smart.");
  p["maxResults"] = optional_number(
      "Max matching lines per page (default 100, or 30 with definitions_only). More matches remain available "
      "through cursor.");
  p["cursor"] = optional_text(kCursorText);
  p["output_mode"] = optional_text("Output format (default 'content').");
  p["context"] = optional_number(
      "Lines before and after each match. Omit for bounded automatic context, or use 0 for matching lines only.");
  p["before_context"] = optional_number("Context lines before each match; overrides context (rg -B).");
  p["after_context"] = optional_number("Context lines after each match; overrides context (rg -A).");
  p["max_matches_per_file"] =
      optional_number("Stop after this many matches per file (rg -m). Omit to keep all matches pageable.");
  p["definitions_only"] =
      boolean_false("Filter matches to declaration names. Leave false when searching behavior, comments, or fields.");
  // Two entries, one for mode and one for case; both names are referenced above.
  return document("GrepParams", std::move(p), "query",
                  {{"PatternMode", enumeration({"auto", "regex", "literal"})},
                   {"CaseMode", enumeration({"smart", "sensitive", "insensitive"})}});
}

json multi_grep_schema() {
  json p = json::object();
  // patterns is the required member, so it gets no default.
  p["patterns"] = list(
      "Patterns to match (OR logic). Include all naming conventions: snake_case, PascalCase, camelCase.", false);
  p["constraints"] = optional_text(
      "Known directory, module glob, filename, or extension, e.g. \"src/net/\" or \"**/billing/**\".");
  p["maxResults"] = optional_number("Max matching lines (default 20).");
  p["cursor"] = optional_text("Cursor from previous result.");
  p["output_mode"] = optional_text("Output format (default 'content').");
  p["context"] = optional_number("Context lines before/after each match.");
  p["definitions_only"] = boolean_false(
      "Return matching declarations. If none are found, report that and return other matches.");
  return document("MultiGrepParams", std::move(p), "patterns", json::object());
}

}  // namespace

// The first call builds all three schemas, whatever kind it asks for, and later calls only copy a
// pointer. Initialisation of local statics is thread-safe, and the const element type keeps
// holders from changing the shared copy.
std::shared_ptr<const json> input_schema(ToolKind kind) {
  static const auto find_files = std::make_shared<const json>(find_files_schema());
  static const auto grep = std::make_shared<const json>(grep_schema());
  static const auto multi_grep = std::make_shared<const json>(multi_grep_schema());
  switch (kind) {
    case ToolKind::FindFiles: return find_files;
    case ToolKind::Grep: return grep;
    case ToolKind::MultiGrep: return multi_grep;
  }
  // Reached only when kind holds a value outside the three enumerators. The result is then null,
  // so it must not be dereferenced unchecked.
  return nullptr;
}

// Returns a new vector on each call, so callers may rename or reorder entries, while the schemas
// stay shared. The tests index this list by position, so keep the order.
std::vector<ToolDefinition> tool_definitions() {
  return {
      {ToolKind::FindFiles, "find_files",
       "Find indexed files by path fragment, glob, or regex. Fragments treat hyphens and underscores alike "
       "before fuzzy suggestions. Put a known directory in path. An empty query lists files in scope.",
       input_schema(ToolKind::FindFiles)},
      {ToolKind::Grep, "grep",
       "Search source code with line numbers and surrounding context. For content questions, search directly "
       "with a module scope in path. Returned source verifies locations when it contains the required evidence.",
       input_schema(ToolKind::Grep)},
      {ToolKind::MultiGrep, "multi_grep",
       "Search for any of several literal identifiers in one call. Set constraints to the directory, module, "
       "filename, or glob from the request. Set definitions_only=true for declarations. Results contain source "
       "lines and line numbers.",
       input_schema(ToolKind::MultiGrep)},
  };
}

// ordered_json writes these members in the order they are set: name, description, inputSchema,
// annotations.
nlohmann::ordered_json ToolDefinition::to_json() const {
  nlohmann::ordered_json t;
  t["name"] = name;
  t["description"] = description;
  // Copies the whole schema into the result, so later changes to the result do not reach the
  // shared one. input_schema must not be null here.
  t["inputSchema"] = *input_schema;
  // The same hints go out for every tool; a tool that wrote anything would need its own values.
  t["annotations"] = {{"readOnlyHint", true}, {"destructiveHint", false}, {"openWorldHint", false}};
  return t;
}

// std::string compares by unsigned byte value, without regard to locale, so upper case comes
// before lower case. Entries with equal names keep their relative order.
void sort_tools_by_name(std::vector<ToolDefinition>& tools) {
  std::stable_sort(tools.begin(), tools.end(),
                   [](const ToolDefinition& a, const ToolDefinition& b) { return a.name < b.name; });
}

}  // namespace quarn_mcp
