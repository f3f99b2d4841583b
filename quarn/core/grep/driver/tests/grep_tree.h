// A real index over a scratch tree (scanned, content index built) and helpers that run content searches on
// it and copy the page out with file paths, so tests compare plain values.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quarn/core/bigram/content_indexer.h"
#include "quarn/core/grep/driver/grep_driver.h"
#include "quarn/core/picker/file_picker.h"
#include "quarn/core/picker/tests/picker_harness.h"
#include "quarn/query-parser/parser.h"

namespace quarn_search::testing {

// No page limit, every file size, smart case: the options of an unpaged search.
inline GrepSearchOptions unlimited(GrepMode mode = GrepMode::PlainText) {
  GrepSearchOptions o;
  o.max_file_size = 10485760;
  o.page_size = static_cast<std::size_t>(-1);
  o.mode = mode;
  return o;
}

struct Page {
  std::vector<std::string> files;
  std::vector<GrepMatch> matches;
  std::vector<std::string> match_paths;  // the file of each match
  GrepResult counts;                     // the result without its files and matches

  // (path, line number) of every match.
  std::set<std::pair<std::string, std::uint64_t>> lines() const {
    std::set<std::pair<std::string, std::uint64_t>> out;
    for (std::size_t i = 0; i < matches.size(); ++i) out.emplace(match_paths[i], matches[i].line_number);
    return out;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const GrepMatch& m : matches) out.push_back(m.line_content);
    return out;
  }
};

class GrepTree {
 public:
  explicit GrepTree(const std::map<std::string, std::string>& files, bool content_index = true)
      : jobs_(std::make_shared<RecordingJobs>()), shared_(SharedFilePicker::make(recording_env(jobs_))) {
    isolate_git(tree_);
    tree_.dir("w");
    for (const auto& [path, text] : files) tree_.file("w/" + path, text);
    bigram::install_content_indexer();
    FilePickerOptions o;
    o.base_path = base();
    o.content_indexing = content_index;
    EXPECT_TRUE(FilePicker::new_with_shared_state_and_ignore_options(shared_, {}, o, {}));
    jobs_->wait_post_scans(1);
    flush_writer(shared_);
  }

  std::string base() const { return (tree_.root() / "w").string(); }
  const common::testing::TempTree& tree() const { return tree_; }
  SharedFilePicker& shared() { return shared_; }
  RecordingJobs& jobs() { return *jobs_; }

  Page grep(const std::string& query, const GrepSearchOptions& options) {
    const auto parsed = quarn_query_parser::parser::parse_query(quarn_query_parser::GrepConfig{}, query);
    auto guard = shared_.read();
    return copy((*guard)->sync(), (*guard)->grep(parsed, options));
  }

  // The text as the whole pattern, without parsing it for constraints.
  Page grep_text(const std::string& text, const GrepSearchOptions& options) {
    quarn_query_parser::QuarnQuery q;
    q.raw_query = text;
    q.fuzzy_query.value = quarn_query_parser::FuzzyQuery::Text{text};
    auto guard = shared_.read();
    return copy((*guard)->sync(), (*guard)->grep(q, options));
  }

  Page multi(const std::vector<std::string>& patterns, const std::string& constraints,
             const GrepSearchOptions& options) {
    const auto list = quarn_query_parser::parser::parse_constraints(constraints);
    auto guard = shared_.read();
    return copy((*guard)->sync(), (*guard)->multi_grep(patterns, list, options));
  }

  // Every page of a search joined, following `next_file_offset` from 0; fails on a page that does not move
  // forward.
  template <class Search>
  static Page all_pages(Search&& search, GrepSearchOptions options, std::size_t* pages = nullptr) {
    Page joined;
    options.file_offset = 0;
    std::size_t count = 0;
    for (;;) {
      Page p = search(options);
      ++count;
      joined.files.insert(joined.files.end(), p.files.begin(), p.files.end());
      joined.matches.insert(joined.matches.end(), p.matches.begin(), p.matches.end());
      joined.match_paths.insert(joined.match_paths.end(), p.match_paths.begin(), p.match_paths.end());
      if (p.counts.next_file_offset == 0) break;
      EXPECT_GT(p.counts.next_file_offset, options.file_offset);
      if (p.counts.next_file_offset <= options.file_offset || count > 100000) break;
      options.file_offset = p.counts.next_file_offset;
    }
    if (pages) *pages = count;
    return joined;
  }

  static Page copy(const IndexSnapshot& s, GrepResult r) {
    Page p;
    std::string path;
    for (const FileItem* f : r.files) {
      simd_path::rebuild_into(f->path, s.view_for(*f), path);
      p.files.push_back(path);
    }
    for (const GrepMatch& m : r.matches) p.match_paths.push_back(p.files.at(m.index));
    p.matches = std::move(r.matches);
    r.files.clear();
    p.counts = std::move(r);
    return p;
  }

 private:
  common::testing::TempTree tree_;
  std::shared_ptr<RecordingJobs> jobs_;
  SharedFilePicker shared_;
};

}  // namespace quarn_search::testing
