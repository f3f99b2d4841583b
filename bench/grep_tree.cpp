// One-thread content search of a tree with the grep engine, printing "path:line:text" like `rg -n`.
// Usage: bench_grep_tree <dir> literal|ilit|regex <pattern>   (side by side with rg and GNU grep:
// bench/grep_vs_rg.sh). The walk runs on one worker; each file is loaded once (read or mapped) and
// searched with the line searcher and the mode's sink, after the whole-file literal prefilter for the
// literal modes.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "quarn/core/git/repository.h"
#include "quarn/core/grep/content_loading.h"
#include "quarn/core/grep/open_beneath.h"
#include "quarn/core/grep/sinks.h"
#include "quarn/core/walk/walk_base.h"

using namespace quarn_search;

namespace {

std::string out;

void flush_if_big() {
  if (out.size() > (1 << 20)) {
    std::fwrite(out.data(), 1, out.size(), stdout);
    out.clear();
  }
}

void emit(std::string_view path, const std::vector<GrepMatch>& matches) {
  for (const GrepMatch& m : matches) {
    out.append(path);
    out += ':';
    out += std::to_string(m.line_number);
    out += ':';
    out += m.line_content;
    out += '\n';
  }
  flush_if_big();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <dir> literal|ilit|regex <pattern>\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[2], pattern = argv[3];
  walk::WalkRequest r;
  r.base = argv[1];
  r.workers = 1;
  r.has_repository = libgit2_status::discover_repository(r.base).has_value();
  auto walked = walk::walk_base(r);
  if (!walked) {
    std::fprintf(stderr, "%s\n", walked.error().display().c_str());
    return 1;
  }
  ChunkedPathStore store;
  std::vector<FileItem> items;
  items.reserve(walked->files.size());
  for (const walk::FileRecord& f : walked->files) {
    FileItem item = f.item;
    item.path.chunk_offset = static_cast<std::uint32_t>(store.id_count());
    store.intern(f.rel_path);
    item.path.len = static_cast<std::uint16_t>(f.rel_path.size());
    items.push_back(item);
  }
  const std::string base = r.base.string();
  const int base_fd = grep_files::open_base_dir(base);
  ContentCacheBudget budget;
  budget.max_files = 0;  // one pass: nothing to gain from keeping mappings
  GrepWorkerState state;
  const quarn_grep::LineSearcher searcher;
  const SinkParams params;

  const bool is_regex = mode == "regex";
  std::optional<LiteralMatcher> literal;
  std::optional<GrepRegex> re;
  if (is_regex) {
    auto compiled = GrepRegex::compile(pattern, false);
    if (!compiled) {
      std::fprintf(stderr, "%s\n", compiled.error().c_str());
      return 2;
    }
    re.emplace(std::move(*compiled));
  } else {
    literal.emplace(mode == "ilit" ? LiteralMatcher::folded(pattern) : LiteralMatcher::exact(pattern));
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    const FileItem& file = items[i];
    auto bytes = load_file_bytes(file, state, store.view(), base, budget, base_fd);
    if (!bytes) continue;
    MappingReadScope scope = bytes->guard();
    std::vector<GrepMatch> found;
    if (is_regex) {
      RegexSink sink(file, params, *re);
      (void)quarn_grep::search_bytes(searcher, RegexLineMatcher(*re, false), bytes->bytes, sink);
      found = sink.take_matches();
    } else {
      if (!literal->find(bytes->bytes)) continue;
      PlainTextSink sink(file, params, *literal);
      (void)quarn_grep::search_bytes(searcher, *literal, bytes->bytes, sink);
      found = sink.take_matches();
    }
    if (!found.empty() && !scope.damaged()) emit(walked->files[i].rel_path, found);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
