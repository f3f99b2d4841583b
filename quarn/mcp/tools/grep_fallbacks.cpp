/*
 * When a grep finds nothing, this code tries looser searches over the same index and turns the
 * first useful one into an answer. The chain starts from the main query: it retries the text
 * without its own constraints, drops the first word, matches approximately, looks for a file path
 * and at last leaves the requested scope. Each step builds a fresh query whose text is a view into
 * strings stored by `keep`, so the Search object must outlive its queries. The steps read `query`
 * and `options`, which the caller has to set first. The word and scope helpers also serve the main
 * search.
 */
#include "quarn/mcp/tools/grep_fallbacks.h"

#include <algorithm>
#include <mutex>
#include <span>

#include <fmt/format.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "common/utf8/utf8.h"
#include "quarn/core/grep/driver/pattern.h"
#include "quarn/core/picker/file_picker.h"
#include "quarn/core/picker/picker_search.h"
#include "quarn/mcp/tools/grep_output.h"
#include "quarn/query-parser/parser.h"
#include "quarn/query-parser/unicode.h"

namespace quarn_mcp::tools::grep::fallbacks {

namespace qp = quarn_query_parser;
using grep_paging::GrepPhase;

namespace {

// The first alternative takes an entry whose own name starts with a dot, the second takes
// everything below such a directory.
constexpr std::string_view kHiddenGlob = "{**/.*,**/.*/**}";

// The full Unicode lower-case mapping of one character (up to three characters).
void append_full_lowercase(std::string& out, char32_t c) {
  UChar src[2];
  int32_t n = 0;
  U16_APPEND_UNSAFE(src, n, static_cast<UChar32>(c));
  // Three characters of at most two UTF-16 units each need 6 units, so 8 are enough.
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t len = u_strToLower(dst, 8, src, n, "", &status);
  // A character that can't be mapped is kept as it was, so no text is lost.
  if (U_FAILURE(status)) {
    common::utf8::append(out, c);
    return;
  }
  // U16_NEXT moves `i` past one whole character. One input can give several: U+0130 becomes "i"
  // and a combining dot, both appended.
  for (int32_t i = 0; i < len;) {
    UChar32 cp;
    U16_NEXT(dst, i, len, cp);
    common::utf8::append(out, static_cast<char32_t>(cp));
  }
}

// Gates the approximate search: "foo_bar::baz" passes, while "foo bar" or "a.b" fails on its first
// other character. Empty text passes.
bool identifier_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto d = common::utf8::decode_at(text, i);
    // A decode length of 0 counts as one byte, otherwise the loop would stay on the same position.
    const std::size_t len = d.length ? d.length : 1;
    const char32_t c = d.code_point;
    if (c != '-' && c != '_' && c != ':' && !qp::unicode::contains_alphanumeric(text.substr(i, len))) return false;
    i += len;
  }
  return true;
}

qp::Constraint not_glob(std::string_view glob) {
  qp::Constraint inner{qp::Constraint::Glob{glob}};
  return qp::Constraint{qp::Constraint::Not(std::move(inner))};
}

// Tells constraints that narrow the search from those that exclude paths. `suggest_outside_scope`
// drops the first kind and keeps the second.
bool own_constraint(const qp::Constraint& c) {
  return !std::holds_alternative<qp::Constraint::Exclude>(c.value) &&
         !std::holds_alternative<qp::Constraint::Not>(c.value);
}

}  // namespace

// The words are views into `text`, which has to outlive them.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> out;
  qp::unicode::TokenSplitter words(text);
  for (std::string_view w; words.next(w);) out.push_back(w);
  return out;
}

// Rejoins the remaining words with single spaces, so "foo  bar   baz" gives "bar baz". With one
// word or none the result is empty.
std::string drop_first_word(std::string_view text) {
  const std::vector<std::string_view> words = split_white_space(text);
  std::string out;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (i > 1) out += ' ';
    out += words[i];
  }
  return out;
}

