/*
 * Guards the tool list and its schemas without starting a server. One test compares byte lengths,
 * member counts and a few exact JSON values, so an edit that changes a checked text's length fails
 * here and its number must change too. The others check that schemas are shared by pointer and
 * that sorting follows byte values.
 */
#include "quarn/mcp/server/tools.h"

#include <gtest/gtest.h>

namespace quarn_mcp {
namespace {

TEST(ToolDefinitions, ShapesOfTheThreeTools) {
  auto tools = tool_definitions();
  ASSERT_EQ(tools.size(), 3u);
  struct Want {
    const char* name;
    std::size_t description_bytes, properties, defs;
    const char* required;
  };
  // Columns are name, description bytes, properties, $defs entries and the required member. For
  // find_files, 9 is query, path, the three scope properties, mode, filters, maxResults and
  // cursor.
  const Want want[] = {{"find_files", 192, 9, 1, "query"}, {"grep", 204, 15, 2, "query"}, {"multi_grep", 227, 7, 0, "patterns"}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(tools[i].name, want[i].name);
    EXPECT_EQ(tools[i].description.size(), want[i].description_bytes);
    const auto& s = *tools[i].input_schema;
    EXPECT_EQ(s["properties"].size(), want[i].properties);
    // The const operator[] must not be used on a missing key, and multi_grep has no $defs, hence
    // the contains check.
    EXPECT_EQ(s.contains("$defs") ? s["$defs"].size() : 0u, want[i].defs);
    EXPECT_EQ(s["required"], nlohmann::json::array({want[i].required}));
    EXPECT_EQ(s["type"], "object");
  }
  const auto& ff = *tools[0].input_schema;
  EXPECT_EQ(ff["properties"]["path"]["description"].get<std::string>().size(), 147u);
  EXPECT_FALSE(ff["properties"]["hidden"].contains("default"));
  EXPECT_EQ(ff["properties"]["filters"]["default"], nlohmann::json::array());
  // nlohmann::json keeps keys sorted, so the dump does not depend on the order in which members
  // were set.
  EXPECT_EQ(ff["properties"]["maxResults"].dump(), R"({"description":"Max results (default 20).","format":"double","type":["number","null"]})");
  EXPECT_EQ((*tools[1].input_schema)["properties"]["query"]["description"].get<std::string>().size(), 76u);
  EXPECT_EQ((*tools[2].input_schema)["properties"]["constraints"]["description"].get<std::string>().size(), 89u);
  EXPECT_FALSE((*tools[2].input_schema)["properties"]["patterns"].contains("default"));
  EXPECT_EQ((*tools[1].input_schema)["properties"]["definitions_only"]["default"], false);
  // Top-level members in byte order.
  std::vector<std::string> keys;
  for (auto it = ff.begin(); it != ff.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"$defs", "$schema", "properties", "required", "title", "type"}));
}

TEST(ToolDefinitions, SchemasAreGeneratedOnce) {
  // Compares pointers, not contents: a second call must return the same object.
  EXPECT_EQ(input_schema(ToolKind::Grep).get(), input_schema(ToolKind::Grep).get());
  EXPECT_EQ(tool_definitions()[0].input_schema.get(), tool_definitions()[0].input_schema.get());
}

TEST(ToolDefinitions, SortByNameIsStableAndBytewise) {
  auto tools = tool_definitions();
  std::vector<ToolDefinition> shuffled{tools[2], tools[0], tools[1]};
  shuffled.push_back(tools[1]);
  shuffled.back().name = "gre";
  shuffled.push_back(tools[0]);
  shuffled.back().name = "Zed";
  sort_tools_by_name(shuffled);
  std::vector<std::string> names;
  for (auto& t : shuffled) names.push_back(t.name);
  // 'Z' (0x5A) sorts before 'f' (0x66), and "gre" before "grep" because a prefix is smaller.
  EXPECT_EQ(names, (std::vector<std::string>{"Zed", "find_files", "gre", "grep", "multi_grep"}));
}

}  // namespace
}  // namespace quarn_mcp
