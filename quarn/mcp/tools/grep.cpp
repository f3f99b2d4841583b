#include "quarn/mcp/tools/grep.h"

#include <cmath>
#include <deque>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "common/utf8/utf8.h"
#include "quarn/core/grep/driver/pattern.h"
#include "quarn/core/grep/types.h"
#include "quarn/core/picker/file_picker.h"
#include "quarn/mcp/tools/grep_fallbacks.h"
#include "quarn/mcp/tools/grep_output.h"
#include "quarn/mcp/tools/grep_paging.h"
#include "quarn/mcp/tools/ordering.h"
#include "quarn/mcp/tools/scope.h"
#include "quarn/query-parser/parser.h"

namespace quarn_mcp::tools::grep {

namespace qp = quarn_query_parser;
using grep_paging::GrepPhase;
using grep_paging::GrepPosition;

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string lowered_slashes(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\\') c = '/';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Whether some live file in the scope is the path `wanted` (normalised) or ends with "/" + it.
bool names_indexed_file(const quarn_search::FilePicker& picker, std::string_view scope_prefix,
                        std::string_view wanted) {
  const std::string w = lowered_slashes(wanted);
  const quarn_search::IndexSnapshot& s = picker.sync();
  std::string buf;
  for (std::size_t i = 0; i < s.files->len(); ++i) {
    const quarn_search::FileItem& f = s.files->get(i);
    if (f.is_deleted()) continue;
    buf.clear();
    quarn_search::simd_path::rebuild_into(f.path, s.view_for(f), buf);
    const auto rest = scope::strip_scope_prefix(scope_prefix, buf);
    if (!rest) continue;
    const std::string p = lowered_slashes(*rest);
    if (p == w) return true;
    if (p.size() > w.size() && p.compare(p.size() - w.size(), w.size(), w) == 0 && p[p.size() - w.size() - 1] == '/')
      return true;
  }
  return false;
}

bool is_file_path(const qp::Constraint& c) { return std::holds_alternative<qp::Constraint::FilePath>(c.value); }

}  // namespace

std::string escape_literal(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "[\\\\]";
    } else {
      if (quarn_search::has_regex_metacharacters(std::string_view(&c, 1))) out += '\\';
      out += c;
    }
  }
  return out;
}

Pattern decide_pattern(const GrepParams& params) {
  switch (params.mode.value_or(PatternMode::Auto)) {
    case PatternMode::Regex:
      return {params.query, true};
    case PatternMode::Literal:
      if (params.query.find("\\n") != std::string::npos) return {escape_literal(params.query), true};
      return {params.query, false};
    case PatternMode::Auto:
      break;
  }
  const qp::QuarnQuery q = qp::parser::parse_query(qp::AiGrepConfig{}, params.query);
  return {params.query, quarn_search::has_regex_metacharacters(q.grep_text())};
}

Window window(const GrepParams& params) {
  const output::OutputMode mode = grep_paging::output_mode(params.output_mode);
  const std::optional<std::uint64_t> c = grep_paging::usable_context(params.context);
  if (params.before_context || params.after_context) {
    const auto b = grep_paging::usable_context(params.before_context);
    const auto a = grep_paging::usable_context(params.after_context);
    return {b ? *b : c.value_or(0), a ? *a : c.value_or(0), false};
  }
  if (c) return {*c, *c, false};
  if (mode == output::OutputMode::Usage) return {1, 1, false};
  return {8, 16, true};
}

std::size_t max_matches_per_file(const GrepParams& params, std::size_t page_limit) {
  if (grep_paging::output_mode(params.output_mode) == output::OutputMode::FilesWithMatches) return 1;
  const std::optional<double>& m = params.max_matches_per_file;
  if (m && std::isfinite(*m) && *m >= 1) {
    const double t = std::trunc(*m);
    if (t < static_cast<double>(page_limit)) return static_cast<std::size_t>(t);
  }
  return page_limit;
}

