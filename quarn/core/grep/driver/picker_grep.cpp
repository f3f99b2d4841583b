// `FilePicker::grep` and `FilePicker::multi_grep`: the picker's content search entry points over the
// driver (grep_driver.h). Both resolve the scope, hold the content overlay's read lock for the whole call
// and use the options' abort flag or else the picker's stop flag.
//
// `grep` retries once when a first pass with constraints found nothing (and was neither aborted nor a
// definitions-only search): with the trimmed raw query as the pattern, keeping only the file-path
// constraints. A search that hides definitions first probes without the definition filter; when the text
// occurs at all, the empty first result stands.
#include <shared_mutex>
#include <string>

#include "common/utf8/utf8.h"
#include "quarn/core/bigram/content_indexer.h"
#include "quarn/core/grep/driver/grep_driver.h"
#include "quarn/core/log/logger.h"
#include "quarn/core/picker/file_picker.h"

namespace quarn_search {

namespace {

using grep::driver::SearchInputs;
using quarn_query_parser::QuarnQuery;

struct PreparedSearch {
  std::optional<ResolvedScope> scope;
  std::shared_lock<std::shared_mutex> overlay_lock;
  SearchInputs inputs;
};

void prepare(const FilePicker& picker, const GrepSearchOptions& options, PreparedSearch& p) {
  const IndexSnapshot& s = picker.sync();
  const std::span<const FileItem> files = s.files->items();
  p.scope = file_picker::resolve_scope(s, options.scope_path);
  SearchInputs& in = p.inputs;
  in.files = files;
  in.total_files = p.scope ? file_picker::count_in_scope(*p.scope, files) : s.live_file_count;
  in.scope = p.scope ? &*p.scope : nullptr;
  in.stores = PathStores{s.main_view(), s.overflow_view()};
  in.base_path = picker.base_path();
  in.cache_budget = picker.cache_budget().get();
  in.filter = bigram::bigram_filter_of(s.bigram);
  const bigram::BigramOverlay* overlay = bigram::bigram_overlay_of(s.overlay);
  if (overlay) p.overlay_lock = overlay->read_lock();
  in.overlay = overlay;
  in.abort = options.abort ? options.abort.get() : picker.signals().cancelled.get();
}

bool has_matches(const GrepResult& r) { return !r.matches.empty(); }

}  // namespace

GrepResult FilePicker::grep(const QuarnQuery& query, const GrepSearchOptions& options) const {
  PreparedSearch p;
  prepare(*this, options, p);
  const SearchInputs& in = p.inputs;
  log::Span span(log::Level::Info, "grep_search", {{"file_count", in.files.size()}});
  GrepResult first = grep::driver::grep_search_parsed(in, query, options);
  if (has_matches(first) || first.next_file_offset != 0 || query.constraints.empty() ||
      options.definition_mode == 2 || (in.abort && in.abort->load()))
    return first;
  if (options.definition_mode >= 3) {
    GrepSearchOptions probe = options;
    probe.file_offset = 0;
    probe.page_size = 1;
    probe.definition_mode = 0;
    const GrepResult seen = grep::driver::grep_search_parsed(in, query, probe);
    if (has_matches(seen) || seen.next_file_offset != 0) return first;
  }
  const std::string_view raw = common::utf8::trim_white_space(query.raw_query);
  if (raw.empty()) return first;
  QuarnQuery again;
  again.raw_query = query.raw_query;
  for (const Constraint& c : query.constraints)
    if (std::holds_alternative<Constraint::FilePath>(c.value)) again.constraints.push_back(c);
  again.fuzzy_query.value = quarn_query_parser::FuzzyQuery::Text{raw};
  GrepResult second = grep::driver::grep_search_parsed(in, again, options);
  if (!has_matches(second)) return first;
  second.raw_query_rerun = true;
  return second;
}

GrepResult FilePicker::multi_grep(std::span<const std::string> patterns, std::span<const Constraint> constraints,
                                  const GrepSearchOptions& options) const {
  PreparedSearch p;
  prepare(*this, options, p);
  return grep::driver::multi_grep_search(p.inputs, patterns, constraints, options);
}

}  // namespace quarn_search
