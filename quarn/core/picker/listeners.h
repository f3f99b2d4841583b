// Listener sets: callbacks registered with an index and called when it changes.
//
// Three kinds: `Listeners<>` (no payload; called on the notifying thread by `notify`), `Listeners<Path>`
// (called with a changed path) and `KeyedListeners` (registrations keyed by a directory, called only for
// paths related to it). The path kinds are delivered by jobs that run on a callback thread (`deliver_*`).
//
// Contract
// - `subscribe` returns a `ListenerSubscription`; releasing it removes the registration, or does nothing
//   when the set is gone. Ids come from an atomic counter, so concurrent registrations get distinct ids.
// - Callbacks always run with no lock of the set held (the set's mutex only guards copying callback
//   references and adding or removing one registration), so a callback may subscribe or drop subscriptions,
//   even its own: once its removal has returned, it is not called again by later notifications.
// - Registrations are called in registration order; removing one keeps the order of the others.
// Thread-safety: all operations may be called from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quarn_search {

// The removal interface of every kind of set.
class Remove {
 public:
  virtual ~Remove() = default;
  virtual void remove(std::uint64_t id) = 0;
};

class ListenerSubscription {
 public:
  ListenerSubscription() = default;
  ListenerSubscription(std::weak_ptr<Remove> set, std::uint64_t id) : set_(std::move(set)), id_(id) {}
  ListenerSubscription(ListenerSubscription&& o) noexcept : set_(std::move(o.set_)), id_(o.id_) { o.set_.reset(); }
  ListenerSubscription& operator=(ListenerSubscription&& o) noexcept {
    if (this != &o) {
      release();
      set_ = std::move(o.set_);
      id_ = o.id_;
      o.set_.reset();
    }
    return *this;
  }
  ListenerSubscription(const ListenerSubscription&) = delete;
  ListenerSubscription& operator=(const ListenerSubscription&) = delete;
  ~ListenerSubscription() { release(); }

  std::uint64_t id() const { return id_; }
  // Removes the registration now (the destructor then does nothing).
  void release() {
    if (auto s = set_.lock()) s->remove(id_);
    set_.reset();
  }

 private:
  std::weak_ptr<Remove> set_;
  std::uint64_t id_ = 0;
};

namespace listeners_detail {

template <class Callback, class Key>
struct Registration {
  Key key;
  std::uint64_t id;
  std::shared_ptr<Callback> callback;
};
struct NoKey {};

template <class Callback, class Key>
class Set : public Remove, public std::enable_shared_from_this<Set<Callback, Key>> {
 public:
  void remove(std::uint64_t id) override {
    std::shared_ptr<Callback> released;
    {
      std::lock_guard lock(mu_);
      auto it = std::find_if(regs_.begin(), regs_.end(), [&](const auto& r) { return r.id == id; });
      if (it == regs_.end()) return;
      released = std::move(it->callback);
      regs_.erase(it);
    }
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return regs_.size();
  }

 protected:
  ListenerSubscription add(Key key, Callback cb) {
    const std::uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard lock(mu_);
      regs_.push_back({std::move(key), id, std::make_shared<Callback>(std::move(cb))});
    }
    return ListenerSubscription(this->weak_from_this(), id);
  }
  // References to the callbacks of the registrations `select` admits, in registration order, with their ids.
  template <class Select>
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Callback>>> take(Select&& select) const {
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Callback>>> out;
    std::lock_guard lock(mu_);
    out.reserve(regs_.size());
    for (const auto& r : regs_)
      if (select(r.key)) out.emplace_back(r.id, r.callback);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Registration<Callback, Key>> regs_;
  std::atomic<std::uint64_t> next_id_{0};
};

}  // namespace listeners_detail

// Payload-free listeners, called on the notifying thread.
class IndexListeners : public listeners_detail::Set<std::function<void()>, listeners_detail::NoKey> {
 public:
  static std::shared_ptr<IndexListeners> make() { return std::shared_ptr<IndexListeners>(new IndexListeners); }
  ListenerSubscription subscribe(std::function<void()> cb) { return add({}, std::move(cb)); }
  // Calls every callback registered when the call began once, in registration order, on this thread.
  void notify() const;

 private:
  IndexListeners() = default;
};

// Listeners of changed paths, called for every path.
class PathListeners : public listeners_detail::Set<std::function<void(const std::filesystem::path&)>,
                                                   listeners_detail::NoKey> {
 public:
  static std::shared_ptr<PathListeners> make() { return std::shared_ptr<PathListeners>(new PathListeners); }
  ListenerSubscription subscribe(std::function<void(const std::filesystem::path&)> cb) {
    return add({}, std::move(cb));
  }
  // The plain delivery job: every callback with `path`.
  void deliver(const std::filesystem::path& path) const;

 private:
  PathListeners() = default;
};

// Listeners keyed by a directory: called only for paths related to the key (one lies under the other,
// component-wise).
class KeyedListeners : public listeners_detail::Set<std::function<void(const std::filesystem::path&)>,
                                                    std::filesystem::path> {
 public:
  static std::shared_ptr<KeyedListeners> make() { return std::shared_ptr<KeyedListeners>(new KeyedListeners); }
  ListenerSubscription subscribe(std::filesystem::path key, std::function<void(const std::filesystem::path&)> cb) {
    return add(std::move(key), std::move(cb));
  }
  // The scoped delivery job: registrations related to `path`, called with `path`.
  void deliver(const std::filesystem::path& path) const;
  // The rename delivery job: registrations related to `from` and not to `to`, called with `from`.
  void deliver_rename(const std::filesystem::path& from, const std::filesystem::path& to) const;

 private:
  KeyedListeners() = default;
};

}  // namespace quarn_search
