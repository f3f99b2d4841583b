/*
 * Turns ignore-file text into an ordered list of rules and answers for one path what the last
 * matching rule says. Parsing sorts each pattern into plain text, a "*" suffix or a compiled glob,
 * so that deciding needs the glob engine just for the last kind. The decision walks the rules
 * backwards and stops at the first hit. It looks at the given path alone: "*.o" ignores "c.o" but
 * gives None for "c.o/x", so a caller has to ask about parent directories itself.
 */
#include "quarn/core/ignore/gitignore.h"

namespace quarn_search::ignore {

namespace {

// A backslash counts too, because the glob engine has to resolve the escape; compared as plain
// text, "a\*b" would miss the name "a*b".
bool has_wildcard(std::string_view s) {
  for (char c : s) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') return true;
  }
  return false;
}

// The glob engine knows brace alternatives; ignore files do not. Escape braces outside classes.
std::string escape_braces(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 4);
  bool in_class = false;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    // An escaped pair is copied whole, so an already escaped brace does not get a second
    // backslash.
    if (c == '\\' && i + 1 < p.size()) {
      out.push_back(c);
      out.push_back(p[++i]);
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out.push_back(c);
      // A "]" right after "[" or "[!" is a member, not the end.
      if (i + 1 < p.size() && (p[i + 1] == '!' || p[i + 1] == '^')) out.push_back(p[++i]);
      if (i + 1 < p.size() && p[i + 1] == ']') out.push_back(p[++i]);
      continue;
    }
    if (in_class && c == ']') in_class = false;
    if (!in_class && (c == '{' || c == '}')) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Trailing spaces go unless the last one is escaped.
std::string_view trim_trailing_spaces(std::string_view line) {
  size_t end = line.size();
  while (end > 0 && line[end - 1] == ' ') {
    size_t backslashes = 0;
    for (size_t k = end - 1; k > 0 && line[k - 1] == '\\'; --k) ++backslashes;
    if (backslashes % 2 == 1) break;
    --end;
  }
  return line.substr(0, end);
}

}  // namespace

IgnoreFile IgnoreFile::parse(std::string_view text) {
  IgnoreFile file;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  glob::GlobOptions options;
  options.literal_separator = true;
  options.backslash_escape = true;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // The CR goes first, otherwise it would hide trailing spaces from the trimming below.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_trailing_spaces(line);
    if (line.empty() || line.front() == '#') continue;
    Rule rule{Kind::Glob, false, false, false, {}, nullptr};
    if (line.front() == '!') {
      rule.negated = true;
      line.remove_prefix(1);
    } else if (line.starts_with("\\!") || line.starts_with("\\#")) {
      line.remove_prefix(1);
    }
    // This slash must go before the search for "/" below, or "build/" would become anchored and no
    // longer match "x/build".
    if (!line.empty() && line.back() == '/') {
      rule.dir_only = true;
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    if (line.find('/') != std::string_view::npos) {
      rule.anchored = true;
      if (line.front() == '/') line.remove_prefix(1);
      // "**/name" with no other separator is the unanchored form.
      if (line.starts_with("**/") && line.find('/', 3) == std::string_view::npos &&
          line.substr(3).find("**") == std::string_view::npos) {
        line.remove_prefix(3);
        rule.anchored = false;
      }
    }
    if (line.empty()) continue;
    if (!has_wildcard(line)) {
      rule.kind = Kind::Literal;
      rule.text = std::string(line);
    } else if (!rule.anchored && line.size() > 1 && line.front() == '*' && !has_wildcard(line.substr(1))) {
      // "*.o" is kept as the suffix ".o". The name it is tested against holds no "/", so a plain
      // ending test is enough.
      rule.kind = Kind::Suffix;
      rule.text = std::string(line.substr(1));
    } else {
      auto compiled = glob::GlobMatcher::compile(escape_braces(line), options);
      if (!compiled) continue;
      rule.glob = std::make_shared<const glob::GlobMatcher>(std::move(*compiled));
    }
    file.rules_.push_back(std::move(rule));
  }
  return file;
}

Decision IgnoreFile::decide(std::string_view rel_path, bool is_dir) const {
  std::string_view name = rel_path;
  if (size_t slash = rel_path.rfind('/'); slash != std::string_view::npos) name = rel_path.substr(slash + 1);
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    const Rule& r = *it;
    if (r.dir_only && !is_dir) continue;
    std::string_view subject = r.anchored ? rel_path : name;
    bool hit = false;
    switch (r.kind) {
      case Kind::Literal: hit = subject == r.text; break;
      case Kind::Suffix: hit = subject.size() >= r.text.size() && subject.ends_with(r.text); break;
      case Kind::Glob: hit = r.glob->matches(subject); break;
    }
    if (hit) return r.negated ? Decision::Include : Decision::Ignore;
  }
  return Decision::None;
}

}  // namespace quarn_search::ignore
