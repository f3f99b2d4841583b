/*
 * Turns a refusal kind into its wire name or into a sentence for users. Both functions are
 * switches over the kind, and the sentence takes in just the fields that belong to it.
 */
#include "quarn/service/service_error.h"

#include <fmt/format.h>

#include "common/utf8/utf8.h"

namespace quarn_service {

// Unknown and values outside the enum both reach the last return, so a number cast to Kind still
// gives a name.
std::string_view ServiceError::kind_name(Kind kind) {
  switch (kind) {
    case Kind::Unauthorized: return "unauthorized";
    case Kind::Protocol: return "protocol";
    case Kind::InvalidRequest: return "invalid_request";
    case Kind::ShuttingDown: return "shutting_down";
    case Kind::Busy: return "busy";
    case Kind::Scope: return "scope";
    case Kind::ScopeRefused: return "scope_refused";
    case Kind::Index: return "index";
    case Kind::RegistryUnavailable: return "registry_unavailable";
    case Kind::Unknown: break;
  }
  return "unknown";
}

std::string ServiceError::display() const {
  // Only the text uses this lossy copy; the stored path keeps its exact bytes.
  const std::string shown = common::utf8::to_lossy(path);
  switch (kind) {
    case Kind::Unauthorized: return "the namespace token does not match the running service";
    case Kind::Protocol:
      // Service 3 and client 2 give "service protocol 3 is incompatible with client protocol 2",
      // so the argument order matters.
      return fmt::format("service protocol {} is incompatible with client protocol {}", service, client);
    case Kind::InvalidRequest: return fmt::format("invalid service request: {}", reason);
    case Kind::ShuttingDown: return "the service is shutting down";
    case Kind::Busy:
      return fmt::format("the service has {} connected clients; disconnect them before stopping it", sessions);
    case Kind::Scope: return fmt::format("scope {} is unavailable: {}", shown, reason);
    case Kind::ScopeRefused:
      return fmt::format("scope {} is the home directory or filesystem root, which requires explicit opt-in", shown);
    case Kind::Index: return fmt::format("cannot index {}: {}", shown, reason);
    case Kind::RegistryUnavailable: return "the service registry is unavailable";
    case Kind::Unknown: break;
  }
  return "the service reported an error this client does not know";
}

}  // namespace quarn_service
