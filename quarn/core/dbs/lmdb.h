// Small RAII wrappers over the LMDB C API for the stores of this module, and the mapping of LMDB return
// codes to `LmdbError`.
//
// Contract
// - `Txn` owns one transaction: it is aborted when dropped unless committed. A failed commit has already
//   freed the transaction (LMDB semantics), so nothing is left to abort.
// - Return codes: positive values are errno numbers (kind Io); negative ones are LMDB's own (kind Lmdb,
//   message from mdb_strerror).
// - `as_bytes`/`as_val` view LMDB values as bytes without copying; a value view is valid only while its
//   transaction lives.
// Thread-safety: a `Txn` belongs to one thread at a time (environments are opened with MDB_NOTLS, so a
// read transaction may move between threads and a thread may hold several).
#pragma once

#include <lmdb.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string_view>
#include <utility>

#include "quarn/core/error/error.h"

namespace quarn_search::dbs::lmdb {

LmdbError to_error(int rc);
// The one-line text of a return code, as log fields show it.
std::string_view strerror_text(int rc);

class Txn {
 public:
  Txn() = default;
  explicit Txn(MDB_txn* txn) : txn_(txn) {}
  Txn(Txn&& other) noexcept : txn_(std::exchange(other.txn_, nullptr)) {}
  Txn& operator=(Txn&& other) noexcept {
    if (this != &other) {
      abort();
      txn_ = std::exchange(other.txn_, nullptr);
    }
    return *this;
  }
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  ~Txn() { abort(); }

  // Begins a read-only (MDB_RDONLY) or read-write transaction; the error is the LMDB return code.
  static std::expected<Txn, int> begin(MDB_env* env, bool write);

  MDB_txn* get() const { return txn_; }
  explicit operator bool() const { return txn_ != nullptr; }

  // Returns the LMDB return code (0 on success); the transaction is gone either way. Inside a data-map
  // scope that saw a fault (platform/mapping/read_scope.h) it aborts instead and returns MDB_CORRUPTED.
  int commit();
  void abort() noexcept;

 private:
  MDB_txn* txn_ = nullptr;
};

inline MDB_val as_val(std::string_view bytes) {
  return MDB_val{bytes.size(), const_cast<char*>(bytes.data())};
}
inline std::string_view as_bytes(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }

// Little-endian fixed-width integers of the stored records.
inline std::uint64_t load_u64le(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}
inline std::uint32_t load_u32le(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
inline void store_u64le(char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

}  // namespace quarn_search::dbs::lmdb
