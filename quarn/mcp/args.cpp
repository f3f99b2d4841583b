/*
 * Turns command-line tokens and environment variables into an Args, or into an ArgsExit holding an
 * exit status and the text to print. One option table drives the parsing, the help text and the
 * environment lookup, and a position in it also indexes the slots that collect raw values. Parsing
 * first sorts tokens into slots and positionals, then converts the values in table order, and then
 * checks rules between options. Nothing is printed and the process does not end until
 * parse_args_or_exit acts on the result.
 */
#include "quarn/mcp/args.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "common/utf8/utf8.h"
#include "quarn/mcp/build_info.h"

namespace quarn_mcp {
namespace {

// The kind decides where a value may come from. A Flag takes none, an OptionalBool takes one only
// when attached with '=', and the other kinds need one, attached or as the next token. It also
// decides how apply checks and converts the value.
enum class Kind { Flag, OptionalBool, Text, Path, Unsigned };

// One row of the option table. A new row also needs a branch in apply that matches its name;
// without one, the option is accepted and checked but its value goes nowhere.
struct OptionSpec {
  std::string_view name;  // without the leading "--"
  Kind kind;
  std::string_view value_name;
  std::string_view env;            // empty: none
  // Shown in the help text and not used by the parser. An option that is not given keeps the value
  // Args starts with, so the two have to be kept in step.
  std::string_view default_value;  // empty: none
  // Hidden options are left out of the help but are parsed like the others.
  bool hidden;
  std::string_view help;
};

// Declaration order is the help order.
constexpr OptionSpec kOptions[] = {
    {"service", Kind::Flag, "", "", "", true, ""},
    {"service-build", Kind::Text, "SERVICE_BUILD", "", "", true, ""},
    {"service-status", Kind::Flag, "", "", "", false,
     "Report the shared services in the namespace without starting one"},
    {"service-stop", Kind::Flag, "", "", "", false,
     "Stop every shared service in the namespace that has no connected clients"},
    {"service-dir", Kind::Path, "SERVICE_DIR", "QUARN_MCP_SERVICE_DIR", "", false,
     "Isolate service discovery and runtime files"},
    {"frecency-db", Kind::Text, "FRECENCY_DB_PATH", "", "", false, "Path to the frecency database"},
    {"history-db", Kind::Text, "HISTORY_DB_PATH", "", "", false, "Path to the query history database"},
    {"log-file", Kind::Path, "LOG_FILE", "", "", false,
     "Path-shape hint for per-session log files. Each quarn-mcp startup writes a fresh sibling file "
     "`<stem>+<UTC-timestamp>+<pid>.<ext>` Defaults to `$XDG_STATE_HOME/quarn/quarn_mcp.log` "
     "(`~/.local/state/quarn/quarn_mcp.log`), on Windows to `%LOCALAPPDATA%\\quarn\\quarn_mcp.log` "
     "(`~\\AppData\\Local\\quarn\\quarn_mcp.log`)"},
    {"log-level", Kind::Text, "LOG_LEVEL", "", "", false, "Log level (e.g. trace, debug, info, warn, error)"},
    {"no-update-check", Kind::Flag, "", "", "", false, "Accepted for compatibility: this build never checks for updates"},
    {"no-warmup", Kind::Flag, "", "", "", false,
     "Disable eager mmap warmup after the initial scan. Grep results will still work (files are mmap'd lazily "
     "on first access), but the first search may be slightly slower. Useful on very large repos where the "
     "warmup would consume too many kernel resources"},
    {"no-content-indexing", Kind::Flag, "", "", "", false,
     "Disable the content index built after the initial scan. This makes grep calls slower but consumes less "
     "RAM (recommended to not turn off)"},
    {"content-indexing", Kind::Flag, "", "", "", false,
     "Explicitly enable content indexing even when `--no-warmup` is set"},
    {"no-watch", Kind::Flag, "", "", "", false,
     "Disable the background file-system watcher. Files are scanned once at startup but not monitored for "
     "changes"},
    {"full-parallel-indexing", Kind::OptionalBool, "FULL_PARALLEL_INDEXING", "QUARN_FULL_PARALLEL_INDEXING",
     "false", false,
     "Index with all cores (performance cores on macOS) instead of half of them. Faster startup on very large "
     "repos, but uses more CPU and searches made while indexing wait for it. Also settable via "
     "QUARN_FULL_PARALLEL_INDEXING=1"},
    {"max-cached-files", Kind::Unsigned, "MAX_CACHED_FILES", "QUARN_MAX_CACHED_FILES", "", false,
     "Maximum number of files whose content is kept persistently in memory. Files beyond this limit are still "
     "searchable via temporary mmaps that are released after each grep. `0` disables persistent caching "
     "entirely. Unset: auto-sized from the scanned file count. Also settable via the QUARN_MAX_CACHED_FILES "
     "environment variable"},
    {"follow-symlinks", Kind::Flag, "", "", "", false,
     "Follow symlinks during scan and watcher walks. Off by default \xE2\x80\x94 enabling on cyclic symlink "
     "layouts can wedge the watcher"},
    {"enable-home-scan", Kind::OptionalBool, "ENABLE_HOME_SCAN", "QUARN_ENABLE_HOME_SCAN", "false", false,
     "Allow indexing the user's home directory. QUARN refuses to init in `~` unless this is set. Also settable "
     "via QUARN_ENABLE_HOME_SCAN=1"},
    {"enable-root-scan", Kind::OptionalBool, "ENABLE_ROOT_SCAN", "QUARN_ENABLE_ROOT_SCAN", "false", false,
     "Allow indexing the filesystem root, off by default for the same reason. Also settable via "
     "QUARN_ENABLE_ROOT_SCAN=1"},
    {"healthcheck", Kind::Flag, "", "", "", false, "Run a health check and print diagnostic information, then exit"},
    {"idle-timeout-secs", Kind::Unsigned, "IDLE_TIMEOUT_SECS", "QUARN_MCP_IDLE_TIMEOUT_SECS", "3600", false,
     "Exit the shared service after this many seconds without clients, and a client without a detectable "
     "parent after this many seconds without MCP traffic; 0 disables idle exit"},
};
// Also serves as the "not found" index in the name lookups.
constexpr std::size_t kOptionCount = std::size(kOptions);

constexpr std::string_view kAbout = "QUARN MCP Server - a high performance & accuracy file finder for AI code assistants";
constexpr std::string_view kPositionalHelp = "Base directory to index. Defaults to the current working directory";

// Keeps what follows the last slash, so "/opt/bin/quarn-mcp" shows as "quarn-mcp" in usage lines.
// The fixed name stands in when argv has no usable first entry.
std::string program_name(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return "quarn-mcp";
  const std::string& p = argv[0];
  const std::size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Gives "--no-watch", "--enable-home-scan [<ENABLE_HOME_SCAN>]" or "--log-level <LOG_LEVEL>",
// depending on the kind. Help and error messages both use it, so an option is written the same way
// in each.
std::string display_spec(const OptionSpec& o) {
  switch (o.kind) {
    case Kind::Flag: return fmt::format("--{}", o.name);
    case Kind::OptionalBool: return fmt::format("--{} [<{}>]", o.name, o.value_name);
    default: return fmt::format("--{} <{}>", o.name, o.value_name);
  }
}

std::string usage_line(const std::string& bin) { return fmt::format("Usage: {} [OPTIONS] [PATH]", bin); }

std::string help_text(const std::string& bin) {
  std::string out = fmt::format("{}\n\n{}\n\nArguments:\n  [PATH]\n          {}\n\nOptions:\n", kAbout,
                                usage_line(bin), kPositionalHelp);
  for (const OptionSpec& o : kOptions) {
    if (o.hidden) continue;
    out += fmt::format("      {}\n          {}\n", display_spec(o), o.help);
    // Collects the environment name and the default on one line, with a space between them only
    // when both exist: "[env: QUARN_MCP_IDLE_TIMEOUT_SECS=] [default: 3600]". An option with
    // neither gets no such line.
    std::string extra;
    if (!o.env.empty()) extra += fmt::format("[env: {}=]", o.env);
    if (!o.default_value.empty()) extra += fmt::format("{}[default: {}]", extra.empty() ? "" : " ", o.default_value);
    if (!extra.empty()) out += fmt::format("          {}\n", extra);
    out += "\n";
  }
  // These two are added by hand because they have no table row; parse_args recognises them before
  // it looks at the table.
  out += "  -h, --help\n          Print help\n\n  -V, --version\n          Print version\n";
  return out;
}

// Usage mistakes exit with status 2 and leave the standard output text empty.
ArgsExit usage_error(const std::string& bin, const std::string& message) {
  return ArgsExit{2, "",
                  fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, usage_line(bin))};
}

// What one argument collected: its raw value (for valued kinds), or presence for flags.
struct Slot {
  // Kept apart from the value because a flag, or an OptionalBool without '=', is present with no
  // value. It also detects repeated options and stops the environment from being consulted.
  bool present = false;
  // For Text, Path and Unsigned the token loop sets this whenever the option is present, and apply
  // dereferences it without a check on that basis.
  std::optional<std::string> value;
};

// Applies one value to `args`; returns an error message for a value its kind refuses.
std::optional<std::string> apply(Args& args, std::size_t index, const std::optional<std::string>& value,
                                 std::string_view origin) {
  const OptionSpec& o = kOptions[index];
  // The raw value may hold invalid UTF-8, so it is made printable first. The origin is empty for
  // the command line and names the variable for an environment value, which tells the user where
  // to look.
  const auto invalid = [&](std::string_view why) {
    return fmt::format("invalid value '{}' for '{}'{}: {}", common::utf8::to_lossy(value.value_or("")),
                       display_spec(o), origin, why);
  };
  // Being given is enough to switch an option on: "--enable-home-scan" leaves this true, and
  // "--enable-home-scan=off" sets it to false.
  bool flag = true;
  std::optional<std::string> text;
  std::optional<std::uint64_t> number;
  switch (o.kind) {
    // A value would be ignored here, so a Flag row with an environment variable would be switched
    // on even by "0". The switches that can be set from the environment are OptionalBool for that
    // reason.
    case Kind::Flag:
      break;
    case Kind::OptionalBool:
      // A variable that is set but empty arrives as an empty value, not as a missing one, and is
      // refused because it is none of the accepted words.
      if (value) {
        const auto b = parse_bool_word(*value);
        if (!b) return invalid("expected one of y, yes, t, true, on, 1, n, no, f, false, off, 0");
        flag = *b;
      }
      break;
    case Kind::Text:
      // Text may be empty but has to be valid UTF-8. A Path is the reverse: its bytes are not
      // checked, but it may not be empty.
      if (!common::utf8::is_valid(*value)) return invalid("invalid UTF-8");
      text = *value;
      break;
    case Kind::Path:
      if (value->empty()) return invalid("a value is required and it must not be empty");
      text = *value;
      break;
    case Kind::Unsigned:
      number = parse_unsigned(*value);
      if (!number) return invalid("expected an unsigned integer from 0 to 18446744073709551615");
      break;
  }
  const std::string_view n = o.name;
  // Picks the field by option name. The dereferences of text and number further down hold because
  // the kinds of those rows filled them in above; changing a row's kind means checking its branch
  // here.
  if (n == "service") args.service = flag;
  else if (n == "service-build") args.service_build = text;
  else if (n == "service-status") args.service_status = flag;
  else if (n == "service-stop") args.service_stop = flag;
  else if (n == "service-dir") args.service_dir = std::filesystem::path(*text);
  else if (n == "frecency-db") args.frecency_db_path = text;
  else if (n == "history-db") args.history_db_path = text;
  else if (n == "log-file") args.log_file = std::filesystem::path(*text);
  else if (n == "log-level") args.log_level = text;
  else if (n == "no-update-check") args.no_update_check = flag;
  else if (n == "no-warmup") args.no_warmup = flag;
  else if (n == "no-content-indexing") args.no_content_indexing = flag;
  else if (n == "content-indexing") args.content_indexing = flag;
  else if (n == "no-watch") args.no_watch = flag;
  else if (n == "full-parallel-indexing") args.full_parallel_indexing = flag;
  else if (n == "max-cached-files") args.max_cached_files = number;
  else if (n == "follow-symlinks") args.follow_symlinks = flag;
  else if (n == "enable-home-scan") args.enable_home_scan = flag;
  else if (n == "enable-root-scan") args.enable_root_scan = flag;
  else if (n == "healthcheck") args.healthcheck = flag;
  else if (n == "idle-timeout-secs") args.idle_timeout_secs = *number;
  return std::nullopt;
}

}  // namespace

// Matches whole words without regard to ASCII case: "TRUE" is true and "Off" is false, while "yes
// " with a trailing space gives nothing. The caller turns nothing into an error instead of
// assuming false.
std::optional<bool> parse_bool_word(std::string_view word) {
  std::string w(word);
  // Lowers A to Z by hand, so the result does not depend on the locale.
  for (char& c : w)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const char* t : {"y", "yes", "t", "true", "on", "1"})
    if (w == t) return true;
  for (const char* f : {"n", "no", "f", "false", "off", "0"})
    if (w == f) return false;
  return std::nullopt;
}

