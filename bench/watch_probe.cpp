// The index's file watching as bench/watcher.sh sees a watcher program: one debouncer over inotify (50 ms
// hold, 25 ms tick, the rescan tap) watching a tree recursively, printing each debounced batch as a JSON
// line {"type":"event","names":[...]} with paths relative to the tree. Reads one watch request
// ({"op":"watch",...,"directory":"/path",...}) from standard input, answers {"type":"started"}, then runs
// until killed. Run: WATCHER_BIN=build/release/bench/bench_watch_probe bench/watcher.sh
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "quarn/core/live/rescan_tap.h"

using namespace quarn_search::live;

int main() {
  std::string request;
  if (!std::getline(std::cin, request)) return 2;
  const std::string key = "\"directory\": \"";
  const auto at = request.find(key);
  if (at == std::string::npos) return 2;
  const auto end = request.find('"', at + key.size());
  const std::string root = request.substr(at + key.size(), end - at - key.size());

  SubmitChanges print = [root](std::vector<StampedEvent> events) -> std::optional<quarn_search::picker::writer::ReplyReceiver<bool>> {
    std::string line = "{\"type\":\"event\",\"names\":[";
    bool first = true;
    for (const auto& e : events) {
      for (const auto& p : e.event.paths) {
        if (p.size() <= root.size() + 1 || p.compare(0, root.size(), root) != 0) continue;
        line += first ? "\"" : ",\"";
        line += p.substr(root.size() + 1);
        line += "\"";
        first = false;
      }
    }
    line += "]}\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return std::nullopt;
  };
  auto made = create_debouncer_with(print, std::make_shared<std::atomic<bool>>(false));
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().display().c_str());
    return 1;
  }
  const std::vector<platform::fswatch::WatchOp> ops = {
      platform::fswatch::WatchOp::watch(root, platform::fswatch::Mode::recursive)};
  if (!(*made)->watcher().update(ops)) return 1;
  std::printf("{\"type\":\"started\"}\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
