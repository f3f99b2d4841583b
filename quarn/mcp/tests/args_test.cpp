/*
 * Exercises the argument parser with a fake variable lookup in place of the process environment.
 * The parse helper installs the variables and runs the parser; ok and usage_status build on it,
 * one expecting parsed options and the other reducing the outcome to an exit status. The tests use
 * these to pin accepted spellings, rejected input, the precedence of command line over variables,
 * and the help and version text. A last test checks the form of the build identifiers.
 */
#include "quarn/mcp/args.h"

#include <gtest/gtest.h>

#include <map>

#include "quarn/mcp/build_info.h"

namespace quarn_mcp {
namespace {

// Global so that the plain function below can reach it. Each parse replaces the whole map, so
// variables never carry over from one case to the next.
std::map<std::string, std::string> env;
// Null means unset, while a variable set to nothing yields a pointer to an empty string; the
// parser can tell the two apart. The pointer refers into the map and is good only until env is
// next replaced.
const char* fake_env(const char* n) {
  const auto it = env.find(n);
  return it == env.end() ? nullptr : it->second.c_str();
}

std::variant<Args, ArgsExit> parse(std::vector<std::string> a, std::map<std::string, std::string> e = {}) {
  env = std::move(e);
  // The parser expects the program name first, as in argv, so the cases list only what follows it.
  a.insert(a.begin(), "/usr/bin/quarn-mcp");
  return parse_args(a, fake_env);
}

// If the parser asks to exit, this records a failure with its error text and returns default
// options, so the calling test carries on instead of throwing from std::get.
Args ok(std::vector<std::string> a, std::map<std::string, std::string> e = {}) {
  auto r = parse(std::move(a), std::move(e));
  if (auto* x = std::get_if<ArgsExit>(&r)) ADD_FAILURE() << x->stderr_text;
  return std::holds_alternative<Args>(r) ? std::get<Args>(r) : Args{};
}

// Returns 0 both for parsed options and for an exit with status 0, such as help, so a 0 alone does
// not tell them apart.
int usage_status(std::vector<std::string> a, std::map<std::string, std::string> e = {}) {
  auto r = parse(std::move(a), std::move(e));
  if (std::holds_alternative<Args>(r)) return 0;
  const auto& x = std::get<ArgsExit>(r);
  if (x.status == 2) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. Every case that expects status 2 thereby checks the message as well.
    EXPECT_EQ(x.stderr_text.rfind("error: ", 0), 0u) << x.stderr_text;
    EXPECT_NE(x.stderr_text.find("Usage: quarn-mcp [OPTIONS] [PATH]"), std::string::npos);
  }
  return x.status;
}

TEST(Args, Defaults) {
  const Args a = ok({});
  // Whole-struct equality also shows that the program name was not taken as the base path.
  EXPECT_EQ(a, Args{});
  EXPECT_EQ(a.idle_timeout_secs, 3600u);
  EXPECT_FALSE(a.base_path || a.service_build || a.service_dir || a.frecency_db_path || a.history_db_path ||
               a.log_file || a.log_level || a.max_cached_files);
}

// Mixes the two ways to give a value, a separate word and an equals sign. It also shows that
// --no-content-indexing and --content-indexing may appear together, each setting its own field.
TEST(Args, EveryOptionParses) {
  const Args a = ok({"proj", "--service", "--service-build", "abc", "--service-dir=/s", "--frecency-db", "f/db",
                     "--history-db=h/db", "--log-file", "/l/x.log", "--log-level", "debug", "--no-update-check",
                     "--no-warmup", "--no-content-indexing", "--content-indexing", "--no-watch",
                     "--full-parallel-indexing", "--max-cached-files", "+12", "--follow-symlinks",
                     "--enable-home-scan=Yes", "--enable-root-scan=t", "--healthcheck", "--idle-timeout-secs", "0"});
  EXPECT_EQ(a.base_path, "proj");
  EXPECT_TRUE(a.service);
  EXPECT_EQ(a.service_build, "abc");
  EXPECT_EQ(a.service_dir, std::filesystem::path("/s"));
  EXPECT_EQ(a.frecency_db_path, "f/db");
  EXPECT_EQ(a.history_db_path, "h/db");
  EXPECT_EQ(a.log_file, std::filesystem::path("/l/x.log"));
  EXPECT_EQ(a.log_level, "debug");
  EXPECT_TRUE(a.no_update_check && a.no_warmup && a.no_content_indexing && a.content_indexing && a.no_watch);
  EXPECT_TRUE(a.full_parallel_indexing && a.follow_symlinks && a.enable_home_scan && a.enable_root_scan);
  EXPECT_TRUE(a.healthcheck);
  EXPECT_EQ(a.max_cached_files, 12u);
  EXPECT_EQ(a.idle_timeout_secs, 0u);
}

TEST(Args, BooleanWords) {
  for (const char* w : {"y", "yes", "t", "true", "on", "1", "YES", "On", "TRUE"}) EXPECT_EQ(parse_bool_word(w), true) << w;
  for (const char* w : {"n", "no", "f", "false", "off", "0", "OFF", "No"}) EXPECT_EQ(parse_bool_word(w), false) << w;
  // The whole word has to match: extra letters, a leading space or an empty string give no value
  // rather than false.
  for (const char* w : {"", "2", "enable", "yess", " yes", "nope"}) EXPECT_EQ(parse_bool_word(w), std::nullopt) << w;

  EXPECT_TRUE(ok({"--full-parallel-indexing"}).full_parallel_indexing);
  // A value for this switch is attached with an equals sign; the bare form above means true.
  EXPECT_FALSE(ok({"--full-parallel-indexing=false"}).full_parallel_indexing);
  EXPECT_FALSE(ok({"--full-parallel-indexing=OFF"}).full_parallel_indexing);
  EXPECT_EQ(usage_status({"--full-parallel-indexing=2"}), 2);
  // A separate word is not the option's value: it stays the positional path.
  const Args a = ok({"--enable-home-scan", "false"});
  EXPECT_TRUE(a.enable_home_scan);
  EXPECT_EQ(a.base_path, "false");
}

TEST(Args, UnsignedGrammar) {
  // One leading plus and leading zeros are allowed, and 007 is read as decimal 7. The largest
  // 64-bit value is accepted, while one more is rejected instead of wrapping round to 0.
  const std::pair<const char*, std::optional<std::uint64_t>> table[] = {
      {"0", 0}, {"+12", 12}, {"007", 7}, {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt},
      {"1e3", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"0x10", std::nullopt}, {"++1", std::nullopt},
  };
  for (const auto& [text, want] : table) EXPECT_EQ(parse_unsigned(text), want) << text;
  EXPECT_EQ(usage_status({"--max-cached-files", "-1"}), 2);
  EXPECT_EQ(usage_status({"--max-cached-files=-1"}), 2);
  EXPECT_EQ(usage_status({"--max-cached-files", "1e3"}), 2);
  EXPECT_EQ(usage_status({"--idle-timeout-secs", "18446744073709551616"}), 2);
}

TEST(Args, EnvironmentFallbacks) {
  const Args a = ok({}, {{"QUARN_FULL_PARALLEL_INDEXING", "yes"}, {"QUARN_MCP_IDLE_TIMEOUT_SECS", "0"},
                         {"QUARN_MAX_CACHED_FILES", "+5"}, {"QUARN_ENABLE_HOME_SCAN", "1"},
                         {"QUARN_ENABLE_ROOT_SCAN", "off"}, {"QUARN_MCP_SERVICE_DIR", "/svc"}});
  EXPECT_TRUE(a.full_parallel_indexing);
  // Zero differs from the default of 3600, so this passes only if the variable was really read.
  EXPECT_EQ(a.idle_timeout_secs, 0u);
  EXPECT_EQ(a.max_cached_files, 5u);
  EXPECT_TRUE(a.enable_home_scan);
  EXPECT_FALSE(a.enable_root_scan);
  EXPECT_EQ(a.service_dir, std::filesystem::path("/svc"));
  // The command line wins over the variable.
  EXPECT_FALSE(ok({"--full-parallel-indexing=false"}, {{"QUARN_FULL_PARALLEL_INDEXING", "yes"}}).full_parallel_indexing);
  EXPECT_EQ(ok({"--idle-timeout-secs", "9"}, {{"QUARN_MCP_IDLE_TIMEOUT_SECS", "0"}}).idle_timeout_secs, 9u);
  // A variable is parsed like a command-line value.
  EXPECT_EQ(usage_status({}, {{"QUARN_ENABLE_HOME_SCAN", "maybe"}}), 2);
  // Set but empty is an error, not the same as unset, just as an empty --service-dir is on the
  // command line.
  EXPECT_EQ(usage_status({}, {{"QUARN_MCP_SERVICE_DIR", ""}}), 2);
}

TEST(Args, UsageErrors) {
  // Each row must hold at least one argument, because the loop prints the first one to identify a
  // failing case.
  const std::vector<std::vector<std::string>> bad = {
      {"--service-build", "abc"},           // requires --service
      {"--service-status", "--service-stop"},
      {"--service-dir", ""},
      {"--service-dir="},
      {"a", "b"},
      {"--no-such-option"},
      {"-x"},
      {"--log-file"},                      // missing value
      {"--log-level", "--no-watch"},        // the next option is not a value
      {"--no-watch=yes"},                  // flags take no value
      {"--no-watch", "--no-watch"},        // once only
      {"--frecency-db", std::string("\xff")},
  };
  for (const auto& args : bad) {
    EXPECT_EQ(usage_status(args), 2) << args[0];
  }
  // The same option as in the first bad row, now with --service present, so that row's failure
  // comes from the missing companion and not from the value.
  EXPECT_EQ(usage_status({"--service", "--service-build", "abc"}), 0);
  Args only_update_check;
  only_update_check.no_update_check = true;
  // Comparing whole structs shows that the option sets its own field and leaves the others at
  // their defaults.
  EXPECT_EQ(ok({"--no-update-check"}), only_update_check);
}

TEST(Args, HelpAndVersion) {
  auto r = parse({"--help"});
  ASSERT_TRUE(std::holds_alternative<ArgsExit>(r));
  const auto& help = std::get<ArgsExit>(r);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.stdout_text.rfind("QUARN MCP Server - a high performance & accuracy file finder for AI code assistants\n", 0), 0u);
  // The trailing space here and the newline below single out the bare --service, which is a prefix
  // of the listed --service-status and --service-stop. The parser accepts --service and
  // --service-build, but help must not mention them.
  EXPECT_EQ(help.stdout_text.find("--service "), std::string::npos);
  EXPECT_EQ(help.stdout_text.find("--service-build"), std::string::npos);
  EXPECT_EQ(help.stdout_text.find("--service\n"), std::string::npos);
  EXPECT_NE(help.stdout_text.find("Stop every shared service in the namespace that has no connected clients"), std::string::npos);
  EXPECT_NE(help.stdout_text.find("Base directory to index. Defaults to the current working directory"), std::string::npos);
  // Options listed in declaration order.
  EXPECT_LT(help.stdout_text.find("--service-status"), help.stdout_text.find("--service-stop"));
  EXPECT_LT(help.stdout_text.find("--healthcheck"), help.stdout_text.find("--idle-timeout-secs"));

  r = parse({"-V"});
  // If the parser returned options instead of an exit, std::get would throw and fail the test.
  const auto& version = std::get<ArgsExit>(r);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.stdout_text, "quarn-mcp " + version_text() + "\n");
  EXPECT_EQ(std::get<ArgsExit>(parse({"-h"})).status, 0);
}

TEST(BuildInfo, FingerprintAndRevisionShape) {
  const std::string fp = kBuildFingerprint, rev = kSourceRevision;
  ASSERT_EQ(fp.size(), 64u);
  ASSERT_EQ(rev.size(), 40u);
  // Joining the two strings lets one loop check both; uppercase hex digits fail.
  for (const char c : fp + rev) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
  // The version numbers are spelled out here, so this line has to change together with them, while
  // the revision is taken from the build.
  EXPECT_EQ(version_text(), "1.1.0+quarn-0.11.0 (" + rev + ")");
}

}  // namespace
}  // namespace quarn_mcp
