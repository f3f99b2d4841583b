#include "quarn/core/grep/regex.h"

#include <re2/re2.h>

#include <cstring>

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
  if (re->ok()) return GrepRegex(std::move(re));
  // Report the error of the pattern as the user wrote it, not of the prefixed one.
  re2::RE2 plain(re2::StringPiece(pattern.data(), pattern.size()), options);
  return std::unexpected(plain.ok() ? re->error() : plain.error());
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
  const std::optional<quarn_grep::Match> m = regex_->find_at(haystack, 0);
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
