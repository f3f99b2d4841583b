// What a tool body knows of the index its session searches: a copy of the session's current index record.
//
// The service host's `IndexSource` hands it out (`current()`; the session only asks the source for
// readiness, a body asks it for the handle once per call). A handle's texts are copies taken when it was
// made, so a later change of the session's index does not affect a handle already taken.
// Thread-safety: a handle is a value; `current()` may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include "quarn/core/picker/shared_picker.h"

namespace quarn_mcp::tools {

struct IndexHandle {
  // Differs between shared indexes and stays the same for one shared index while it lives; used only as
  // the first part of cursor signatures.
  std::string identity;
  // The session's directory relative to the index base, each component followed by "/" ("" for the base).
  std::string scope_prefix;
  // The absolute path of the session's directory.
  std::string session_root;
  // The shared picker slot whose read lock the bodies take.
  std::shared_ptr<quarn_search::SharedPickerInner> picker;
  // Keeps the shared index alive while the handle lives (may be null when `picker` suffices).
  std::shared_ptr<const void> keep_alive;
};

}  // namespace quarn_mcp::tools