namespace {

// The case rule: an explicit "case" wins; "mode" literal or regex is case-sensitive; "auto" is smart case
// (255: the engine's default).
std::uint8_t case_override_of(const GrepParams& params) {
  if (params.case_mode)
    return *params.case_mode == CaseMode::Smart ? 0 : *params.case_mode == CaseMode::Sensitive ? 1 : 2;
  return params.mode.value_or(PatternMode::Auto) != PatternMode::Auto ? 1 : 255;
}

// Where the call starts: a new search (definitions first when asked), or the position its cursor stored for
// the same search.
std::expected<GrepPosition, RpcError> starting_position(const IndexHandle& index, CursorStore& cursors,
                                                        const GrepParams& params, const Pattern& pattern) {
  GrepPosition pos;
  pos.phase = params.definitions_only ? GrepPhase::Definitions : GrepPhase::Normal;
  GrepParams cleared = params;
  cleared.query = pattern.text;
  cleared.max_results.reset();
  cleared.cursor.reset();
  cleared.definitions_only = false;
  const std::string canonical = std::string(pattern.regex ? "Regex " : "PlainText ") + canonical_text(cleared);
  const std::string sig = cursor::signature(index.identity, "grep", canonical);
  std::lock_guard lock(cursors.mutex());
  auto resumed = cursors.resume(sig, params.cursor);
  if (!resumed) return std::unexpected(resumed.error());
  if (*resumed) pos = grep_paging::decode(**resumed);
  return pos;
}

// The engine's options for the page that starts at `pos`: one match more than the page (and the matches a
// resumed page skips), so the cut knows whether another page follows.
quarn_search::GrepSearchOptions engine_options(const IndexHandle& index, const GrepParams& params,
                                               const GrepPosition& pos, const Pattern& pattern, const Window& win,
                                               std::uint64_t page, std::uint8_t case_override,
                                               const std::shared_ptr<const std::atomic<bool>>& cancelled) {
  quarn_search::GrepSearchOptions options;
  options.scope_path = index.scope_prefix;
  options.max_file_size = grep_paging::kMaxFileSize;
  options.file_offset = static_cast<std::size_t>(pos.file_offset);
  options.page_size = static_cast<std::size_t>(saturating_add(saturating_add(pos.skip, page), 1));
  options.max_matches_per_file = max_matches_per_file(params, options.page_size);
  options.before_context = static_cast<std::size_t>(win.before);
  options.after_context = static_cast<std::size_t>(win.after);
  options.abort = std::const_pointer_cast<std::atomic<bool>>(cancelled);
  options.smart_case = true;
  options.mode = pattern.regex ? quarn_search::GrepMode::Regex : quarn_search::GrepMode::PlainText;
  options.case_override = case_override;
  return options;
}

// The main query: the query language's reading of the text (or the text whole, for a literal or regex mode
// or a scoped search), the path and scope patterns as constraints, and for a broadened search's later page
// the broadened text in place of the text.
qp::QuarnQuery main_query(fallbacks::Search& s, const Pattern& pattern, const std::string* broadened) {
  qp::QuarnQuery query;
  if (s.parsed) {
    query = s.parse_grep_query(pattern.text);
  } else {
    const std::string_view text = pattern.regex && pattern.text.empty() ? std::string_view("^") : s.keep(pattern.text);
    query.fuzzy_query.value = qp::FuzzyQuery::Text{text};
    if (s.path_pattern) query.constraints.emplace_back().value.emplace<qp::Constraint::Glob>(s.keep(*s.path_pattern));
    query.raw_query = {};
  }
  s.append_scope(query);
  if (broadened) {
    const qp::QuarnQuery b = qp::parser::parse_query(qp::AiGrepConfig{}, s.keep(*broadened));
    query.fuzzy_query = b.fuzzy_query;
    query.raw_query = {};
    if (quarn_search::has_regex_metacharacters(b.grep_text())) s.options.mode = quarn_search::GrepMode::Regex;
  }
  return query;
}

// The page's text, its cursor (when another page follows) stored in the session's store.
std::string render_page(const quarn_search::GrepResult& r, const grep_paging::CutPage& cut,
                        const quarn_search::FilePicker& picker, const IndexHandle& index, CursorStore& cursors,
                        std::uint64_t page, output::OutputMode omode, const Window& win) {
  output::GrepRenderRequest request;
  request.matches = r.matches;
  request.files = r.files;
  request.total_matches = r.matches.size();
  request.limit = page;
  request.display_path = output::display_in_scope(picker, index.scope_prefix);
  if (cut.next) request.next_position = grep_paging::encode(*cut.next);
  request.output_mode = omode;
  request.auto_context = win.automatic;
  request.has_context = !win.automatic && (win.before != 0 || win.after != 0);
  std::lock_guard lock(cursors.mutex());
  return output::render_grep_results(request, cursors);
}

// What the call asks for, read from the parameters alone.
struct Request {
  Pattern pattern;
  PatternMode mode = PatternMode::Auto;
  std::uint64_t page = 0;
  output::OutputMode output = output::OutputMode::Content;
  std::uint8_t case_override = 255;
  Window window;
};

Request read_request(const GrepParams& params) {
  Request r;
  r.pattern = decide_pattern(params);
  r.mode = params.mode.value_or(PatternMode::Auto);
  r.page = grep_paging::page_size(params.max_results,
                                  params.definitions_only ? kDefaultDefinitionsPageSize : kDefaultPageSize);
  r.output = grep_paging::output_mode(params.output_mode);
  r.case_override = case_override_of(params);
  r.window = window(params);
  return r;
}

// Where the search looks: the "path" argument resolved and the scope patterns.
struct Scope {
  std::optional<ResolvedPath> path;
  std::vector<ScopePattern> patterns;
};

std::expected<Scope, RpcError> resolve_scope(const quarn_search::FilePicker& picker, const IndexHandle& index,
                                              const GrepParams& params) {
  const ScopeContext ctx{picker, index.scope_prefix, index.session_root, nullptr};
  auto resolved = resolve_search_path(params.path, ctx);
  if (!resolved) return std::unexpected(resolved.error());
  std::optional<scope::PathEntry> entry;
  if (*resolved) entry = scope::PathEntry{(*resolved)->path, (*resolved)->anywhere};
  auto patterns = scope::build_search_scope(params.scope, ctx, entry);
  if (!patterns) return std::unexpected(patterns.error());
  return Scope{std::move(*resolved), std::move(*patterns)};
}

// What the engine runs: the position it starts from and moves, the main query with the scope as
// constraints, the engine's options, and the fallbacks' view of all of it. Views its own members: it
// stays where it was made.
struct Plan {
  Plan(const quarn_search::FilePicker& picker, const IndexHandle& index, const GrepParams& params, Scope scope_in,
       const Request& req, const GrepPosition& resumed, quarn_search::GrepSearchOptions options,
       std::shared_ptr<const std::atomic<bool>> cancelled, Clock clock)
      : scope(std::move(scope_in)),
        start(resumed),
        pos(resumed),
        s{picker, index, params, scope.patterns, {}, {}, {}, std::move(options), req.pattern.regex,
          req.case_override, req.output, req.window, req.page, std::move(cancelled), std::move(clock), {}} {}
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;

