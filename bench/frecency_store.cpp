// Frecency store benchmark driver (run by bench/frecency_vs_mdb_dump.sh).
//   bench_frecency_store fill DIR LIST BASE    stores a history of 1..128 times for every path of LIST
//   bench_frecency_store score DIR LIST BASE   computes the frecency values of every path of LIST
//   bench_frecency_store record DIR N          records N accesses; prints the mean latency of one
// LIST holds one path relative to BASE per line. The store uses a map large enough for the whole tree.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/blake3/blake3.h"
#include "quarn/core/dbs/frecency_values.h"
#include "quarn/core/pool/parallelism.h"

namespace {

using namespace quarn_search;
using namespace quarn_search::dbs;

constexpr EnvSpec kBenchSpec{kFrecencyDb, 512ull << 20, 1ull << 40, 0};

std::vector<std::string> read_list(const char* file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

int fail(const Error& e) {
  std::fprintf(stderr, "%s\n", e.display().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string cmd = argv[1];
  auto tracker = FrecencyTracker::open(argv[2], kBenchSpec);
  if (!tracker) return fail(tracker.error());

  if (cmd == "record") {
    const int n = std::atoi(argv[3]);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      if (auto r = tracker->track_access_shared("/bench/record/" + std::to_string(i % 64)); !r) return fail(r.error());
    }
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    std::printf("one recorded access: %.1f us (mean of %d)\n", us / n, n);
    return 0;
  }
  if (argc < 5) return 2;
  const std::vector<std::string> list = read_list(argv[3]);
  const std::string base = argv[4];

  if (cmd == "fill") {
    const std::uint64_t now = system_seconds();
    auto txn = lmdb::Txn::begin(tracker->env()->env(), true);
    if (!txn) return 1;
    for (std::size_t i = 0; i < list.size(); ++i) {
      History h;
      const std::size_t stamps = 1 + (i * 37) % 128;
      for (std::size_t s = 0; s < stamps; ++s) h.push_back(now - (stamps - s) * 3600);
      const auto key = common::blake3::hash(base + "/" + list[i]);
      const std::string value = encode_history(h);
      MDB_val k{key.size(), const_cast<std::uint8_t*>(key.data())};
      MDB_val v = lmdb::as_val(value);
      if (mdb_put(txn->get(), tracker->dbi(), &k, &v, 0) != 0) return 1;
    }
    return txn->commit() == 0 ? 0 : 1;
  }
  if (cmd == "score") {
    ChunkedPathStore paths = ChunkedPathStore::with_capacity(list.size());
    std::vector<FileItem> files(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      files[i].path = ChunkedPath{static_cast<std::uint32_t>(paths.id_count()),
                                  static_cast<std::uint16_t>(list[i].size()), 0};
      paths.intern(list[i]);
    }
    std::vector<DirItem> dirs;
    const auto start = std::chrono::steady_clock::now();
    ThreadPool::Options options;
    options.threads = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : parallelism::background_thread_count_from(0);
    auto pool = ThreadPool::build(std::move(options));
    if (!pool) return 1;
    apply_frecency_chunk(files, &*tracker, {paths.view(), paths.view()}, base, std::nullopt, PickerMode::Editor, dirs,
                         **pool);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    long total = 0;
    for (const FileItem& f : files) total += f.access_frecency;
    std::fprintf(stderr, "%zu files, frecency sum %ld, values in %.1f ms\n", files.size(), total, ms);
    return 0;
  }
  return 2;
}