// Makes different spellings of a name comparable: "Foo_Bar::baz" and "foo-barBaz" both give
// "foobarbaz". Other punctuation and spaces stay.
std::string normalize_identifier(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = common::utf8::decode_at(text, i);
    const std::size_t len = d.length ? d.length : 1;
    const char32_t c = d.code_point;
    if (c == '-' || c == '_' || c == ':') {
    } else if (c < 0x80) {
      out += static_cast<char>(std::tolower(static_cast<int>(c)));
    } else {
      append_full_lowercase(out, c);
    }
    i += len;
  }
  return out;
}

// Drops weak approximate matches, with `a` the byte length of the normalised text and `m` that of
// the text as typed. For "foo_bar", a = 6 and m = 7: the ranges must cover at least 5 bytes and
// spread over at most 9. The ranges must be in ascending order, since the spread runs from the
// first start to the last end.
void retain_matches(std::vector<quarn_search::GrepMatch>& matches, std::size_t a, std::size_t m) {
  const std::size_t slack = a < 9 ? 1 : 2;
  std::erase_if(matches, [&](const quarn_search::GrepMatch& g) {
    const std::span<const quarn_search::MatchRange> ranges(g.match_ranges.begin(), g.match_ranges.end());
    // Also protects the front and back reads below from an empty span.
    if (ranges.empty()) return true;
    std::size_t covered = 0;
    for (const auto& r : ranges) covered += r.end - r.start;
    const std::size_t span = ranges.back().end - ranges.front().start;
    // The slack is added to the left side because `a - slack` would wrap around for a very short
    // text.
    return covered + slack < a || span > std::max(a, m) + 2;
  });
}

// Phases without a header give an empty string; a broadened page gets its heading in `print_page`
// instead.
std::string_view phase_header(GrepPhase phase) {
  switch (phase) {
    case GrepPhase::OtherMatches:
      return "No matching definitions found. Showing other matches:";
    case GrepPhase::ApproximateDefinitions:
      return "No exact matches found. Maybe you meant these definitions:";
    case GrepPhase::ApproximateMatches:
      return "No exact matches or approximate definitions found. Maybe you meant these other matches:";
    default:
      return "";
  }
}

// Takes ownership of the text and returns a view of it. Stored strings must not move or be removed
// while a query still uses them.
std::string_view Search::keep(std::string text) { return texts.emplace_back(std::move(text)); }

qp::QuarnQuery Search::parse_grep_query(std::string_view text) {
  qp::QuarnQuery q = qp::parser::parse_query(qp::AiGrepConfig{}, keep(std::string(text)));
  if (path_pattern) {
    q.constraints.push_back(qp::Constraint{qp::Constraint::Glob{keep(*path_pattern)}});
    // The raw text doesn't contain the path glob, so it no longer stands for the whole query. The
    // first retry of `no_match_chain` also requires it to be empty.
    q.raw_query = {};
  }
  return q;
}

// Whether the pattern is the exclusion of every path with a component that starts with ".".
static bool excludes_hidden(const ScopePattern& p) {
  // The order of the alternatives counts: the same two reversed are handled as an ordinary glob.
  return p.negated && p.alternatives.size() == 2 && p.alternatives[0] == "**/.*" && p.alternatives[1] == "**/.*/**";
}

// Has to agree with `append_scope`, which adds two constraints for the hidden-path exclusion and
// one for any other pattern. Three patterns, one of them that exclusion, count as 4.
std::size_t Search::scope_constraint_count() const {
  std::size_t n = patterns.size();
  for (const ScopePattern& p : patterns) n += excludes_hidden(p) ? 1 : 0;
  return n;
}

void Search::append_scope(qp::QuarnQuery& q) {
  for (const ScopePattern& p : patterns) {
    if (excludes_hidden(p)) {
      // The same paths as the pattern's glob: a first component that starts with "." or a "/." anywhere.
      // A prefix test and a substring test, where the glob would run its automaton over every path.
      q.constraints.push_back(not_glob("{.*,.*/**}"));
      // Catches "src/.cache/a"; ".git/config" has no slash before its dot and is left to the glob
      // above.
      q.constraints.push_back(qp::Constraint{qp::Constraint::Not(qp::Constraint{qp::Constraint::Text{"/."}})});
      continue;
    }
    const std::string_view t = keep(p.text());
    if (p.negated) {
      q.constraints.push_back(not_glob(t));
    } else {
      q.constraints.emplace_back().value.emplace<qp::Constraint::Glob>(t);
    }
  }
  // Cleared even when the scope arguments produced no pattern.
  if (params.scope.paths || params.scope.globs || !patterns.empty()) q.raw_query = {};
}

