#include "quarn/core/grep/regex.h"

#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "quarn/core/grep/memmem.h"

namespace quarn_search {

namespace {

RE2::Options grep_options(bool case_insensitive) {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_case_sensitive(!case_insensitive);
  o.set_log_errors(false);
  o.set_max_mem(GrepRegex::kMaxMemory);
  return o;
}

// Whether the expression, as written, can never match a line feed: no byte below 0x20, no "(?s)" flag,
// bracket classes of printable bytes only and not negated, and only escapes that stand for printable
// bytes, digits, word bytes or assertions. Conservative: some expressions that cannot match one fail it.
bool never_matches_line_feed(std::string_view p) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c == '\\') {
      if (i + 1 >= p.size()) return false;
      const auto e = static_cast<unsigned char>(p[++i]);
      if (std::strchr("dwbBAz", e) && e != 0) continue;
      if (e >= 0x20 && e < 0x7F && !std::isalnum(e)) continue;  // an escaped punctuation byte
      return false;
    }
    if (c == '(' && i + 1 < p.size() && p[i + 1] == '?') {
      for (std::size_t j = i + 2; j < p.size() && p[j] != ')' && p[j] != ':'; ++j)
        if (p[j] == 's') return false;
      continue;
    }
    if (c == '[') {
      std::size_t j = i + 1;
      if (j < p.size() && p[j] == '^') return false;
      if (j < p.size() && p[j] == ']') ++j;  // a leading ] is a member
      for (; j < p.size() && p[j] != ']'; ++j) {
        const auto b = static_cast<unsigned char>(p[j]);
        if (b < 0x20 || b >= 0x7F || b == '\\' || (b == '[' && j + 1 < p.size() && p[j + 1] == ':')) return false;
      }
      if (j >= p.size()) return false;
      i = j;
    }
  }
  return true;
}

// Whether `a` is likely the rarer piece in text: its rarest byte is rarer, or as rare and `a` is longer.
// An empty `b` loses to any piece.
bool rarer_piece(const std::string& a, const std::string& b) {
  if (b.empty()) return true;
  auto rarest = [](const std::string& s) {
    std::uint8_t r = 255;
    for (const char c : s) r = std::min(r, simd_string_utils::byte_rank(static_cast<std::uint8_t>(c)));
    return r;
  };
  const std::uint8_t ra = rarest(a), rb = rarest(b);
  return ra != rb ? ra < rb : a.size() > b.size();
}

}  // namespace

GrepRegex::GrepRegex(std::unique_ptr<re2::RE2> re) : re_(std::move(re)) {}
GrepRegex::GrepRegex(GrepRegex&&) noexcept = default;
GrepRegex& GrepRegex::operator=(GrepRegex&&) noexcept = default;
GrepRegex::~GrepRegex() = default;

std::expected<GrepRegex, std::string> GrepRegex::compile(std::string_view pattern, bool case_insensitive) {
  const RE2::Options options = grep_options(case_insensitive);
  // "(?m)" makes ^ and $ match at line ends; RE2 offers that option only with POSIX syntax.
  std::string with_flags = "(?m)";
  with_flags.append(pattern);
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(with_flags.data(), with_flags.size()), options);
  if (re->ok()) {
    GrepRegex out(std::move(re));
    auto prefilter = std::make_unique<re2::FilteredRE2>(3);
    int id = 0;
    std::vector<std::string> atoms;
    if (prefilter->Add(re2::StringPiece(with_flags.data(), with_flags.size()), options, &id) ==
        re2::RE2::NoError) {
      prefilter->Compile(&atoms);
      const bool usable = !atoms.empty() && atoms.size() <= 16 && std::none_of(atoms.begin(), atoms.end(), [](
          const std::string& a) { return std::any_of(a.begin(), a.end(), [](char c) { return c & 0x80; }); });
      if (usable) {
        // A piece is in every match when leaving it out alone leaves no match possible; the rarest such
        // piece starts the search of an expression whose matches all lie within one line.
        if (never_matches_line_feed(pattern)) {
          for (std::size_t i = 0; i < atoms.size(); ++i) {
            std::vector<int> others, potential;
            for (std::size_t j = 0; j < atoms.size(); ++j)
              if (j != i) others.push_back(static_cast<int>(j));
            prefilter->AllPotentials(others, &potential);
            if (potential.empty() && rarer_piece(atoms[i], out.line_piece_)) out.line_piece_ = atoms[i];
          }
        }
        out.prefilter_ = std::move(prefilter);
        out.atoms_ = std::move(atoms);
      }
    }
    return out;
  }
  // Report the error of the pattern as the user wrote it, not of the prefixed one.
  re2::RE2 plain(re2::StringPiece(pattern.data(), pattern.size()), options);
  return std::unexpected(plain.ok() ? re->error() : plain.error());
}

bool GrepRegex::may_match(std::string_view text) const {
  if (!prefilter_) return true;
  std::vector<int> found;
  for (std::size_t i = 0; i < atoms_.size(); ++i)
    if (simd_string_utils::find(text, atoms_[i])) found.push_back(static_cast<int>(i));
  std::vector<int> potential;
  prefilter_->AllPotentials(found, &potential);
  return !potential.empty();
}

std::optional<std::size_t> GrepRegex::earliest_line(std::string_view text) const {
  if (line_piece_.empty()) return 0;
  const std::optional<std::size_t> at = simd_string_utils::find(text, line_piece_);
  if (!at) return std::nullopt;
  const void* lf = *at > 0 ? ::memrchr(text.data(), '\n', *at) : nullptr;
  return lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) + 1 : 0;
}

std::optional<quarn_grep::Match> GrepRegex::find_at(std::string_view text, std::size_t from) const {
  if (from > text.size()) return std::nullopt;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m;
  if (!re_->Match(input, from, text.size(), re2::RE2::UNANCHORED, &m, 1)) return std::nullopt;
  const auto start = static_cast<std::size_t>(m.data() - text.data());
  return quarn_grep::Match{start, start + m.size()};
}

std::optional<quarn_grep::Match> RegexLineMatcher::find(std::string_view haystack) const {
  std::size_t from = 0;
  if (!multi_line_) {
    const std::optional<std::size_t> earliest = regex_->earliest_line(haystack);
    if (!earliest) return std::nullopt;
    from = *earliest;
  }
  const std::optional<quarn_grep::Match> m = regex_->find_at(haystack, from);
  if (!m || multi_line_) return m;
  const char* base = haystack.data();
  if (!std::memchr(base + m->start, '\n', m->end - m->start)) return m;
  // The match crossed a line end though the search runs line by line: search again one line at a time,
  // from the start, the first piece reaching up to the line end at or after the crossing match's start.
  auto next_lf = [&](std::size_t from) -> std::size_t {
    const void* hit = from < haystack.size() ? std::memchr(base + from, '\n', haystack.size() - from) : nullptr;
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - base) : haystack.size();
  };
  std::size_t piece_start = 0;
  std::size_t piece_end = next_lf(m->start);
  while (true) {
    const std::optional<quarn_grep::Match> found =
        regex_->find_at(haystack.substr(0, piece_end), piece_start);
    if (found) return found;
    if (piece_end >= haystack.size()) return std::nullopt;
    piece_start = piece_end + 1;
    piece_end = next_lf(piece_start);
  }
}

}  // namespace quarn_search
