// The case-insensitive `find` and the exact `find_exact` beside glibc memmem (exact) on the same haystack:
// source-like text with the needle only at the very end, so every call scans the whole haystack.
// Run: build/release/bench/bench_grep_find (bench/grep_vs_rg.sh prints it after the tree search).
#include <string.h>

#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "quarn/core/grep/memmem.h"

namespace {

std::string haystack_with(const std::string& needle) {
  static const char* words[] = {"static", "int", "return", "struct", "if", "else", "for", "the", "of",
                                "kernel", "device", "error", "(", ")", "{", "}", ";", "=", "->", "\n",
                                "\t", "NULL", "unsigned", "long", "const", "char", "void", "data"};
  std::mt19937 rng(1);
  std::string h;
  while (h.size() < (4 << 20)) {
    h += words[rng() % (sizeof words / sizeof *words)];
    h += ' ';
  }
  return h + needle;
}

// None occurs before the end; "unsigned long datum" makes every "unsigned long data" a near miss.
const char* kNeedles[] = {"Q", "xq", "printk", "error_count", "unsigned long datum", "device_register_driver"};

void BM_find_folded(benchmark::State& state) {
  const std::string needle = kNeedles[state.range(0)];
  const std::string h = haystack_with(needle);
  for (auto _ : state) benchmark::DoNotOptimize(quarn_search::simd_string_utils::find(h, needle));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * h.size()));
  state.SetLabel(needle);
}

void BM_find_exact(benchmark::State& state) {
  const std::string needle = kNeedles[state.range(0)];
  const std::string h = haystack_with(needle);
  for (auto _ : state) benchmark::DoNotOptimize(quarn_search::simd_string_utils::find_exact(h, needle));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * h.size()));
  state.SetLabel(needle);
}

void BM_glibc_memmem(benchmark::State& state) {
  const std::string needle = kNeedles[state.range(0)];
  const std::string h = haystack_with(needle);
  for (auto _ : state) benchmark::DoNotOptimize(::memmem(h.data(), h.size(), needle.data(), needle.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * h.size()));
  state.SetLabel(needle);
}

}  // namespace

BENCHMARK(BM_find_folded)->DenseRange(0, 5);
BENCHMARK(BM_find_exact)->DenseRange(0, 5);
BENCHMARK(BM_glibc_memmem)->DenseRange(0, 5);
BENCHMARK_MAIN();
