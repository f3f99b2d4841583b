// A stand-in service for the find_files and grep benchmarks: indexes a tree the way the service does
// (content index included) and then answers tool calls on a Unix socket with a warm index, one call per
// connection: one JSON line in, the answer text out. The line is either the find_files arguments object or
// {"tool": "find_files" | "grep" | "multi_grep", "arguments": {...}}. One cursor store serves every
// connection, as a session's does, so cursors of earlier answers resume. bench_find_files_client is the
// small client.
//
// Usage: bench_find_files serve SOCKET DIR      (prints "ready N files" once the scan has ended)
// A measuring tool for bench/find_files_vs_fd.sh and bench/grep_vs_rg_tools.sh, not a test.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/bench_index.h"
#include "quarn/mcp/tools/file_search.h"
#include "quarn/mcp/tools/grep.h"
#include "quarn/mcp/tools/multi_grep.h"

namespace {

using namespace quarn_search;

sockaddr_un address(const char* path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path, sizeof a.sun_path - 1);
  return a;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string read_all(int fd, bool until_newline) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (until_newline && out.find('\n') != std::string::npos) break;
  }
  return out;
}

// The answer text of one call, or "error: ..." for a refused one.
std::string call(const quarn_mcp::tools::IndexHandle& handle, quarn_mcp::tools::CursorStore& cursors,
                 const std::string& line) {
  const auto request = nlohmann::json::parse(line, nullptr, false);
  if (request.is_discarded() || !request.is_object()) return "error: not a JSON object";
  std::string tool = "find_files";
  const nlohmann::json* args = &request;
  if (request.contains("tool")) {
    tool = request["tool"].is_string() ? request["tool"].get<std::string>() : "";
    args = request.contains("arguments") ? &request["arguments"] : nullptr;
  }
  quarn_mcp::ToolAnswer answer;
  if (tool == "find_files") {
    auto params = quarn_mcp::decode_find_files(args);
    if (!params) return "error: " + params.error().message;
    answer = quarn_mcp::tools::file_search::run_find_files(handle, cursors, *params);
  } else if (tool == "grep") {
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

int serve(const char* socket_path, const char* dir) {
  parallelism::set_full_parallel_indexing(true);
  FilePickerOptions options;
  options.base_path = dir;
  options.mode = PickerMode::Ai;
  options.content_indexing = true;
  auto index = quarn_bench::index_directory(options);
  if (!index) return 1;
  auto& shared = index->shared;
  const quarn_mcp::tools::IndexHandle handle{"bench", "", dir, shared.inner(), nullptr};
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un a = address(socket_path);
  ::unlink(socket_path);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 16) != 0) {
    std::perror("bind");
    return 1;
  }
  {
    auto guard = shared.read();
    std::printf("ready %zu files\n", (*guard)->sync().live_file_count);
    std::fflush(stdout);
  }
  quarn_mcp::tools::CursorStore cursors;
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    write_all(fd, call(handle, cursors, read_all(fd, true)));
    ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "serve") == 0) return serve(argv[2], argv[3]);
  std::fprintf(stderr, "usage: %s serve SOCKET DIR\n", argv[0]);
  return 2;
}
