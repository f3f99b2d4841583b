// The grep and multi_grep tool bodies in-process on a warm index: indexes DIR the way the service does
// (content index included), then runs every call given as a JSON line on standard input ({"tool": "grep" |
// "multi_grep", "arguments": {...}}) ROUNDS times and prints, per call, the median and fastest time of the
// body and the answer's size and first line. The body is timed without the front end, the relay and the
// service's dispatch, so beside an end-to-end figure it tells what those add; under `perf record` it
// profiles the body alone.
//
// Usage: bench_grep_calls DIR [ROUNDS] < calls.jsonl
// A measuring tool for bench/grep_mcp_vs_rg.sh, not a test.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_index.h"
#include "quarn/mcp/tools/grep.h"
#include "quarn/mcp/tools/multi_grep.h"

namespace {

using namespace quarn_search;

std::string call(const quarn_mcp::tools::IndexHandle& handle, quarn_mcp::tools::CursorStore& cursors,
                 const nlohmann::json& request) {
  const std::string tool = request.value("tool", "");
  const nlohmann::json* args = request.contains("arguments") ? &request["arguments"] : nullptr;
  quarn_mcp::ToolAnswer answer;
  if (tool == "grep") {
    auto params = quarn_mcp::decode_grep(args);
    if (!params) return "error: " + params.error().message;
    answer = quarn_mcp::tools::grep::run_grep(handle, cursors, *params);
  } else if (tool == "multi_grep") {
    auto params = quarn_mcp::decode_multi_grep(args);
    if (!params) return "error: " + params.error().message;
    answer = quarn_mcp::tools::multi_grep::run_multi_grep(handle, cursors, *params);
  } else {
    return "error: unknown tool " + tool;
  }
  return answer ? (*answer)["content"][0]["text"].get<std::string>() : "error: " + answer.error().message;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [ROUNDS] < calls.jsonl\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  parallelism::set_full_parallel_indexing(true);
  FilePickerOptions options;
  options.base_path = argv[1];
  options.mode = PickerMode::Ai;
  options.content_indexing = true;
  auto index = quarn_bench::index_directory(options);
  if (!index) return 1;
  const quarn_mcp::tools::IndexHandle handle{"bench", "", argv[1], index->shared.inner(), nullptr};
  quarn_mcp::tools::CursorStore cursors;
  std::vector<nlohmann::json> calls;
  for (std::string line; std::getline(std::cin, line);)
    if (!line.empty()) calls.push_back(nlohmann::json::parse(line));
  for (const nlohmann::json& c : calls) call(handle, cursors, c);  // warm
  for (const nlohmann::json& c : calls) {
    std::vector<double> ms;
    std::string text;
    for (int i = 0; i < rounds; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      text = call(handle, cursors, c);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    const std::string first = text.substr(0, std::min<std::size_t>(text.find('\n'), 60));
    std::printf("%8.1f ms median %8.1f ms min  %7zu bytes  %s  | %s\n", ms[ms.size() / 2], ms.front(), text.size(),
                c.dump().c_str(), first.c_str());
  }
  return 0;
}