// Accepts decimal digits with at most one leading '+'. Empty text, a lone "+", a minus sign and
// spaces give nothing.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // The builtins return true when the result does not fit in 64 bits. 18446744073709551615
    // passes; for 18446744073709551616 the multiplication still fits, giving 18446744073709551610,
    // and adding 6 overflows.
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

// The command line takes precedence over the environment, and a null env skips the environment
// altogether. The first problem found is returned, so a result holds either complete arguments or
// one message.
std::variant<Args, ArgsExit> parse_args(const std::vector<std::string>& argv, EnvLookup env) {
  const std::string bin = program_name(argv);
  Slot slots[kOptionCount];
  std::vector<std::string> positionals;
  bool only_positionals = false;

  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& tok = argv[i];
    // A lone "-" and an empty token count as positionals, as does everything after "--", so a path
    // that begins with a dash can still be given.
    if (only_positionals || tok == "-" || tok.empty() || tok[0] != '-') {
      positionals.push_back(tok);
      continue;
    }
    if (tok == "--") {
      only_positionals = true;
      continue;
    }
    // Returns at once, so "--help --bogus" prints the help while "--bogus --help" reports the
    // unknown option.
    if (tok == "-h" || tok == "--help") return ArgsExit{0, help_text(bin), ""};
    if (tok == "-V" || tok == "--version") return ArgsExit{0, fmt::format("quarn-mcp {}\n", version_text()), ""};
    // There are no other short options, so "-x" and "-abc" are both refused whole.
    if (tok.size() < 3 || tok[1] != '-') {
      return usage_error(bin, fmt::format("unexpected argument '{}' found", common::utf8::to_lossy(tok)));
    }
    const std::size_t eq = tok.find('=');
    // Splits at the first '='. In "--log-level=debug" it is at 11, so the name is the 9 characters
    // from 2 and the value is "debug". Later '=' signs stay in the value, and "--log-level="
    // attaches an empty value, which differs from attaching none.
    const std::string name = tok.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    std::optional<std::string> attached;
    if (eq != std::string::npos) attached = tok.substr(eq + 1);
    std::size_t index = kOptionCount;
    for (std::size_t k = 0; k < kOptionCount; ++k)
      if (kOptions[k].name == name) index = k;
    if (index == kOptionCount) {
      return usage_error(bin, fmt::format("unexpected argument '--{}' found", common::utf8::to_lossy(name)));
    }
    const OptionSpec& o = kOptions[index];
    // Repeating an option is an error even when both values agree; neither the first nor the last
    // wins.
    if (slots[index].present) {
      return usage_error(bin, fmt::format("the argument '{}' cannot be used multiple times", display_spec(o)));
    }
    slots[index].present = true;
    switch (o.kind) {
      case Kind::Flag:
        // Tests for attachment, not content, so "--no-watch=" is refused too.
        if (attached) {
          return usage_error(bin, fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                              common::utf8::to_lossy(*attached), display_spec(o)));
        }
        break;
      case Kind::OptionalBool:
        // Only an attached value belongs to the option, so "--enable-home-scan /path" stays flag + path.
        slots[index].value = attached;
        break;
      default:
        // The next token serves as the value unless it looks like an option, meaning a dash
        // followed by something. "--log-level --no-watch" therefore reports a missing value, and a
        // value that starts with a dash has to be attached with '='.
        if (attached) {
          slots[index].value = attached;
        } else if (i + 1 < argv.size() && !(argv[i + 1].size() > 1 && argv[i + 1][0] == '-')) {
          // Advancing i consumes the token, so the loop does not read it again as a positional.
          slots[index].value = argv[++i];
        } else {
          return usage_error(bin, fmt::format("a value is required for '{}' but none was supplied", display_spec(o)));
        }
    }
  }

  // One positional is allowed, and the message names the second because that is the first one too
  // many.
  if (positionals.size() > 1) {
    return usage_error(bin, fmt::format("unexpected argument '{}' found", common::utf8::to_lossy(positionals[1])));
  }

  Args args;
  if (!positionals.empty()) {
    if (!common::utf8::is_valid(positionals[0])) {
      return usage_error(bin, fmt::format("invalid value '{}' for '[PATH]': invalid UTF-8",
                                          common::utf8::to_lossy(positionals[0])));
    }
    args.base_path = positionals[0];
  }
  // Values are converted in table order, so with two bad values the reported one is the earlier in
  // the table, not the earlier on the command line.
  for (std::size_t k = 0; k < kOptionCount; ++k) {
    const OptionSpec& o = kOptions[k];
    if (slots[k].present) {
      if (auto err = apply(args, k, slots[k].value, "")) return usage_error(bin, *err);
    } else if (!o.env.empty() && env != nullptr) {
      // Reached only for options absent from the command line, so a bad variable does no harm when
      // the option is given explicitly. The name is copied into a string because the lookup takes
      // a null-terminated pointer.
      if (const char* v = env(std::string(o.env).c_str())) {
        const auto origin = fmt::format(" (from the environment variable {})", o.env);
        if (auto err = apply(args, k, std::optional<std::string>(v), origin)) return usage_error(bin, *err);
      }
    }
  }

  // The name has to exist in the table: a miss returns kOptionCount, which is one past the last
  // slot.
  const auto index_of = [](std::string_view n) {
    for (std::size_t k = 0; k < kOptionCount; ++k)
      if (kOptions[k].name == n) return k;
    return kOptionCount;
  };
  // Rules between options are checked after the conversion, because they need the final values. A
  // value error is therefore reported before a broken combination.
  if (slots[index_of("service-build")].present && !args.service) {
    return usage_error(bin, "the following required arguments were not provided:\n  --service\n\n"
                            "(required by '--service-build <SERVICE_BUILD>')");
  }
  if (args.service_stop && args.service_status) {
    return usage_error(bin, "the argument '--service-stop' cannot be used with '--service-status'");
  }
  return args;
}

// Returns only on success. Help and version text goes to standard output with status 0, and errors
// go to standard error with status 2.
Args parse_args_or_exit(int argc, char** argv) {
  std::vector<std::string> v(argv, argv + argc);
  // The unary plus converts the lambda to a plain function pointer, which is possible because it
  // captures nothing.
  auto result = parse_args(v, +[](const char* n) -> const char* { return std::getenv(n); });
  if (auto* args = std::get_if<Args>(&result)) return std::move(*args);
  const ArgsExit& e = std::get<ArgsExit>(result);
  std::fputs(e.stdout_text.c_str(), stdout);
  std::fputs(e.stderr_text.c_str(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  // Ends the process without unwinding the stack, so destructors of the callers' local objects do
  // not run. Call this before acquiring anything that needs such cleanup.
  std::exit(e.status);
}

}  // namespace quarn_mcp
