// Identity of this build, fixed when the executable is built.
//
// `kBuildFingerprint`: 64 lowercase hex digits hashing the sources and build flags; its first 16 are the
// build id that names this build's files in the service directory. `kSourceRevision`: the 40-hex git
// revision of the sources (forty zeros outside a git checkout). `version_text()`: "1.1.0+quarn-0.11.0 (<rev>)".
#pragma once

#include <string>
#include <string_view>

namespace quarn_mcp {

extern const char* const kBuildFingerprint;
extern const char* const kSourceRevision;

inline constexpr std::string_view kReleaseVersion = "1.1.0+quarn-0.11.0";

std::string version_text();

}  // namespace quarn_mcp