qp::QuarnQuery Search::approximate_query() {
  qp::QuarnQuery q = parse_grep_query(normalize_identifier(query->grep_text()));
  // The main query's constraints already hold the path glob and the scope, so they replace the
  // parsed ones; appending would repeat the glob.
  q.constraints = query->constraints;
  q.raw_query = {};
  return q;
}

// The result has three forms: `text` is a finished answer; `broadened` means `r` now holds the
// matches of the shortened query; neither means `r` holds those of the constraint-free retry. In
// the last two cases the caller renders `r`.
Search::ChainResult Search::no_match_chain(quarn_search::GrepResult& r, bool first_page) {
  const std::size_t added = (path_pattern ? 1 : 0) + scope_constraint_count();
  // The query's own constraints ignored.
  const std::string_view trimmed = common::utf8::trim_white_space(params.query);
  // More constraints than the path and scope added means that some came from the query text. With
  // a path and the hidden-path exclusion `added` is 3, so a fourth is the query's own. The retry
  // searches the whole trimmed text, those tokens included, but stays within path and scope.
  if (parsed && query->raw_query.empty() && query->constraints.size() > added && !trimmed.empty()) {
    qp::QuarnQuery q;
    q.fuzzy_query.value = qp::FuzzyQuery::Text{keep(std::string(trimmed))};
    if (path_pattern) q.constraints.push_back(qp::Constraint{qp::Constraint::Glob{keep(*path_pattern)}});
    append_scope(q);
    q.raw_query = {};
    quarn_search::GrepResult retry = picker.grep(q, options);
    if (!retry.matches.empty()) {
      retry.raw_query_rerun = true;
      r = std::move(retry);
      return {};
    }
  }
  // The retry above also runs for later pages, with their file offset; the steps below only make
  // sense for a new search.
  if (!first_page) return {std::string("0 matches."), false};

  // Broadening: the query without its first word.
  const std::vector<std::string_view> words = split_white_space(params.query);
  // A first word with the form of a path filter is not dropped, since that would change where to
  // look rather than what to look for.
  if (parsed && words.size() >= 2 && words[0][0] != '!' && words[0][0] != '*' && words[0].back() != '/') {
    const std::string rest = drop_first_word(params.query);
    qp::QuarnQuery q = parse_grep_query(rest);
    q.constraints = query->constraints;
    q.raw_query = {};
    quarn_search::GrepSearchOptions o = options;
    o.file_offset = 0;
    if (regex || quarn_search::has_regex_metacharacters(q.grep_text())) o.mode = quarn_search::GrepMode::Regex;
    quarn_search::GrepResult b = picker.grep(q, o);
    // Eleven or more matches count as too loose, and the chain goes on to the approximate search.
    if (!b.matches.empty() && b.matches.size() <= 10) {
      r = std::move(b);
      return {std::nullopt, true};
    }
  }
  if (auto t = approximate_matches()) return {std::move(t), false};
  if (auto t = relevant_path()) return {std::move(t), false};
  if (auto t = suggest_outside_scope(false)) return {std::move(t), false};
  return {std::string("0 matches."), false};
}

