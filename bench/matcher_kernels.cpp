// Throughput of each specialisation of the matcher's list forms (score only, and with positions): lane width x
// text class x typo budget, and the literal search, over a list of paths. Reports haystacks and bytes per
// second. The list is QUARN_BENCH_PATHS (one path per line, first 100,000 lines) when set, else a fixed
// generated list of path-like lines.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/core/fuzzy/construction.h"
#include "quarn/core/fuzzy/entry/list_drivers.h"
#include "quarn/core/fuzzy/fuzzy.h"

using namespace quarn_search::neo_plinket;

namespace {

// Builds the list of paths once, on the first call, and hands out the same vector for the rest of
// the run. views() keeps string_views into these strings, so the list must never change after it
// is built.
const std::vector<std::string>& corpus() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    if (const char* path = std::getenv("QUARN_BENCH_PATHS")) {
      std::ifstream in(path);
      // The size test comes before getline, so reading stops at the cap without taking another
      // line. Blank lines are kept as empty haystacks.
      for (std::string line; out.size() < 100000 && std::getline(in, line);) out.push_back(line);
      // An unset variable, a file that cannot be opened and an empty file all end in the generated
      // list.
      if (!out.empty()) return out;
    }
    const char* parts[] = {"src",     "kernel", "sched",  "core",   "drivers", "net",   "ethernet", "include",
                           "linux",   "arch",   "x86",    "mm",     "fs",      "ext4",  "Documentation",
                           "tests",   "util",   "module", "config", "README",  "café",  "données", "build"};
    const char* ext[] = {".c", ".h", ".rs", ".md", ".txt", ".S", "", ".json"};
    // The fixed seed repeats the list from run to run. The distributions' algorithm is left to the
    // standard library, so another library may generate different paths.
    std::mt19937 rng(42);
    // Both bounds are inclusive, hence the size minus one.
    std::uniform_int_distribution<int> depth(1, 7), part(0, std::size(parts) - 1), e(0, std::size(ext) - 1);
    for (int i = 0; i < 100000; ++i) {
      std::string p;
      // depth(rng) is drawn once per path, giving one to seven directories, each followed by a
      // slash.
      for (int d = depth(rng); d > 0; --d) (p += parts[part(rng)]) += '/';
      p += parts[part(rng)];
      p += '_';
      // The suffix cycles through 0 to 96: i = 100 gives "_3".
      p += std::to_string(i % 97);
      p += ext[e(rng)];
      out.push_back(p);
    }
    return out;
  }();
  return lines;
}

const std::vector<std::string_view>& views() {
  static const std::vector<std::string_view> v(corpus().begin(), corpus().end());
  return v;
}

std::size_t corpus_bytes() {
  std::size_t n = 0;
  for (auto& s : corpus()) n += s.size();
  return n;
}

SingleKind make_kind(const std::string& needle, std::optional<std::uint16_t> typos, bool unicode, LaneWidth width,
                     MatchMode mode) {
  MatcherConfig c;
  // The flag separates no limit from a limit of zero, since max_typos is 0 in both cases.
  c.has_max_typos = typos ? 1 : 0;
  c.max_typos = typos.value_or(0);
  c.text_mode = static_cast<std::uint8_t>(unicode ? TextMode::Unicode : TextMode::Ascii);
  c.match_mode = static_cast<std::uint8_t>(mode);
  Needle n;
  n.text = needle;
  return build_single_kind(n, c, width);
}

void score_list(benchmark::State& state, SingleKind kind) {
  std::vector<Match> out;
  // Calling views() here builds the corpus before timing starts, and clear() in the loop keeps the
  // reserved capacity.
  out.reserve(views().size());
  for (auto _ : state) {
    out.clear();
    match_list_single(kind, views(), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["matches"] = static_cast<double>(out.size());
  // Ten passes over 100,000 paths count as 1,000,000 items.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * views().size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus_bytes()));
}

void positions_list(benchmark::State& state, SingleKind kind) {
  std::size_t matches = 0;
  for (auto _ : state) {
    // Unlike score_list, each pass receives a new result vector, so creating and freeing it is
    // part of the measured time.
    auto out = match_list_indices_single(kind, views());
    matches = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["matches"] = static_cast<double>(matches);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * views().size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus_bytes()));
}

// Each text class gives ten fuzzy kinds (two widths by five budgets) and one literal, each
// registered in both list forms: 44 benchmarks in all.
void register_all() {
  const std::string needle = "schedcore";
  for (bool unicode : {false, true}) {
    for (LaneWidth w : {LaneWidth::U8, LaneWidth::U16}) {
      for (std::optional<std::uint16_t> t : {std::optional<std::uint16_t>{}, std::optional<std::uint16_t>{0},
                                             std::optional<std::uint16_t>{1}, std::optional<std::uint16_t>{2},
                                             std::optional<std::uint16_t>{4}}) {
        // Gives names such as "ascii/u8/typos:none", which --benchmark_filter can select.
        std::string name = std::string(unicode ? "unicode" : "ascii") + (w == LaneWidth::U8 ? "/u8" : "/u16") +
                           "/typos:" + (t ? std::to_string(*t) : "none");
        SingleKind kind = make_kind(needle, t, unicode, w, MatchMode::Fuzzy);
        benchmark::RegisterBenchmark(("score_list/" + name).c_str(), score_list, kind);
        benchmark::RegisterBenchmark(("positions_list/" + name).c_str(), positions_list, kind);
      }
    }
    SingleKind lit = make_kind("sched/core", std::nullopt, unicode, LaneWidth::U8, MatchMode::Substring);
    std::string name = std::string(unicode ? "unicode" : "ascii") + "/literal";
    benchmark::RegisterBenchmark(("score_list/" + name).c_str(), score_list, lit);
    benchmark::RegisterBenchmark(("positions_list/" + name).c_str(), positions_list, lit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Registration must come before RunSpecifiedBenchmarks, which runs only what is registered by
  // then.
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
