/*
 * Answers one search request under a single read lock on the picker. execute_program_search checks
 * the request first, then parses the query, translates the options, runs the picker's search and
 * copies the result into reply types that own their data. Builder rebuilds paths and cuts them
 * down to the session's directory, while fuzzy_options and grep_options do the reverse for what
 * goes in, by adding that directory as the scope. The search results point at items inside the
 * picker, so the reply has to be complete before the lock is released.
 */
#include "quarn/mcp/program/program_search.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "quarn/core/grep/types.h"
#include "quarn/core/log/logger.h"
#include "quarn/core/picker/file_picker.h"
#include "quarn/core/picker/picker_search.h"
#include "quarn/core/picker/shared_picker.h"
#include "quarn/query-parser/config.h"
#include "quarn/query-parser/parser.h"

namespace quarn_mcp::program {

namespace qp = quarn_query_parser;
using quarn_search::FileItem;
using quarn_search::FilePicker;
using quarn_service::ProgramError;
using quarn_service::ProgramReply;
using quarn_service::ProgramRequest;
using Kind = quarn_service::ProgramRequest::Kind;

namespace {

constexpr const char* kTarget = "quarn_mcp::program";

ProgramError invalid(std::string message) {
  ProgramError e;
  e.kind = ProgramError::Kind::Invalid;
  e.text = std::move(message);
  return e;
}

// Counts from the request narrowed to the library's size type without wrapping: a value above what a
// size_t holds means "as many as there are".
std::size_t count(std::uint64_t n) {
  return n > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                     : static_cast<std::size_t>(n);
}

// Turns picker items into reply entries. It keeps a reference to the picker and a view of the
// directory text, so it must not outlive the read guard or the SessionIndex it was made from.
class Builder {
 public:
  Builder(const FilePicker& picker, std::string_view relative_dir) : picker_(picker), relative_dir_(relative_dir) {}

  // The index-relative path made relative to the session's directory.
  std::string scoped(std::string path) const {
    if (relative_dir_.empty()) return path;
    // With relative_dir "web/", "web/src/a.ts" becomes "src/a.ts". Exactly the prefix's length is
    // cut, so relative_dir has to carry its own trailing slash or the result would begin with one.
    if (std::string_view(path).starts_with(relative_dir_)) return path.substr(relative_dir_.size());
    QLOG_ERROR(kTarget, "Search result outside the session scope", {{"path", path}});
    return path;
  }

  quarn_service::FileHit file(const FileItem& f) const {
    quarn_service::FileHit h;
    const auto view = picker_.sync().view_for(f);
    std::string path;
    quarn_search::simd_path::rebuild_into(f.path, view, path);
    // The name is copied out before path is moved into scoped on the next line. The clamp matters
    // because substr throws when its start lies beyond the end; at worst the name comes out empty.
    h.file_name = path.substr(std::min<std::size_t>(f.path.name_start, path.size()));
    h.relative_path = scoped(std::move(path));
    h.git_status = f.git_status;
    h.size = f.size;
    h.modified = f.modified;
    h.access_frecency_score = f.access_frecency;
    h.modification_frecency_score = f.modification_frecency;
    h.is_binary = f.is_binary();
    return h;
  }

  quarn_service::DirHit dir(const quarn_search::DirItem& d) const {
    quarn_service::DirHit h;
    const auto view = picker_.sync().view_for(d);
    std::string path;
    quarn_search::simd_path::rebuild_into(d.path, view, path);
    d.write_dir_name(view, h.dir_name);
    h.relative_path = scoped(std::move(path));
    // Relaxed order is enough: the value is a number reported on its own, and no other data is
    // read on the strength of it.
    h.max_access_frecency = d.max_access_frecency.load(std::memory_order_relaxed);
    return h;
  }

