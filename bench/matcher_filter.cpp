// Filters a list of lines (one path per line, read from a file) with a query the way the file search does:
// one needle per word of the query, the typo budget taken from the first word's length (len / 4, clamped to
// [2, 6]; later words at most their own length), smart case with the case bonuses only for a query holding an
// upper-case letter, score-only list matching in parallel blocks with one matcher copy per worker. Prints the
// best N matches ("score<TAB>line", best first; equal scores in list order), or every match with --all.
//
// Usage: bench_matcher_filter [--threads N] [--limit N | --all] [--count] FILE QUERY
// A measuring tool to run side by side with `fzf --filter` (bench/matcher_vs_fzf.sh), not a test.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "quarn/core/fuzzy/fuzzy.h"

using namespace quarn_search::neo_plinket;

namespace {

using Clock = std::chrono::steady_clock;

// The list file, mapped read-only.
struct MappedFile {
  const char* data = nullptr;
  std::size_t size = 0;
  ~MappedFile() {
    if (data != nullptr && size > 0) ::munmap(const_cast<char*>(data), size);
  }
};

bool map_file(const std::string& path, MappedFile& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (ok && st.st_size > 0) {
    void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ok = p != MAP_FAILED;
    if (ok) {
      out.data = static_cast<const char*>(p);
      out.size = static_cast<std::size_t>(st.st_size);
    }
  }
  ::close(fd);
  return ok;
}

// Runs fn(t) for t in [0, threads), one thread each (the calling thread takes t = 0).
template <typename Fn>
void run_parallel(unsigned threads, Fn&& fn) {
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back([&fn, t] { fn(t); });
  fn(0u);
  for (auto& th : pool) th.join();
}

// The lines of the mapped list as views, cut in parallel: each thread takes an equal byte range (moved to
// the next line start), counts its lines, then writes its slice of the table, so the page faults of the file
// and of the table are spread over the threads.
struct LineTable {
  std::string_view* lines = nullptr;
  std::size_t count = 0;
  LineTable() = default;
  LineTable(LineTable&& other) noexcept : lines(std::exchange(other.lines, nullptr)), count(other.count) {}
  LineTable& operator=(LineTable&&) = delete;
  ~LineTable() { std::free(lines); }
};

LineTable split_lines(const char* data, std::size_t size, unsigned threads) {
  std::vector<const char*> cut(threads + 1);
  cut[0] = data;
  cut[threads] = data + size;
  for (unsigned t = 1; t < threads; ++t) {
    const char* p = std::max(cut[t - 1], data + size / threads * t);
    const void* nl = p < data + size ? std::memchr(p, '\n', static_cast<std::size_t>(data + size - p)) : nullptr;
    cut[t] = nl ? static_cast<const char*>(nl) + 1 : data + size;
  }
  auto each_line = [&](unsigned t, auto&& visit) {
    const char* end = cut[t + 1];
    for (const char* p = cut[t]; p < end;) {
      const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
      const char* stop = nl ? static_cast<const char*>(nl) : end;
      visit(p, stop);
      p = stop + 1;
    }
  };
  std::vector<std::size_t> counts(threads + 1, 0);
  run_parallel(threads, [&](unsigned t) { each_line(t, [&](const char*, const char*) { ++counts[t + 1]; }); });
  for (unsigned t = 0; t < threads; ++t) counts[t + 1] += counts[t];
  LineTable table;
  table.count = counts[threads];
  table.lines = static_cast<std::string_view*>(std::malloc(std::max<std::size_t>(1, table.count) * sizeof(std::string_view)));
  if (table.lines == nullptr) std::abort();
  run_parallel(threads, [&](unsigned t) {
    std::size_t i = counts[t];
    each_line(t, [&](const char* b, const char* e) {
      std::construct_at(table.lines + i++, b, static_cast<std::size_t>(e - b));
    });
  });
  return table;
}

struct Options {
  unsigned threads = 0;
  std::size_t limit = 100;
  bool all = false;
  bool count_only = false;
  std::string file;
  std::string query;
};

bool parse(int argc, char** argv, Options& o) {
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--threads" && i + 1 < argc) o.threads = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    else if (a == "--limit" && i + 1 < argc) o.limit = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--all") o.all = true;
    else if (a == "--count") o.count_only = true;
    else rest.push_back(a);
  }
  if (rest.size() != 2) return false;
  o.file = rest[0];
  o.query = rest[1];
  return true;
}

