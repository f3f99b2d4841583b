// Opens a frecency store from its own process, for tests that need a second process on one store.
//   quarn_search_dbs_frecency_probe record DIR ROUNDS PATH...   records every PATH once per round
//   quarn_search_dbs_frecency_probe hold DIR                    keeps the store open until stdin closes
//   quarn_search_dbs_frecency_probe read DIR                    the same, holding a read transaction (a reader slot)
// Exit status 0 on success; the first error goes to stderr.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quarn/core/dbs/frecency.h"

int main(int argc, char** argv) {
  using quarn_search::dbs::FrecencyTracker;
  if (argc < 3) return 2;
  const std::string cmd = argv[1];
  auto tracker = FrecencyTracker::open(argv[2]);
  if (!tracker) {
    std::fprintf(stderr, "%s\n", tracker.error().display().c_str());
    return 1;
  }
  if (cmd == "record" && argc >= 4) {
    const int rounds = std::atoi(argv[3]);
    for (int r = 0; r < rounds; ++r) {
      for (int i = 4; i < argc; ++i) {
        if (auto done = tracker->track_access_shared(argv[i]); !done) {
          std::fprintf(stderr, "%s\n", done.error().display().c_str());
          return 1;
        }
      }
    }
    return 0;
  }
  if (cmd == "hold" || cmd == "read") {
    auto reader = tracker->reader();
    if (cmd == "hold") reader = quarn_search::dbs::FrecencyReader::without_store(0);
    std::printf("ready\n");
    std::fflush(stdout);
    while (std::fgetc(stdin) != EOF) {
    }
    return 0;
  }
  return 2;
}
