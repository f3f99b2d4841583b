/*
 * Asks the kernel on each call, so a changed effective user shows at once.
 */
#include "platform/process/identity.h"

#include <unistd.h>

namespace platform::process {

uid_t effective_user_id() noexcept { return ::geteuid(); }

}  // namespace platform::process
