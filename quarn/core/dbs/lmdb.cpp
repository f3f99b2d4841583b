/*
 * Translates return codes and manages transaction handles so that each is released once: begin
 * hands the handle to a Txn, and commit or abort takes it out before calling LMDB.
 */
#include "quarn/core/dbs/lmdb.h"

#include "platform/mapping/read_scope.h"

namespace quarn_search::dbs::lmdb {

LmdbError to_error(int rc) {
  if (rc > 0) {
    IoError io = IoError::from_errno(rc);
    return LmdbError{LmdbError::Kind::Io, rc, io.message};
  }
  return LmdbError{LmdbError::Kind::Lmdb, rc, mdb_strerror(rc)};
}

std::string_view strerror_text(int rc) { return mdb_strerror(rc); }

std::expected<Txn, int> Txn::begin(MDB_env* env, bool write) {
  MDB_txn* txn = nullptr;
  const int rc = mdb_txn_begin(env, nullptr, write ? 0 : MDB_RDONLY, &txn);
  if (rc != 0) return std::unexpected(rc);
  return Txn(txn);
}

int Txn::commit() {
  // Cleared first, so the destructor's abort finds null whatever the outcome, and a second commit
  // returns EINVAL.
  MDB_txn* txn = std::exchange(txn_, nullptr);
  if (!txn) return EINVAL;
  // Pages read as zeros after a fault of the data map must not become a commit.
  if (platform::mapping::read_faulted()) {
    mdb_txn_abort(txn);
    return MDB_CORRUPTED;
  }
  return mdb_txn_commit(txn);
}

void Txn::abort() noexcept {
  if (MDB_txn* txn = std::exchange(txn_, nullptr)) mdb_txn_abort(txn);
}

}  // namespace quarn_search::dbs::lmdb
