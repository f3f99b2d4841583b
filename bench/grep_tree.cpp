// One-thread content search of a tree with the grep engine, printing "path:line:text" like `rg -n`.
// Usage: bench_grep_tree <dir> literal|ilit|regex <pattern> [passes]   (side by side with rg and GNU grep:
// bench/grep_vs_rg.sh). The walk runs on one worker; each file is loaded once (read or mapped) and
// searched with the line searcher and the mode's sink, after the whole-file literal prefilter for the
// literal modes. With `passes`, every file's content is first copied into memory (as a warm index holds
// it), then searched that many times; the mean time of one pass goes to standard error.
#include <chrono>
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
  const int base_fd = quarn_search::open_base_dir(base);
  ContentCacheBudget budget;
  budget.limits.max_files = 0;  // one pass: nothing to gain from keeping mappings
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
  auto search = [&](const FileItem& file, std::string_view bytes, std::string_view path) {
    std::vector<GrepMatch> found;
    if (is_regex) {
      RegexSink sink(file, params, *re);
      (void)quarn_grep::search_bytes(searcher, RegexLineMatcher(*re, false), bytes, sink);
      found = sink.take_matches();
    } else {
      if (!literal->find(bytes)) return;
      PlainTextSink sink(file, params, *literal);
      (void)quarn_grep::search_bytes(searcher, *literal, bytes, sink);
      found = sink.take_matches();
    }
    if (!found.empty()) emit(path, found);
  };
  const int passes = argc > 4 ? std::atoi(argv[4]) : 0;
  if (passes > 0) {
    std::vector<std::string> contents(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (auto bytes = load_file_bytes(items[i], state, store.view(), base, budget, base_fd)) {
        contents[i].assign(bytes->bytes);
      }
    }
    const auto start = std::chrono::steady_clock::now();
    for (int p = 0; p < passes; ++p) {
      out.clear();
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (!contents[i].empty()) search(items[i], contents[i], walked->files[i].rel_path);
      }
    }
    const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
    std::fprintf(stderr, "one pass over loaded contents: %.1f ms\n", spent.count() / passes);
  } else {
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto bytes = load_file_bytes(items[i], state, store.view(), base, budget, base_fd);
      if (!bytes) continue;
      platform::mapping::MappingReadScope scope = bytes->guard();
      const std::size_t before = out.size();
      search(items[i], bytes->bytes, walked->files[i].rel_path);
      if (scope.faulted()) out.resize(before);  // changed while read: nothing from it
      flush_if_big();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
