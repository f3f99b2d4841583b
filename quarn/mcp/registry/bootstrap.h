// Creating a shared index: the frecency store (when the options name one), the shared picker state with
// the registry's wake signal on its index listeners, the file picker for the root (which starts its scan
// and its watcher), and the record.
//
// Contract
// - `bootstrap_index` blocks (databases open, the picker's writer installs the picker): run it on the
//   blocking pool. It fails with "index" {root, reason}: "path is not valid UTF-8", the picker library's
//   error text, or "file picker was not published". A frecency store that does not open is not a failure:
//   it is logged (warn, "Frecency database unavailable; ranking without it") and becomes the index's one
//   warning "Warning: failed to open frecency database {path}: {error}".
// - Each successful store opening starts the run-once thread "quarn-lmdb-gc", which purges the store's
//   environment only when no other opening of that environment purged it before.
// - The new index is not ready; the registry's readiness task decides when it is.
// Thread-safety: any thread; bootstraps share only the process-wide environment pool.
#pragma once

#include <expected>
#include <memory>

#include "quarn/mcp/registry/options.h"
#include "quarn/mcp/registry/shared_index.h"
#include "quarn/service/service_error.h"

namespace quarn_mcp::registry {

std::expected<std::shared_ptr<SharedIndex>, quarn_service::ServiceError> bootstrap_index(
    const IndexKey& key, std::shared_ptr<WakeSignal> wake);

}  // namespace quarn_mcp::registry