 private:
  const FilePicker& picker_;
  std::string_view relative_dir_;
};

quarn_service::Score score_of(const quarn_search::score::Score& s) {
  quarn_service::Score out;
  out.total = s.total;
  out.base_score = s.base_score;
  out.filename_bonus = s.filename_bonus;
  out.special_filename_bonus = s.special_filename_bonus;
  out.frecency_boost = s.frecency_boost;
  out.git_status_boost = s.git_status_boost;
  out.git_recency_boost = s.git_recency_boost;
  out.distance_penalty = s.distance_penalty;
  out.current_file_penalty = s.current_file_penalty;
  out.combo_match_boost = s.combo_match_boost;
  out.path_alignment_bonus = s.path_alignment_bonus;
  out.exact_match = s.exact_match;
  // Copied into a string of its own, so the reply does not lean on the search result after that is
  // gone.
  out.match_type = std::string(s.match_type);
  return out;
}

// Keeps the order and the length of the input. The replies list their items in the search's order
// too, so scores and items still line up by position.
std::vector<quarn_service::Score> scores_of(const std::vector<quarn_search::score::Score>& scores) {
  std::vector<quarn_service::Score> out;
  out.reserve(scores.size());
  for (const auto& s : scores) out.push_back(score_of(s));
  return out;
}

std::optional<quarn_service::Location> location_of(const std::optional<qp::Location>& location) {
  if (!location) return std::nullopt;
  quarn_service::Location out;
  std::visit(
      [&](const auto& l) {
        using L = std::decay_t<decltype(l)>;
        // Only the fields that belong to the kind are set; the rest keep their defaults, so a
        // reader must look at kind first. The last branch takes whatever is neither Line nor
        // Position, and needs a type with a start and an end to compile.
        if constexpr (std::is_same_v<L, qp::Location::Line>) {
          out.kind = quarn_service::Location::Kind::Line;
          out.line = l.line;
        } else if constexpr (std::is_same_v<L, qp::Location::Position>) {
          out.kind = quarn_service::Location::Kind::Position;
          out.line = l.line;
          out.col = l.col;
        } else {
          out.kind = quarn_service::Location::Kind::Range;
          out.line = l.start.line;
          out.col = l.start.col;
          out.end_line = l.end.line;
          out.end_col = l.end.col;
        }
      },
      location->value);
  return out;
}

// Shared by the file, directory, mixed and glob searches, which differ in their query and not in
// their options.
quarn_search::FuzzySearchOptions fuzzy_options(const SessionIndex& index, const std::optional<std::string>& current,
                                               std::uint64_t offset, std::uint64_t limit, bool exclude_frecency) {
  quarn_search::FuzzySearchOptions o;
  o.scope = index.relative_dir;
  o.max_threads = 0;
  // The client names its current file relative to the session, while the picker works with index
  // paths: "src/a.ts" under "web/" becomes "web/src/a.ts". Without a current file the option stays
  // at its default.
  if (current) o.current_file = index.relative_dir + *current;
  o.pagination = {offset, limit};
  o.combo_boost_multiplier = 0;
  o.min_combo_count = 0;
  o.exclude_frecency = exclude_frecency;
  return o;
}

// Serves both the fuzzy file search and the glob, which return the same result type.
quarn_service::FilesResult files_reply(const Builder& b, const quarn_search::FileSearchResult& r) {
  quarn_service::FilesResult out;
  out.items.reserve(r.items.size());
  for (const FileItem* f : r.items) out.items.push_back(b.file(*f));
  out.scores = scores_of(r.scores);
  out.total_matched = r.total_matched;
  out.total_files = r.total_files;
  out.location = location_of(r.location);
  return out;
}

// Leaves mode unset on purpose of its two callers: the plain grep takes it from the request, the
// multi-pattern grep fixes it to plain text.
quarn_search::GrepSearchOptions grep_options(const SessionIndex& index, const quarn_service::GrepOptions& g,
                                             const std::shared_ptr<std::atomic<bool>>& abort) {
  quarn_search::GrepSearchOptions o;
  o.scope_path = index.relative_dir;
  o.max_file_size = g.max_file_size;
  o.max_matches_per_file = count(g.max_matches_per_file);
  // The cursor's index id is not looked at here; the session compares it with the current index
  // before the search is queued. Without a cursor the search begins at the first file.
  o.file_offset = g.cursor ? count(g.cursor->offset) : 0;
  o.page_size = count(g.page_size);
  o.time_budget_ms = g.time_budget_ms;
  o.before_context = count(g.before_context);
  o.after_context = count(g.after_context);
  o.abort = abort;
  o.smart_case = g.smart_case;
  o.enforce_time_budget = g.enforce_time_budget;
  o.trim_whitespace = false;
  o.exclude_frecency = g.exclude_frecency;
  o.case_override = 255;
  o.definition_mode = static_cast<std::uint8_t>(g.classify_definitions);
  return o;
}

// Takes the result by value so that line texts and context lines can be moved into the reply
// instead of copied.
quarn_service::GrepResult grep_reply(const Builder& b, const SessionIndex& index, quarn_search::GrepResult r) {
  quarn_service::GrepResult out;
  out.files.reserve(r.files.size());
  // Every file is kept, in the order given: a hit names its file by position in this list, so
  // dropping or reordering entries here would attach matches to the wrong file.
  for (const FileItem* f : r.files) out.files.push_back(b.file(*f));
  out.matches.reserve(r.matches.size());
  for (auto& m : r.matches) {
    quarn_service::GrepHit h;
    h.file = m.index;
    h.line_number = m.line_number;
    h.col = m.col;
    h.byte_offset = m.byte_offset;
    h.line_content = std::move(m.line_content);
    h.match_ranges.reserve(m.match_ranges.size());
    // Each range goes out as a (start, end) pair with its numbers unchanged.
    for (const auto& range : m.match_ranges) h.match_ranges.emplace_back(range.start, range.end);
    h.fuzzy_score = m.fuzzy_score;
    h.is_definition = m.is_definition;
    h.context_before = std::move(m.context_before);
    h.context_after = std::move(m.context_after);
    out.matches.push_back(std::move(h));
  }
  out.total_files_searched = r.total_files_searched;
  out.total_files = r.total_files;
  out.filtered_file_count = r.filtered_file_count;
  // An offset of 120 gives a cursor {index id, 120}, and the client's next request brings 120 back
  // as file_offset. Zero means there is no further page, so the cursor stays absent.
  if (r.next_file_offset != 0) out.next_cursor = quarn_service::GrepCursor{index.id, r.next_file_offset};
  out.regex_fallback_error = std::move(r.regex_fallback_error);
  return out;
}

// The answer of a search on an index that has no picker yet.
ProgramReply empty_reply(Kind kind) {
  switch (kind) {
    case Kind::SearchDirectories: return quarn_service::DirectoriesResult{};
    case Kind::SearchMixed: return quarn_service::MixedResult{};
    case Kind::Grep:
    case Kind::MultiGrep: return quarn_service::GrepResult{};
    // Reached for the file search and the glob; kinds that are not searches have been refused
    // before this is called.
    default: return quarn_service::FilesResult{};
  }
}

}  // namespace

// Blocks for the length of the search, so it belongs on the blocking pool. abort is handed to the
// two greps only; the other searches run to their end even after it is set. The kind and the
// payload must agree, since std::get throws on a mismatch, and that exception then surfaces as a
// failed job.
ProgramReply execute_program_search(const SessionIndex& index, ProgramRequest request,
                                    const std::shared_ptr<std::atomic<bool>>& abort) {
  switch (request.kind) {
    // Letting only the six search kinds through is what allows the later switch to treat its
    // default as the multi-pattern grep.
    case Kind::SearchFiles:
    case Kind::SearchDirectories:
    case Kind::SearchMixed:
    case Kind::Glob:
    case Kind::Grep:
    case Kind::MultiGrep: break;
    default: return invalid("not a search request");
  }
  if (request.kind == Kind::Glob && std::get<quarn_service::GlobRequest>(request.payload).pattern.empty()) {
    return invalid("the glob pattern is empty");
  }
  if (request.kind == Kind::MultiGrep) {
    const auto& patterns = std::get<quarn_service::MultiGrepRequest>(request.payload).patterns;
    // all_of is true for an empty list, so both {} and {"", ""} are refused, while {"", "foo"}
    // goes on to the search.
    if (std::all_of(patterns.begin(), patterns.end(), [](const std::string& p) { return p.empty(); })) {
      return invalid("patterns must not be empty");
    }
  }

  // Held until the function returns, because the results below contain pointers into the picker.
  // Checking the request before this point means a refused one never waits for the lock.
  auto guard = index.picker->picker.read();
  if (!guard) return empty_reply(request.kind);
  const FilePicker& picker = *guard;
  const Builder b(picker, index.relative_dir);

  switch (request.kind) {
    case Kind::SearchFiles: {
      const auto& s = std::get<quarn_service::SearchRequest>(request.payload);
      const auto query = qp::parser::parse_query(qp::FileSearchConfig{}, s.query);
      const auto r = picker.fuzzy_search(query, nullptr,
                                         fuzzy_options(index, s.current_file, s.offset, s.limit, s.exclude_frecency));
      return files_reply(b, r);
    }
    case Kind::SearchDirectories: {
      const auto& s = std::get<quarn_service::SearchRequest>(request.payload);
      // Each kind of search parses with its own config, so the same text may be read differently
      // for files, directories and mixed results.
      const auto query = qp::parser::parse_query(qp::DirSearchConfig{}, s.query);
      const auto r = picker.fuzzy_search_directories(
          query, fuzzy_options(index, s.current_file, s.offset, s.limit, s.exclude_frecency));
      quarn_service::DirectoriesResult out;
      out.items.reserve(r.items.size());
      for (const auto* d : r.items) out.items.push_back(b.dir(*d));
      out.scores = scores_of(r.scores);
      out.total_matched = r.total_matched;
      out.total_dirs = r.total_dirs;
      return out;
    }
    case Kind::SearchMixed: {
      const auto& s = std::get<quarn_service::SearchRequest>(request.payload);
      const auto query = qp::parser::parse_query(qp::MixedSearchConfig{}, s.query);
      const auto r = picker.fuzzy_search_mixed(
          query, nullptr, fuzzy_options(index, s.current_file, s.offset, s.limit, s.exclude_frecency));
      quarn_service::MixedResult out;
      out.items.reserve(r.items.size());
      for (const auto& item : r.items) {
        // Files and directories stay interleaved in the order of the search, which keeps scores
        // aligned with them.
        if (const auto* f = std::get_if<quarn_search::MixedItemRef::File>(&item.value)) {
          out.items.emplace_back(b.file(*f->item));
        } else {
          out.items.emplace_back(b.dir(*std::get<quarn_search::MixedItemRef::Dir>(item.value).item));
        }
      }
      out.scores = scores_of(r.scores);
      out.total_matched = r.total_matched;
      out.total_files = r.total_files;
      out.total_dirs = r.total_dirs;
      out.location = location_of(r.location);
      return out;
    }
    case Kind::Glob: {
      const auto& g = std::get<quarn_service::GlobRequest>(request.payload);
      const auto r = picker.glob(g.pattern, fuzzy_options(index, g.current_file, g.offset, g.limit, g.exclude_frecency));
      return files_reply(b, r);
    }
    case Kind::Grep: {
      const auto& g = std::get<quarn_service::GrepRequest>(request.payload);
      const auto options = [&] {
        auto o = grep_options(index, g.options, abort);
        // The cast carries the bare number across, so the request's modes and GrepMode have to be
        // numbered alike.
        o.mode = static_cast<quarn_search::GrepMode>(g.mode);
        return o;
      }();
      const auto query = g.ai_syntax ? qp::parser::parse_query(qp::AiGrepConfig{}, g.query)
                                     : qp::parser::parse_query(qp::GrepConfig{}, g.query);
      return grep_reply(b, index, picker.grep(query, options));
    }
    default: {
      const auto& m = std::get<quarn_service::MultiGrepRequest>(request.payload);
      auto options = grep_options(index, m.options, abort);
      options.mode = quarn_search::GrepMode::PlainText;
      // Absent constraints are parsed as empty text, so both cases take the same path. The
      // patterns themselves are not parsed and reach the search as sent.
      const auto constraints = qp::parser::parse_constraints(m.constraints ? *m.constraints : std::string_view());
      return grep_reply(b, index, picker.multi_grep(m.patterns, constraints, options));
    }
  }
}

}  // namespace quarn_mcp::program
