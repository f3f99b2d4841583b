// The tool bodies the service's MCP sessions run: find_files, grep and multi_grep over the session's index
// (the handle its `IndexSource::current` gives).
// Thread-safety: stateless; the session's search lock orders the calls of one session.
#pragma once

#include "quarn/mcp/server/interfaces.h"

namespace quarn_mcp {

class ServiceToolBodies : public ToolBodies {
 public:
  std::shared_ptr<tools::CursorStore> new_cursor_store() override;
  ToolAnswer run_find_files(const ToolCallEnv& env, const FindFilesParams& params) override;
  ToolAnswer run_grep(const ToolCallEnv& env, const GrepParams& params) override;
  ToolAnswer run_multi_grep(const ToolCallEnv& env, const MultiGrepParams& params) override;
};

}  // namespace quarn_mcp
