#pragma once
// Constraint: one token of a search query that restricts which paths match, as opposed to the fuzzy
// text. Also the two token helpers shared by every search kind: git status words and path segments.
//
// Every text inside a Constraint is a view into the query string it was parsed from; a Constraint is
// valid only while that string lives. A `Not` owns its inner constraint. Values are copyable (a copy of
// a `Not` copies its inner constraint) and immutable once built; share them read-only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace quarn_query_parser {

// Which git state a file must be in. The query word "clean" selects Unmodified.
enum class GitStatusFilter : std::uint8_t {
  Modified = 0,
  Untracked = 1,
  Staged = 2,
  Unmodified = 3,
};

struct Constraint {
  // "*.rs" gives "rs": the extension without the leading "*.".
  struct Extension {
    std::string_view text;
    bool operator==(const Extension&) const = default;
  };
  // The whole token, for a token the search kind's glob test accepts.
  struct Glob {
    std::string_view text;
    bool operator==(const Glob&) const = default;
  };
  // Never produced by the parser; built by callers.
  struct Parts {
    std::vector<std::string_view> texts;
    bool operator==(const Parts&) const = default;
  };
  // Produced by the parser only as the inner constraint of a Not ("!test").
  struct Text {
    std::string_view text;
    bool operator==(const Text&) const = default;
  };
  // Never produced by the parser; built by callers.
  struct Exclude {
    std::vector<std::string_view> texts;
    bool operator==(const Exclude&) const = default;
  };
  // The token without its leading and trailing '/' characters: "src/" and "/src/" give "src".
  struct PathSegment {
    std::string_view text;
    bool operator==(const PathSegment&) const = default;
  };
  // A bare file name or path with an extension, taken whole (agent grep only).
  struct FilePath {
    std::string_view text;
    bool operator==(const FilePath&) const = default;
  };
  // The text after "type:", possibly empty.
  struct FileType {
    std::string_view text;
    bool operator==(const FileType&) const = default;
  };
  struct GitStatus {
    GitStatusFilter filter;
    bool operator==(const GitStatus&) const = default;
  };
  // A negated constraint ("!*.rs"). The parser never nests a Not inside a Not.
  class Not {
   public:
    explicit Not(Constraint inner);
    Not(const Not& other);
    Not(Not&& other) noexcept;
    Not& operator=(const Not& other);
    Not& operator=(Not&& other) noexcept;
    ~Not();

    const Constraint& inner() const { return *inner_; }
    bool operator==(const Not& other) const;

   private:
    std::unique_ptr<Constraint> inner_;
  };

  // Alternatives in this order: callers and stored data may rely on the variant's index (0 to 9).
  using Variant = std::variant<Extension, Glob, Parts, Text, Exclude, PathSegment, FilePath, FileType,
                               GitStatus, Not>;
  Variant value;

  bool operator==(const Constraint&) const = default;
};

namespace constraints {

// The value after a git status prefix ("git:", "st:", ...) selects the first of "modified",
// "untracked", "staged", "clean" of which it is a prefix (case-sensitive); the empty value selects
// Modified. Anything else gives no constraint.
std::optional<Constraint> parse_git_status(std::string_view value);

// For a token that begins with '/': strips every leading and then every trailing '/' and gives a
// PathSegment of a non-empty remainder. A one-byte token or an empty remainder gives none.
std::optional<Constraint> trim_path_segment(std::string_view token);

}  // namespace constraints
}  // namespace quarn_query_parser