Matcher build_matcher(const std::string& query) {
  std::vector<std::string> words;
  std::istringstream in(query);
  for (std::string w; in >> w;) words.push_back(w);
  const std::size_t first_len = words.empty() ? 0 : words.front().size();
  const auto budget = static_cast<std::uint16_t>(
      std::clamp<std::size_t>(static_cast<std::uint16_t>(first_len) / 4, 2, 6));
  const bool upper = std::any_of(query.begin(), query.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  MatcherConfig config;
  config.has_max_typos = 1;
  config.max_typos = budget;
  config.weights = kDefaultWeights;
  if (!upper) {
    config.weights.capitalization_bonus = 0;
    config.weights.matching_case_bonus = 0;
  }
  config.case_matching = static_cast<std::uint8_t>(CaseMatching::Smart);
  config.text_mode = static_cast<std::uint8_t>(TextMode::Auto);
  config.result_order = static_cast<std::uint8_t>(ResultOrder::Unsorted);
  std::vector<Needle> needles;
  for (std::size_t i = 0; i < words.size(); ++i) {
    Needle n;
    n.text = words[i];
    if (i > 0) n.max_typos = static_cast<std::uint16_t>(std::min<std::size_t>(words[i].size(), budget));
    needles.push_back(n);
  }
  return make_matcher(needles, config);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr, "usage: %s [--threads N] [--limit N | --all] [--count] FILE QUERY\n", argv[0]);
    return 2;
  }
  const auto t0 = Clock::now();
  MappedFile data;
  if (!map_file(o.file, data)) {
    std::fprintf(stderr, "cannot read %s\n", o.file.c_str());
    return 1;
  }
  unsigned threads = o.threads ? o.threads : std::max(1u, std::thread::hardware_concurrency());
  const LineTable table = split_lines(data.data, data.size, threads);
  const std::span<const std::string_view> lines(table.lines, table.count);
  const auto t1 = Clock::now();
  const Matcher matcher = build_matcher(o.query);
  // Blocks as the search pool cuts them: at most 16384 lines, about four per worker.
  const std::size_t n = lines.size();
  const std::size_t block =
      std::max<std::size_t>(1, std::min<std::size_t>(16384, (n + 4 * threads - 1) / (4 * threads)));
  const std::size_t blocks = (n + block - 1) / block;
  std::vector<std::vector<Match>> per_block(blocks);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    Matcher local = matcher.clone();
    for (std::size_t b; (b = next.fetch_add(1)) < blocks;) {
      const std::size_t begin = b * block;
      const std::size_t len = std::min(block, n - begin);
      match_list(local.kind, std::span<const std::string_view>(lines.data() + begin, len), per_block[b]);
      for (Match& m : per_block[b]) m.index += static_cast<std::uint32_t>(begin);
    }
  };
  run_parallel(static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(blocks, 1))),
               [&](unsigned) { work(); });

  const auto t2 = Clock::now();
  std::vector<Match> all;
  std::size_t total = 0;
  for (auto& v : per_block) total += v.size();
  all.reserve(total);
  for (auto& v : per_block) all.insert(all.end(), v.begin(), v.end());
  if (o.count_only) {
    std::printf("%zu\n", all.size());
    return 0;
  }
  auto better = [](const Match& a, const Match& b) { return a.score != b.score ? a.score > b.score : a.index < b.index; };
  std::size_t shown = o.all ? all.size() : std::min(o.limit, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(shown), all.end(), better);
  std::string out;
  out.reserve(shown * 80);
  for (std::size_t i = 0; i < shown; ++i) {
    out += std::to_string(all[i].score);
    out += '\t';
    out += lines[all[i].index];
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  if (std::getenv("QUARN_BENCH_VERBOSE")) {
    auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
    std::fprintf(stderr, "lines %zu, matches %zu, read+split %.1f ms, match %.1f ms, rank+print %.1f ms\n", n,
                 all.size(), ms(t0, t1), ms(t1, t2), ms(t2, Clock::now()));
  }
  return 0;
}