std::optional<std::string> Search::approximate_matches() {
  const std::string grep_text = query->grep_text();
  if (!identifier_text(grep_text)) return std::nullopt;
  const std::string normalized = normalize_identifier(grep_text);
  qp::QuarnQuery q = approximate_query();
  quarn_search::GrepSearchOptions o;
  o.scope_path = index.scope_prefix;
  o.max_file_size = grep_paging::kMaxFileSize;
  o.max_matches_per_file = output_mode == output::OutputMode::FilesWithMatches ? 1
                           : output_mode == output::OutputMode::Usage            ? 8
                                                                                 : 10;
  o.page_size = 50;
  o.abort = std::const_pointer_cast<std::atomic<bool>>(cancelled);
  o.smart_case = true;
  o.mode = quarn_search::GrepMode::Fuzzy;
  o.case_override = options.case_override;
  o.definition_mode = options.definition_mode;
  quarn_search::GrepResult r = picker.grep(q, o);
  // Filtering comes before the count in the heading, so that only matches worth showing are
  // counted.
  retain_matches(r.matches, normalized.size(), grep_text.size());
  // Best score first, matches without a score last; equal scores keep the engine's order.
  std::stable_sort(r.matches.begin(), r.matches.end(), [](const auto& x, const auto& y) {
    if (!x.fuzzy_score || !y.fuzzy_score) return x.fuzzy_score.has_value() && !y.fuzzy_score.has_value();
    return *x.fuzzy_score > *y.fuzzy_score;
  });
  if (r.matches.empty()) return std::nullopt;
  std::string out = fmt::format("0 exact matches. {} approximate:", r.matches.size());
  const output::DisplayPath display = output::display_in_scope(picker, index.scope_prefix);
  std::string last;
  // At most three are printed although the heading counts all that were kept: with 7 it says 7 and
  // lists 3. A path is repeated only when the file changes.
  for (std::size_t i = 0; i < r.matches.size() && i < 3; ++i) {
    const quarn_search::GrepMatch& m = r.matches[i];
    std::string path = display(*r.files[m.index]);
    if (i == 0 || path != last) out += "\n" + path;
    out += fmt::format("\n {}: {}", m.line_number, m.line_content);
    last = std::move(path);
  }
  return out;
}

std::optional<std::string> Search::relevant_path() {
  if (params.query.find('/') == std::string::npos) return std::nullopt;
  qp::QuarnQuery q = qp::parser::parse_query(qp::FileSearchConfig{}, keep(params.query));
  if (path_pattern) q.constraints.push_back(qp::Constraint{qp::Constraint::Glob{keep(*path_pattern)}});
  append_scope(q);
  quarn_search::FuzzySearchOptions o;
  o.scope = index.scope_prefix;
  o.project_path = picker.base_path();
  o.pagination = {0, 1};
  const quarn_search::FileSearchResult r = picker.fuzzy_search(q, nullptr, o);
  if (r.items.empty()) return std::nullopt;
  // The score must exceed ten per query byte: more than 80 for "src/main". The signed casts keep a
  // negative score from comparing as a huge number.
  if (static_cast<std::int64_t>(r.scores[0].total) <= 10 * static_cast<std::int64_t>(params.query.size()))
    return std::nullopt;
  return fmt::format("0 content matches. But there is a relevant file path: {}",
                     scope::result_in_scope(*r.items[0], picker, index.scope_prefix));
}

std::string Search::render_suggestions(const quarn_search::GrepResult& r, std::string_view header) {
  output::GrepRenderRequest request;
  request.matches = r.matches;
  request.files = r.files;
  request.total_matches = r.matches.size();
  request.limit = 8;
  request.display_path = output::display_in_scope(picker, index.scope_prefix);
  request.output_mode = output::OutputMode::Content;
  request.has_context = !window.automatic && window.before + window.after != 0;
  request.auto_context = window.automatic;
  // A throwaway store, so that rendering suggestions leaves the session's cursors untouched.
  CursorStore own;
  std::string text;
  {
    std::lock_guard lock(own.mutex());
    text = output::render_grep_results(request, own);
  }
  return fmt::format("{}\n{}\nSuggestions are limited; search a suggested path for more matches.", header, text);
}

