// A stand-in service for the find_files benchmark: indexes a tree the way the service does and then answers
// find_files calls on a Unix socket with a warm index (one call per connection: the arguments object as one
// JSON line in, the answer text out). bench_find_files_client is the small client.
//
// Usage: bench_find_files serve SOCKET DIR      (prints "ready N files" once the scan has ended)
// A measuring tool for bench/find_files_vs_fd.sh, not a test.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "quarn/core/picker/file_picker.h"
#include "quarn/core/picker/scan.h"
#include "quarn/core/picker/shared_picker.h"
#include "quarn/core/pool/parallelism.h"
#include "quarn/mcp/tools/file_search.h"

namespace {

using namespace quarn_search;

class Jobs final : public ScanJobs {
 public:
  void queue_scan(ScanJob job) override {
    parallelism::background_pool().spawn(
        [job = std::move(job)]() mutable { file_picker::background_scan_job(std::move(job)); });
  }
  void spawn_post_scan(PostScanJob job) override {
    parallelism::background_pool().spawn([this, job = std::move(job)]() mutable {
      scan::post_scan_job(std::move(job));
      std::lock_guard l(mu);
      ended = true;
      cv.notify_all();
    });
  }
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
};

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

int serve(const char* socket_path, const char* dir) {
  parallelism::set_full_parallel_indexing(true);
  auto jobs = std::make_shared<Jobs>();
  WriterEnv env = default_writer_env();
  env.jobs = jobs;
  auto shared = SharedFilePicker::make(env);
  FilePickerOptions options;
  options.base_path = dir;
  options.mode = PickerMode::Ai;
  if (auto r = FilePicker::new_with_shared_state_and_ignore_options(shared, {}, options, {}); !r) {
    std::fprintf(stderr, "%s\n", r.error().display().c_str());
    return 1;
  }
  {
    std::unique_lock l(jobs->mu);
    jobs->cv.wait(l, [&] { return jobs->ended; });
  }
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
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const std::string line = read_all(fd, true);
    std::string reply;
    const auto args = nlohmann::json::parse(line, nullptr, false);
    auto params = quarn_mcp::decode_find_files(&args);
    if (!params) {
      reply = "error: " + params.error();
    } else {
      quarn_mcp::tools::CursorStore cursors;
      auto answer = quarn_mcp::tools::file_search::run_find_files(handle, cursors, *params);
      reply = answer ? (*answer)["content"][0]["text"].get<std::string>() : "error: " + answer.error().message;
    }
    write_all(fd, reply);
    ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "serve") == 0) return serve(argv[2], argv[3]);
  std::fprintf(stderr, "usage: %s serve SOCKET DIR\n", argv[0]);
  return 2;
}
