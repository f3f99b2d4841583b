/*
 * Each search call borrows the index source and the cursor store from the call's environment, and
 * answers with an error result when either is null. Otherwise it passes the current index, the
 * store, the parameters and a cancel flag made from the environment's cancel to the search
 * function of that tool, and returns its answer unchanged.
 */
#include "quarn/mcp/service/tool_bodies.h"

#include "common/async/cancel_flag.h"
#include "quarn/mcp/tools/cursor_store.h"
#include "quarn/mcp/tools/file_search.h"
#include "quarn/mcp/tools/index_handle.h"
#include "quarn/mcp/tools/grep.h"
#include "quarn/mcp/tools/multi_grep.h"

namespace quarn_mcp {

namespace {

// Reports the failure as an ordinary answer with isError set, so the caller gets a result instead
// of an exception. Ordered JSON keeps insertion order, which puts content before isError.
ToolAnswer unavailable(std::string_view tool) {
  nlohmann::ordered_json result;
  result["content"] = nlohmann::ordered_json::array(
      {{{"type", "text"}, {"text", std::string(tool) + " is not available in this build"}}});
  result["isError"] = true;
  return result;
}

}  // namespace

std::shared_ptr<tools::CursorStore> ServiceToolBodies::new_cursor_store() { return std::make_shared<tools::CursorStore>(); }

ToolAnswer ServiceToolBodies::run_find_files(const ToolCallEnv& env, const FindFilesParams& params) {
  const IndexSource* index = env.index.get();
  tools::CursorStore* cursors = env.cursors.get();
  if (index == nullptr || cursors == nullptr) return unavailable("find_files");
  // The search below gets only a raw pointer to this flag, so the local has to live until the call
  // returns.
  const auto cancelled = common::async::cancel_flag(env.cancel);
  return tools::file_search::run_find_files(index->current(), *cursors, params, nullptr, cancelled.get());
}

ToolAnswer ServiceToolBodies::run_grep(const ToolCallEnv& env, const GrepParams& params) {
  const IndexSource* index = env.index.get();
  tools::CursorStore* cursors = env.cursors.get();
  if (index == nullptr || cursors == nullptr) return unavailable("grep");
  return tools::grep::run_grep(index->current(), *cursors, params, common::async::cancel_flag(env.cancel));
}

ToolAnswer ServiceToolBodies::run_multi_grep(const ToolCallEnv& env, const MultiGrepParams& params) {
  const IndexSource* index = env.index.get();
  tools::CursorStore* cursors = env.cursors.get();
  if (index == nullptr || cursors == nullptr) return unavailable("multi_grep");
  return tools::multi_grep::run_multi_grep(index->current(), *cursors, params, common::async::cancel_flag(env.cancel));
}

}  // namespace quarn_mcp
