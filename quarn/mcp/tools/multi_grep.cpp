/*
 * Answers one page of a search for several literal patterns. The call's parameters, or the
 * position a cursor brings back, set the search options. The search runs under the picker's read
 * lock and is repeated when the cursor's file yields fewer matches than were already shown, or
 * when a definitions search finds nothing on its first page. The result is then cut, reordered and
 * rendered in that order, because the next position is counted in the order the search delivered.
 */
#include "quarn/mcp/tools/multi_grep.h"

#include <limits>
#include <mutex>

#include "quarn/core/grep/types.h"
#include "quarn/core/picker/file_picker.h"
#include "quarn/mcp/tools/grep_output.h"
#include "quarn/mcp/tools/grep_paging.h"
#include "quarn/mcp/tools/ordering.h"
#include "quarn/mcp/tools/scope.h"
#include "quarn/query-parser/parser.h"

namespace quarn_mcp::tools::multi_grep {

namespace {

using grep_paging::GrepPhase;
using grep_paging::GrepPosition;

// Caps the sum instead of wrapping: the skip is a 64-bit value from a cursor, and a wrapped sum
// would ask the search for far too few matches.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

ToolAnswer run_multi_grep(const IndexHandle& index, CursorStore& cursors, const MultiGrepParams& params,
                          std::shared_ptr<const std::atomic<bool>> cancelled) {
  const std::uint64_t page = grep_paging::page_size(params.max_results, kDefaultPageSize);
  const output::OutputMode mode = grep_paging::output_mode(params.output_mode);
  const grep_paging::ContextWindow window = grep_paging::context_window(params.context, mode);

  GrepPosition pos;
  pos.phase = params.definitions_only ? GrepPhase::Definitions : GrepPhase::Normal;
  {
    MultiGrepParams cleared = params;
    cleared.max_results.reset();
    cleared.cursor.reset();
    // The position's phase carries this choice instead: a decoded cursor replaces the phase set
    // above, whatever the new call passes.
    cleared.definitions_only = false;
    const std::string sig = cursor::signature(index.identity, "multi", canonical_text(cleared));
    std::lock_guard lock(cursors.mutex());
    auto resumed = cursors.resume(sig, params.cursor);
    if (!resumed) return std::unexpected(resumed.error());
    if (*resumed) pos = grep_paging::decode(**resumed);
  }

  quarn_search::GrepSearchOptions options;
  options.scope_path = index.scope_prefix;
  options.max_file_size = grep_paging::kMaxFileSize;
  options.file_offset = static_cast<std::size_t>(pos.file_offset);
  // The one extra match shows whether anything follows the page: skip 5 and page 20 ask for 26.
  options.page_size = static_cast<std::size_t>(saturating_add(saturating_add(pos.skip, page), 1));
  options.max_matches_per_file = mode == output::OutputMode::FilesWithMatches ? 1 : options.page_size;
  options.before_context = static_cast<std::size_t>(window.before);
  options.after_context = static_cast<std::size_t>(window.after);
  options.abort = std::const_pointer_cast<std::atomic<bool>>(cancelled);
  options.smart_case = true;
  options.mode = quarn_search::GrepMode::PlainText;
  options.definition_mode = pos.phase == GrepPhase::Definitions ? 2 : 1;

  const RpcError no_picker{kInternalError, "File picker not initialized"};
  if (!index.picker) return std::unexpected(no_picker);
  // Held until return, because the cut and the rendering still use the picker.
  auto guard = index.picker->picker.read();
  if (!guard) return std::unexpected(no_picker);
  const quarn_search::FilePicker& picker = *guard;

  const std::vector<quarn_query_parser::Constraint> constraints =
      quarn_query_parser::parser::parse_constraints(params.constraints ? *params.constraints : std::string_view());
  quarn_search::GrepResult r = picker.multi_grep(params.patterns, constraints, options);

  std::uint64_t n = grep_paging::resumed_count(r, pos, picker);
  // Fewer matches of the file are found than were shown, so the search runs again for the smaller
  // sum and the skip is lowered to agree with it: n 2 and page 20 ask for 23.
  if (!r.matches.empty() && n < pos.skip) {
    options.page_size = static_cast<std::size_t>(saturating_add(saturating_add(n, page), 1));
    if (mode != output::OutputMode::FilesWithMatches) options.max_matches_per_file = options.page_size;
    r = picker.multi_grep(params.patterns, constraints, options);
    pos.skip = n;
  } else if (r.matches.empty()) {
    n = 0;
  }

  bool definitions_fallback = false;
  // Only a first page falls back: `shown` rules out later ones, and a non-zero next offset means
  // there are still files to search for definitions.
  if (pos.phase == GrepPhase::Definitions && !pos.shown && r.matches.empty() && r.next_file_offset == 0) {
    pos = GrepPosition{0, 0, 0, GrepPhase::OtherMatches, false, false};
    n = 0;
    options.file_offset = 0;
    options.definition_mode = 1;
    options.page_size = static_cast<std::size_t>(saturating_add(page, 1));
    if (mode != output::OutputMode::FilesWithMatches) options.max_matches_per_file = options.page_size;
    r = picker.multi_grep(params.patterns, constraints, options);
    definitions_fallback = true;
  }
  // Keep this wording in step with answer::text_result, which compares the text with "0 matches."
  // to choose the fallback message.
  if (r.matches.empty() && r.next_file_offset == 0) return answer::text_result("0 matches.", definitions_fallback);

  const grep_paging::CutPage cut = grep_paging::cut_page(r, page, n, pos, picker);
  output::order_definition_files_first(r);
  if (r.matches.empty() && !cut.next) return answer::text_result("0 matches.", false);

  output::GrepRenderRequest request;
  request.matches = r.matches;
  request.files = r.files;
  request.total_matches = r.matches.size();
  request.limit = page;
  request.display_path = output::display_in_scope(picker, index.scope_prefix);
  if (cut.next) request.next_position = grep_paging::encode(*cut.next);
  request.output_mode = mode;
  request.auto_context = window.automatic;
  request.has_context = !window.automatic && window.before != 0;
  std::string text;
  {
    std::lock_guard lock(cursors.mutex());
    text = output::render_grep_results(request, cursors);
  }
  return answer::text_result(std::move(text), definitions_fallback);
}

}  // namespace quarn_mcp::tools::multi_grep
