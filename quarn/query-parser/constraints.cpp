/*
 * Gives a negated constraint value semantics and turns git status words and slash-delimited tokens
 * into constraints. A Not reaches its inner constraint through a pointer, since a Constraint
 * cannot contain itself by value, so its members are defined here, where Constraint is a complete
 * type.
 */
#include "quarn/query-parser/constraints.h"

#include <array>
#include <utility>

// gcc 12 at -O1 with sanitizers takes the inactive vector alternatives of a Constraint that is moved
// into an optional for maybe uninitialized; the variant only ever moves its active alternative.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace quarn_query_parser {

Constraint::Not::Not(Constraint inner) : inner_(std::make_unique<Constraint>(std::move(inner))) {}

// A moved-from Not holds null, and copying it gives another null one instead of dereferencing it.
Constraint::Not::Not(const Not& other)
    : inner_(other.inner_ ? std::make_unique<Constraint>(*other.inner_) : nullptr) {}

Constraint::Not::Not(Not&& other) noexcept = default;

Constraint::Not& Constraint::Not::operator=(const Not& other) {
  if (this != &other) {
    // The copy is built before the old inner constraint is released, so a failed allocation leaves
    // this Not unchanged.
    inner_ = other.inner_ ? std::make_unique<Constraint>(*other.inner_) : nullptr;
  }
  return *this;
}

Constraint::Not& Constraint::Not::operator=(Not&& other) noexcept = default;

Constraint::Not::~Not() = default;

bool Constraint::Not::operator==(const Not& other) const {
  // Two nulls are equal and a null differs from a value; otherwise the contents decide, because
  // copies hold different pointers.
  if (!inner_ || !other.inner_) {
    return inner_ == other.inner_;
  }
  return *inner_ == *other.inner_;
}

namespace constraints {

std::optional<Constraint> parse_git_status(std::string_view value) {
  static constexpr std::array<std::pair<std::string_view, GitStatusFilter>, 4> kWords{{
      {"modified", GitStatusFilter::Modified},
      {"untracked", GitStatusFilter::Untracked},
      {"staged", GitStatusFilter::Staged},
      {"clean", GitStatusFilter::Unmodified},
  }};
  for (const auto& [word, filter] : kWords) {
    // The typed value must be the shorter side: "mod" selects Modified, "modifiedx" nothing. The
    // words begin with different letters, so table order matters only for the empty value.
    if (word.starts_with(value)) {
      return Constraint{Constraint::GitStatus{filter}};
    }
  }
  return std::nullopt;
}

std::optional<Constraint> trim_path_segment(std::string_view token) {
  if (token.size() <= 1) {
    return std::nullopt;
  }
  const auto first = token.find_first_not_of('/');
  if (first == std::string_view::npos) {
    return std::nullopt;
  }
  token.remove_prefix(first);
  // A byte other than '/' is known to remain, so the search succeeds. Inner slashes stay:
  // "//src/lib//" gives "src/lib".
  token = token.substr(0, token.find_last_not_of('/') + 1);
  return Constraint{Constraint::PathSegment{token}};
}

}  // namespace constraints
}  // namespace quarn_query_parser
