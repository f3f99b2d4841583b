// The watch subscriptions of one shared index: the base path they are relative to, a generation that
// changes whenever the base does, and the subscriptions themselves.
//
// Contract
// - `rebase(path)`: when the registry has no base or its base differs component-wise from `path`, it takes
//   `path`, adds 1 to the generation and stores the new generation into every subscription (release).
//   Returns whether the base changed.
// - `remove(id)`: removes the subscription with that id (the last one moves into its place), clears its
//   active flag under the registry's mutex; true when found.
// Thread-safety: every member takes the registry's mutex; subscription flags are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quarn_search {

struct WatchSub {
  std::uint64_t id = 0;
  std::atomic<std::uint64_t> generation{0};
  std::atomic<bool> active{true};
};

class WatchRegistry {
 public:
  bool rebase(const std::filesystem::path& base);
  bool remove(std::uint64_t id);
  // Adds a subscription with the registry's current generation.
  std::shared_ptr<WatchSub> add(std::uint64_t id);

  std::optional<std::filesystem::path> base_path() const;
  std::uint64_t generation() const;
  std::vector<std::shared_ptr<WatchSub>> subscriptions() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::filesystem::path> base_;
  std::uint64_t generation_ = 0;
  std::vector<std::shared_ptr<WatchSub>> subs_;
};

}  // namespace quarn_search
