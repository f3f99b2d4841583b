// ServiceFiles: the per-build names in the service directory, keyed by the build id (the first 16 bytes of
// the build identity: 16 hexadecimal digits for every real build).
//
// A build identity shorter than 16 bytes, or whose 16th byte ends inside a UTF-8 character (only possible
// through --service-build), has no build id: `for_build` gives none.
// `from_executable` recognises an installed copy: exactly "quarn-mcp-" and 16 ASCII hexadecimal digits of
// either case, the id kept as it stands.
// Thread-safety: a value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarn_service {

class ServiceFiles {
 public:
  static std::optional<ServiceFiles> for_build(std::string_view build);
  static std::optional<ServiceFiles> from_executable(std::string_view file_name);

  const std::string& id() const { return id_; }
  std::string endpoint_file() const { return "endpoint-" + id_ + ".json"; }
  std::string owner_lock_file() const { return "owner-" + id_ + ".lock"; }
  std::string startup_lock_file() const { return "startup-" + id_ + ".lock"; }
  std::string socket_name() const { return id_ + ".sock"; }
  std::string stderr_file() const { return "service-" + id_ + ".stderr"; }
  std::string executable_name() const { return "quarn-mcp-" + id_; }

  bool operator==(const ServiceFiles&) const = default;

 private:
  explicit ServiceFiles(std::string id) : id_(std::move(id)) {}
  std::string id_;
};

}  // namespace quarn_service
