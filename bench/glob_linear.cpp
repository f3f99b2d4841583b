// Glob engine throughput over path lists, and its linearity on hostile patterns. glibc's fnmatch (a
// backtracking matcher) runs beside it on the same inputs as the baseline.
#include <benchmark/benchmark.h>
#include <fnmatch.h>

#include <string>
#include <string_view>
#include <vector>

#include "quarn/core/glob/glob_matcher.h"

using quarn_search::glob::GlobMatcher;

namespace {

std::vector<std::string> typical_paths(std::size_t n) {
  static const char* dirs[] = {"src", "lib", "tests", "docs", "crates/core", "node_modules/pkg", "a/b/c"};
  static const char* exts[] = {".rs", ".ts", ".md", ".json", ".c"};
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(std::string(dirs[i % 7]) + "/module_" + std::to_string(i % 977) + "/file_" + std::to_string(i) +
                  exts[i % 5]);
  return out;
}

// Long runs of "a" with no "b": the worst case for `*a*a*...*b?` (the trailing `?` leaves no literal
// suffix to reject the path early, so the automaton reads every byte).
std::vector<std::string> hostile_paths(std::size_t n, std::size_t len) {
  return std::vector<std::string>(n, std::string(len, 'a'));
}

constexpr const char* kHostile = "*a*a*a*a*a*a*a*b?";

void run_engine(benchmark::State& state, const std::vector<std::string>& paths, const char* pattern) {
  auto m = GlobMatcher::compile(pattern, quarn_search::glob::glob_set_options());
  std::size_t hits = 0;
  for (auto _ : state) {
    for (const auto& p : paths) hits += m->matches(p);
    benchmark::DoNotOptimize(hits);
  }
  std::size_t bytes = 0;
  for (const auto& p : paths) bytes += p.size();
  state.SetItemsProcessed(state.iterations() * paths.size());
  state.SetBytesProcessed(state.iterations() * bytes);
}

void run_fnmatch(benchmark::State& state, const std::vector<std::string>& paths, const char* pattern) {
  std::size_t hits = 0;
  for (auto _ : state) {
    for (const auto& p : paths) hits += ::fnmatch(pattern, p.c_str(), FNM_PATHNAME) == 0;
    benchmark::DoNotOptimize(hits);
  }
  std::size_t bytes = 0;
  for (const auto& p : paths) bytes += p.size();
  state.SetItemsProcessed(state.iterations() * paths.size());
  state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_Engine_Typical(benchmark::State& s) { run_engine(s, typical_paths(s.range(0)), "src/**/*.rs"); }
void BM_Fnmatch_Typical(benchmark::State& s) { run_fnmatch(s, typical_paths(s.range(0)), "src/*/*.rs"); }
void BM_Engine_Suffix(benchmark::State& s) { run_engine(s, typical_paths(s.range(0)), "*.rs"); }
void BM_Fnmatch_Suffix(benchmark::State& s) { run_fnmatch(s, typical_paths(s.range(0)), "*.rs"); }

// Hostile: 1,000,000 paths; path length varies to show time per byte stays flat.
void BM_Engine_Hostile(benchmark::State& s) { run_engine(s, hostile_paths(s.range(0), s.range(1)), kHostile); }
void BM_Fnmatch_Hostile(benchmark::State& s) { run_fnmatch(s, hostile_paths(s.range(0), s.range(1)), kHostile); }

}  // namespace

BENCHMARK(BM_Engine_Typical)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fnmatch_Typical)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Engine_Suffix)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fnmatch_Suffix)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Engine_Hostile)->Args({1'000'000, 32})->Args({1'000'000, 64})->Args({1'000'000, 128})->Args({1'000'000, 256})->Args({10'000, 32})->Args({10'000, 1024})->Unit(benchmark::kMillisecond);
// The backtracking baseline grows far faster than the path length; it is kept to short paths so it ends.
BENCHMARK(BM_Fnmatch_Hostile)->Args({1'000, 16})->Args({1'000, 24})->Args({1'000, 32})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
