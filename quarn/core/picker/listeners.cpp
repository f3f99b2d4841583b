#include "quarn/core/picker/listeners.h"

#include "quarn/core/index/path_components.h"

namespace quarn_search {

namespace {

// One path lies under the other (or they are equal), component by component.
bool related(const std::filesystem::path& a, const std::filesystem::path& b) {
  return path_components::strip_prefix(a.native(), b.native()).has_value() ||
         path_components::strip_prefix(b.native(), a.native()).has_value();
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

void KeyedListeners::deliver_rename(const std::filesystem::path& from, const std::filesystem::path& to) const {
  auto callbacks =
      take([&](const std::filesystem::path& key) { return related(from, key) && !related(to, key); });
  for (auto& [id, cb] : callbacks) {
    (*cb)(from);
    cb.reset();
  }
}

}  // namespace quarn_search
