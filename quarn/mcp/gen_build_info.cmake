# Run at build time (cmake -P): writes OUTPUT with the build fingerprint and source revision, touching the
# file only when its content changes so that an unchanged tree relinks nothing.
# Inputs: SOURCE_DIR, OUTPUT, FLAGS.
file(GLOB_RECURSE inputs LIST_DIRECTORIES false RELATIVE "${SOURCE_DIR}"
  "${SOURCE_DIR}/quarn/*" "${SOURCE_DIR}/common/*" "${SOURCE_DIR}/platform/*" "${SOURCE_DIR}/cmake/*")
list(FILTER inputs EXCLUDE REGEX "(^|/)tests/")
list(SORT inputs)
set(manifest "flags:${FLAGS}\n")
foreach(f IN LISTS inputs)
  file(SHA256 "${SOURCE_DIR}/${f}" h)
  string(APPEND manifest "${f}:${h}\n")
endforeach()
file(SHA256 "${SOURCE_DIR}/CMakeLists.txt" top)
string(APPEND manifest "CMakeLists.txt:${top}\n")
string(SHA256 fingerprint "${manifest}")

set(revision "0000000000000000000000000000000000000000")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse HEAD
    OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0 AND rev MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]$")
    set(revision "${rev}")
  endif()
endif()

set(content "// Generated at build time. Do not edit.\n#include \"quarn/mcp/build_info.h\"\n\nnamespace quarn_mcp {\nconst char* const kBuildFingerprint = \"${fingerprint}\";\nconst char* const kSourceRevision = \"${revision}\";\n}  // namespace quarn_mcp\n")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
