/*
 * Calls the callbacks held by the listener sets. Each method takes references to the admitted
 * callbacks under the set's lock and calls them after it is released, so a callback removed while
 * a delivery runs may still be called once by that delivery.
 */
#include "quarn/core/picker/listeners.h"

#include "common/path/path.h"

namespace quarn_search {

namespace {

// One path lies under the other (or they are equal), component by component.
bool related(const std::filesystem::path& a, const std::filesystem::path& b) {
  return common::path::starts_with(a.native(), b.native()) || common::path::starts_with(b.native(), a.native());
}

}  // namespace

void IndexListeners::notify() const {
  auto callbacks = take([](const auto&) { return true; });
  for (auto& [id, cb] : callbacks) {
    (*cb)();
    cb.reset();
  }
}

void PathListeners::deliver(const std::filesystem::path& path) const {
  auto callbacks = take([](const auto&) { return true; });
  for (auto& [id, cb] : callbacks) {
    (*cb)(path);
    // Drops this reference before the next call, so a callback removed meanwhile is not kept alive
    // until the loop ends.
    cb.reset();
  }
}

void KeyedListeners::deliver(const std::filesystem::path& path) const {
  auto callbacks = take([&](const std::filesystem::path& key) { return related(path, key); });
  for (auto& [id, cb] : callbacks) {
    (*cb)(path);
    cb.reset();
  }
}

// Moving a/x to b/x calls key a with a/x; key b is left out.
void KeyedListeners::deliver_rename(const std::filesystem::path& from, const std::filesystem::path& to) const {
  auto callbacks =
      take([&](const std::filesystem::path& key) { return related(from, key) && !related(to, key); });
  for (auto& [id, cb] : callbacks) {
    (*cb)(from);
    cb.reset();
  }
}

}  // namespace quarn_search
