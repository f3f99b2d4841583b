#pragma once
// ParserConfig: the token rules of one search kind. A content grep must not take "foo*" for a glob
// while a file search must, and only file searches read git status filters or a trailing location.
//
// A configuration is a stateless value: which token kinds it accepts (compile-time flags) and its glob
// test. Pure and thread-safe; share freely.

#include <concepts>
#include <string_view>

namespace quarn_query_parser {

template <class C>
concept ParserConfig = requires(const C& config, std::string_view token) {
  { config.is_glob_pattern(token) } -> std::same_as<bool>;
  { C::takes_extensions } -> std::convertible_to<bool>;       // "*.ext"
  { C::takes_path_segments } -> std::convertible_to<bool>;    // leading or trailing '/'
  { C::takes_file_types } -> std::convertible_to<bool>;       // "type:"
  { C::takes_git_status } -> std::convertible_to<bool>;       // "g:", "st:", "git:", "status:"
  { C::takes_file_path_shape } -> std::convertible_to<bool>;  // "main.rs", "src/lib.rs"
  { C::takes_location } -> std::convertible_to<bool>;         // "main.rs:12"
};

namespace config {

// The token has wildcards and either contains '/' or has a brace group: a '{', a '}' after it (the last
// one is taken), and between them at least one ',' and one ASCII letter. "src/*.rs" and "*.{rs,ts}"
// are globs; "foo*", "*.r?" and "{1,2}" are not, so ordinary search text stays text.
bool grep_glob_rule(std::string_view token) noexcept;

// The grep rule, or the "*word*" shape: at least 3 bytes, begins and ends with '*', no other '*'.
bool agent_grep_glob_rule(std::string_view token) noexcept;

// The part after the last '/' holds a '.', and the text after its last '.' is 1 to 10 ASCII letters
// and digits beginning with a letter: "src/main.rs", "foo.tar.gz", ".hidden"; not "v1.2" or "foo.".
bool has_file_path_shape(std::string_view token) noexcept;

}  // namespace config

// Content grep, and program grep requests without the agent syntax.
struct GrepConfig {
  static constexpr bool takes_extensions = true;
  static constexpr bool takes_path_segments = true;
  static constexpr bool takes_file_types = true;
  static constexpr bool takes_git_status = false;
  static constexpr bool takes_file_path_shape = false;
  static constexpr bool takes_location = false;
  bool is_glob_pattern(std::string_view token) const noexcept { return config::grep_glob_rule(token); }
};

// The agent-facing grep tool, program grep requests with the agent syntax, and constraint lists.
struct AiGrepConfig {
  static constexpr bool takes_extensions = true;
  static constexpr bool takes_path_segments = true;
  static constexpr bool takes_file_types = true;
  static constexpr bool takes_git_status = false;
  static constexpr bool takes_file_path_shape = true;
  static constexpr bool takes_location = false;
  bool is_glob_pattern(std::string_view token) const noexcept {
    return config::agent_grep_glob_rule(token);
  }
};

// File search.
struct FileSearchConfig {
  static constexpr bool takes_extensions = true;
  static constexpr bool takes_path_segments = true;
  static constexpr bool takes_file_types = true;
  static constexpr bool takes_git_status = true;
  static constexpr bool takes_file_path_shape = false;
  static constexpr bool takes_location = true;
  bool is_glob_pattern(std::string_view token) const noexcept;
};

// Directory search: only globs and negations are constraints.
struct DirSearchConfig {
  static constexpr bool takes_extensions = false;
  static constexpr bool takes_path_segments = false;
  static constexpr bool takes_file_types = false;
  static constexpr bool takes_git_status = false;
  static constexpr bool takes_file_path_shape = false;
  static constexpr bool takes_location = true;
  bool is_glob_pattern(std::string_view token) const noexcept;
};

// Mixed file and directory search.
struct MixedSearchConfig {
  static constexpr bool takes_extensions = true;
  static constexpr bool takes_path_segments = false;
  static constexpr bool takes_file_types = true;
  static constexpr bool takes_git_status = true;
  static constexpr bool takes_file_path_shape = false;
  static constexpr bool takes_location = true;
  bool is_glob_pattern(std::string_view token) const noexcept;
};

}  // namespace quarn_query_parser