  Scope scope;  // before `s`, which views its patterns
  GrepPosition start;
  GrepPosition pos;
  fallbacks::Search s;
  qp::QuarnQuery query;
  std::string broadened;  // a broadened search's text, on its later pages
  std::optional<std::string> notice;
};

// The main query of the plan, and the notice: a file-path token that names no indexed file is dropped on
// a definitions search's first page.
void plan_query(Plan& plan, const quarn_search::FilePicker& picker, const IndexHandle& index,
                const GrepParams& params, const Request& req) {
  fallbacks::Search& s = plan.s;
  if (plan.scope.path) s.path_pattern = plan.scope.path->pattern();
  s.parsed = !params.scope.paths && !params.scope.globs && req.mode == PatternMode::Auto;
  if (plan.start.phase == GrepPhase::Broadened) plan.broadened = fallbacks::drop_first_word(params.query);
  plan.query = main_query(s, req.pattern, plan.start.phase == GrepPhase::Broadened ? &plan.broadened : nullptr);
  plan.notice = plan.scope.path ? plan.scope.path->notice : std::nullopt;
  qp::QuarnQuery& query = plan.query;
  const auto fp = std::find_if(query.constraints.begin(), query.constraints.end(), is_file_path);
  if (fp != query.constraints.end()) {
    const std::string token(std::get<qp::Constraint::FilePath>(fp->value).text);
    bool drop = plan.pos.file_filter_dropped;
    if (!drop && plan.pos.phase == GrepPhase::Definitions && plan.pos.file_offset == 0 &&
        !names_indexed_file(picker, index.scope_prefix, token)) {
      drop = true;
      plan.pos.file_filter_dropped = true;
      if (!plan.notice) plan.notice = fmt::format("No indexed file matches '{}'. Searched all files instead.", token);
    }
    if (drop) std::erase_if(query.constraints, is_file_path);
  }
  s.query = &query;
}

// What the engine found: the last phase's result and how many of its leading matches an earlier page
// showed.
struct Found {
  quarn_search::GrepResult r;
  std::uint64_t shown_before = 0;
};

// The phases: each searches from the position; a definitions search moves on to the next phase while a
// first page finds nothing.
std::expected<Found, RpcError> search_phases(Plan& plan, const GrepParams& params, const Request& req) {
  const quarn_search::FilePicker& picker = plan.s.picker;
  GrepPosition& pos = plan.pos;
  const bool definitions_search = plan.start.phase >= GrepPhase::Definitions;
  quarn_search::GrepSearchOptions options = plan.s.options;
  std::optional<qp::QuarnQuery> approximate;
  Found f;
  for (;;) {
    const bool fuzzy = pos.phase >= GrepPhase::ApproximateDefinitions;
    options.definition_mode =
        pos.phase == GrepPhase::Definitions || pos.phase == GrepPhase::ApproximateDefinitions ? 2 : 1;
    options.mode = fuzzy ? quarn_search::GrepMode::Fuzzy : plan.s.options.mode;
    options.time_budget_ms = fuzzy ? 2000 : 0;
    options.enforce_time_budget = fuzzy;
    options.file_offset = static_cast<std::size_t>(pos.file_offset);
    if (fuzzy && !approximate) approximate = plan.s.approximate_query();
    const qp::QuarnQuery& q = fuzzy ? *approximate : plan.query;

    quarn_search::GrepResult& r = f.r;
    r = picker.grep(q, options);
    std::uint64_t n = grep_paging::resumed_count(r, pos, picker);
    if (!r.matches.empty() && n < pos.skip) {
      options.page_size = static_cast<std::size_t>(saturating_add(saturating_add(n, req.page), 1));
      options.max_matches_per_file = max_matches_per_file(params, options.page_size);
      r = picker.grep(q, options);
      pos.skip = n;
    } else if (r.matches.empty()) {
      n = 0;
    }
    f.shown_before = n;
    if (req.mode == PatternMode::Regex && r.regex_fallback_error)
      return std::unexpected(RpcError{
          kInvalidParams,
          fmt::format("Invalid regex: {}. Use mode=literal to search this text literally.", *r.regex_fallback_error)});
    if (definitions_search && r.raw_query_rerun) {
      r.matches.clear();
      r.files.clear();
      r.next_file_offset = 0;
    }
    if (fuzzy && r.matches.empty()) r.next_file_offset = 0;
    const bool advance = pos.phase == GrepPhase::Definitions || pos.phase == GrepPhase::OtherMatches ||
                         pos.phase == GrepPhase::ApproximateDefinitions;
    if (!r.matches.empty() || r.next_file_offset != 0 || pos.shown || !advance) break;
    pos.phase = static_cast<GrepPhase>(static_cast<std::uint8_t>(pos.phase) + 1);
    pos.file_offset = 0;
    pos.skip = 0;
    pos.file_hash = 0;
    options.page_size = static_cast<std::size_t>(saturating_add(req.page, 1));
    options.max_matches_per_file = max_matches_per_file(params, options.page_size);
  }
  plan.s.options.definition_mode = options.definition_mode;
  return f;
}

// A search that found nothing: the no-match chain (which may leave a broadened page in `found` to render,
// then none is returned) or the end of a definitions search.
std::optional<std::string> no_match_answer(Plan& plan, Found& found, const GrepParams& params) {
  const bool definitions_search = plan.start.phase >= GrepPhase::Definitions;
  std::optional<std::string> text;
  if (plan.pos.phase == GrepPhase::Normal) {
    // A page resumed inside the first file (offset 0, skip > 0) is a later page too.
    auto kept = plan.s.no_match_chain(found.r, plan.start.file_offset == 0 && plan.start.skip == 0);
    if (kept.text) {
      text = std::move(kept.text);
    } else if (kept.broadened) {
      plan.pos.phase = GrepPhase::Broadened;
      plan.broadened = fallbacks::drop_first_word(params.query);
      found.shown_before = 0;
    }
  } else if (definitions_search && !plan.start.shown) {
    text = plan.s.suggest_outside_scope(true).value_or("No matching definitions or other matches found.");
  }
  if (!text && found.r.matches.empty()) text = "0 matches.";
  return text;
}

// The page of what was found, its cursor stored, and its text with the phase's wrapping.
std::string print_page(Plan& plan, Found& found, const IndexHandle& index, CursorStore& cursors,
                       const GrepParams& params, const Request& req) {
  const quarn_search::FilePicker& picker = plan.s.picker;
  quarn_search::GrepResult& r = found.r;
  const grep_paging::CutPage cut = grep_paging::cut_page(r, req.page, found.shown_before, plan.pos, picker);
  output::order_definition_files_first(r);
  if (r.matches.empty() && !cut.next) return "0 matches.";
  std::string text = render_page(r, cut, picker, index, cursors, req.page, req.output, req.window);
  const GrepPhase phase = plan.pos.phase;
  if (phase == GrepPhase::Broadened) {
    text = fmt::format("0 matches for '{}'. Auto-broadened to '{}':\n{}", params.query, plan.broadened, text);
  } else if ((phase == GrepPhase::OtherMatches && !plan.start.shown) || phase >= GrepPhase::ApproximateDefinitions) {
    text = fmt::format("{}\n{}", fallbacks::phase_header(phase), text);
  }
  return text;
}

}  // namespace

