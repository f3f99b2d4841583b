// Who this process runs as: the effective user, the one the kernel checks file access against and records
// as the owner of what the process makes.
//
// Thread safety: stateless; any thread.
#pragma once

#include <sys/types.h>

namespace platform::process {

// The effective user id (geteuid); it cannot fail.
uid_t effective_user_id() noexcept;

}  // namespace platform::process
