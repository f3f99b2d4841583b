// The three tool definitions (name, description, annotations, input schema) and their input schemas.
//
// Schemas are JSON Schema 2020-12 documents held as `nlohmann::json` (members in ascending byte order of
// their names when written). Each schema is generated once per process and shared: two calls of
// `input_schema` for one record return the same object. `sort_tools_by_name` orders definitions for
// tools/list (stable; names compared byte by byte, a prefix first).
// Thread-safety: everything here is safe from any thread; the shared schemas are immutable.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarn_mcp {

enum class ToolKind { FindFiles, Grep, MultiGrep };

struct ToolDefinition {
  ToolKind kind;
  std::string name;
  std::string description;
  std::shared_ptr<const nlohmann::json> input_schema;

  // The tool object of tools/list: name, description, inputSchema, annotations (readOnlyHint true,
  // destructiveHint false, openWorldHint false), in that order.
  nlohmann::ordered_json to_json() const;
};

std::shared_ptr<const nlohmann::json> input_schema(ToolKind kind);

// The definitions in registration order: find_files, grep, multi_grep.
std::vector<ToolDefinition> tool_definitions();

void sort_tools_by_name(std::vector<ToolDefinition>& tools);

}  // namespace quarn_mcp