ToolAnswer run_grep(const IndexHandle& index, CursorStore& cursors, const GrepParams& params,
                    std::shared_ptr<const std::atomic<bool>> cancelled, Clock clock) {
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  const Request req = read_request(params);
  auto resumed = starting_position(index, cursors, params, req.pattern);
  if (!resumed) return std::unexpected(resumed.error());

  const RpcError no_picker{kInternalError, "File picker not initialized"};
  if (!index.picker) return std::unexpected(no_picker);
  auto guard = index.picker->picker.read();
  if (!guard) return std::unexpected(no_picker);
  const quarn_search::FilePicker& picker = *guard;
  auto scope = resolve_scope(picker, index, params);
  if (!scope) return std::unexpected(scope.error());

  Plan plan(picker, index, params, std::move(*scope), req, *resumed,
            engine_options(index, params, *resumed, req.pattern, req.window, req.page, req.case_override, cancelled),
            cancelled, std::move(clock));
  plan_query(plan, picker, index, params, req);
  auto found = search_phases(plan, params, req);
  if (!found) return std::unexpected(found.error());
  if (found->r.matches.empty() && found->r.next_file_offset == 0) {
    if (auto text = no_match_answer(plan, *found, params))
      return answer::attach_notice(answer::text_result(std::move(*text), false), plan.notice);
  }
  return answer::attach_notice(answer::text_result(print_page(plan, *found, index, cursors, params, req), false),
                               plan.notice);
}

}  // namespace quarn_mcp::tools::grep
