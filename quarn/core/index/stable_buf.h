// StableBuf: the item array of an index, whose storage never moves.
//
// Searches on many threads hold plain references to items while the index writer appends new ones, so the
// storage is allocated once with spare room and never reallocated: a push into a full buffer is refused
// (the item is dropped and logged; the next full scan rebuilds the buffer with new headroom).
//
// Thread safety: one writer (the index writer) calls `push`; any number of readers call `len` (acquire)
// and `get` for positions below it. The writer fills a slot before publishing the new length (release).
// Shared by reference count (`std::shared_ptr<StableBuf<T>>`).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

namespace quarn_search {

namespace detail {
void log_stable_buf_exhausted(std::size_t len, std::size_t capacity);
}

// Items every buffer can take after it is built, before the next full scan.
inline constexpr std::size_t kStableBufHeadroom = 1024;

template <class T>
class StableBuf {
 public:
  // Takes the items; the capacity is the vector's capacity, raised to its length + 1024 when the spare
  // room is smaller than that.
  static std::shared_ptr<StableBuf> from_vec(std::vector<T> items) {
    std::size_t capacity = items.capacity();
    if (capacity - items.size() < kStableBufHeadroom) capacity = items.size() + kStableBufHeadroom;
    return std::shared_ptr<StableBuf>(new StableBuf(std::move(items), capacity));
  }

  StableBuf(const StableBuf&) = delete;
  StableBuf& operator=(const StableBuf&) = delete;

  ~StableBuf() {
    const std::size_t n = len_.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i) ptr_[i].~T();
    ::operator delete(static_cast<void*>(ptr_), std::align_val_t{alignof(T)});
  }

  // Appends and publishes `item`; false (item dropped, error logged) when the buffer is full.
  bool push(T item) {
    const std::size_t n = len_.load(std::memory_order_relaxed);
    if (n >= capacity_) {
      detail::log_stable_buf_exhausted(n, capacity_);
      return false;
    }
    new (ptr_ + n) T(std::move(item));
    len_.store(n + 1, std::memory_order_release);
    return true;
  }

  std::size_t len() const { return len_.load(std::memory_order_acquire); }
  std::size_t capacity() const { return capacity_; }
  // Valid for positions below `len()`; the reference stays valid for the buffer's life.
  const T& get(std::size_t i) const { return ptr_[i]; }
  T& get_mut(std::size_t i) { return ptr_[i]; }
  const T& operator[](std::size_t i) const { return ptr_[i]; }
  // The published items (length read with acquire ordering).
  std::span<const T> items() const { return {ptr_, len()}; }
  std::span<T> items_mut() { return {ptr_, len()}; }

 private:
  StableBuf(std::vector<T> items, std::size_t capacity) : capacity_(capacity) {
    ptr_ = static_cast<T*>(::operator new(sizeof(T) * capacity_, std::align_val_t{alignof(T)}));
    for (std::size_t i = 0; i < items.size(); ++i) new (ptr_ + i) T(std::move(items[i]));
    len_.store(items.size(), std::memory_order_release);
  }

  T* ptr_ = nullptr;
  std::size_t capacity_ = 0;
  std::atomic<std::size_t> len_{0};
};

}  // namespace quarn_search
