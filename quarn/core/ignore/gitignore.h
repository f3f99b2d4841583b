// Rules in gitignore format: one parsed ignore file (or rule text) and the decision for one path.
//
// Semantics follow git's: blank lines and "#" lines are skipped; trailing spaces are trimmed unless
// escaped; "!" re-includes; a trailing "/" matches directories only; a pattern with a "/" before its
// end is anchored to the directory of its file, any other pattern matches the entry's name at any
// depth; "*" and "?" never match "/"; "**" as a whole component spans directories. Braces are plain
// characters. Later lines override earlier ones.
//
// Thread safety: an `IgnoreFile` is immutable once parsed; `decide` may run on any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "quarn/core/glob/glob_matcher.h"

namespace quarn_search::ignore {

enum class Decision : uint8_t { None, Ignore, Include };

class IgnoreFile {
 public:
  // Parses the text of one ignore file. Lines that do not compile are skipped.
  static IgnoreFile parse(std::string_view text);

  // The decision of the last rule matching `rel_path` (relative to the file's directory, "/"-separated,
  // no leading or trailing "/"), or None.
  Decision decide(std::string_view rel_path, bool is_dir) const;

  bool empty() const { return rules_.empty(); }
  size_t size() const { return rules_.size(); }

 private:
  enum class Kind : uint8_t { Literal, Suffix, Glob };
  struct Rule {
    Kind kind;
    bool negated;
    bool dir_only;
    bool anchored;     // matched against the whole relative path, else against the last component
    std::string text;  // the literal (Literal) or the suffix after "*" (Suffix)
    std::shared_ptr<const glob::GlobMatcher> glob;
  };
  std::vector<Rule> rules_;
};

}  // namespace quarn_search::ignore