// Looks for the same text with the narrowing constraints removed and the exclusions kept: first in
// paths resembling the "path" argument, then everywhere in the index scope, and finally among file
// names.
std::optional<std::string> Search::suggest_outside_scope(bool definitions) {
  qp::QuarnQuery elsewhere;
  elsewhere.fuzzy_query = query->fuzzy_query;
  elsewhere.location = query->location;
  for (const qp::Constraint& c : query->constraints)
    if (!own_constraint(c)) elsewhere.constraints.push_back(c);
  if (!params.scope.hidden.value_or(false))
    elsewhere.constraints.push_back(not_glob(kHiddenGlob));

  // Without a narrowing constraint the wider search would only repeat the one that failed, so just
  // the file names are tried.
  if (std::any_of(query->constraints.begin(), query->constraints.end(), own_constraint)) {
    quarn_search::GrepSearchOptions o;
    o.scope_path = index.scope_prefix;
    o.max_file_size = grep_paging::kMaxFileSize;
    o.max_matches_per_file = 3;
    o.page_size = 8;
    o.time_budget_ms = 100;
    o.enforce_time_budget = true;
    o.before_context = window.automatic ? 8 : static_cast<std::size_t>(window.before);
    o.after_context = window.automatic ? 8 : static_cast<std::size_t>(window.after);
    o.abort = std::const_pointer_cast<std::atomic<bool>>(cancelled);
    o.smart_case = true;
    o.mode = regex ? quarn_search::GrepMode::Regex : quarn_search::GrepMode::PlainText;
    // 255 means no explicit choice; here it becomes 0, the value used for smart case.
    o.case_override = case_override == 255 ? 0 : case_override;
    o.definition_mode = 1;
    const auto started = clock();
    const std::string_view path = params.path ? common::utf8::trim_white_space(*params.path) : std::string_view();
    const bool name_like = !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
    });
    if (name_like) {
      qp::QuarnQuery q = elsewhere;
      q.constraints.push_back(
          qp::Constraint{qp::Constraint::Glob{keep(fmt::format("{{**/*{0}*,**/*{0}*/**}}", path))}});
      const quarn_search::GrepResult r = picker.grep(q, o);
      if (!r.matches.empty())
        return render_suggestions(
            r, fmt::format("No matches in the requested scope. Suggestions from paths containing '{}' (broader scope):",
                           path));
    }
    const auto now = clock();
    // A clock that runs backwards counts as no time spent.
    const auto e = now < started ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count();
    // Both searches share 100 ms: after 40 ms the second gets 60. The limit of 99 keeps the budget
    // at 1 or more.
    if (e <= 99) {
      o.time_budget_ms = static_cast<std::uint64_t>(100 - e);
      const quarn_search::GrepResult r = picker.grep(elsewhere, o);
      if (!r.matches.empty())
        return render_suggestions(r, "No matches in the requested scope. Suggestions elsewhere in the indexed project:");
    }
  }

  const std::string normalized = normalize_identifier(query->grep_text());
  // A text made only of separators, such as "::", leaves nothing to compare with file names.
  if (normalized.empty()) return std::nullopt;
  qp::QuarnQuery q;
  q.constraints = elsewhere.constraints;
  q.fuzzy_query.value = qp::FuzzyQuery::Text{keep(normalized)};
  quarn_search::FuzzySearchOptions fo;
  fo.scope = index.scope_prefix;
  fo.project_path = picker.base_path();
  fo.pagination = {0, 3};
  const quarn_search::FileSearchResult r = picker.fuzzy_search(q, nullptr, fo);
  std::string list;
  for (std::size_t i = 0; i < r.items.size() && i < 3; ++i) {
    // Each file is judged by its own score, so a weak one is skipped without ending the list.
    // "foobar" needs more than 60.
    if (static_cast<std::int64_t>(r.scores[i].total) <= 10 * static_cast<std::int64_t>(normalized.size())) continue;
    if (!list.empty()) list += '\n';
    list += scope::result_in_scope(*r.items[i], picker, index.scope_prefix);
  }
  if (list.empty()) return std::nullopt;
  return fmt::format("{} in the requested scope. These filenames may be relevant; their contents are unverified:\n{}",
                     definitions ? "No matching definitions or other matches found" : "No matches found", list);
}

}  // namespace quarn_mcp::tools::grep::fallbacks
