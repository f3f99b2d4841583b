// Developer tool: runs the definition detector over every line of a source tree.
//
//   quarn_search_definition_scan ROOT NAME...
//
// For each file with a language kind, every line of at most 256 bytes without a NUL byte is run
// through the rules of its kind (a crash check over real code), and the whole-word occurrences of
// each NAME are tested the way content search tests them. Lines where a NAME is the defined name
// are printed as "path:line: text"; totals go to stderr.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "quarn/core/definition/char_class.h"
#include "quarn/core/definition/definition.h"
#include "quarn/core/language/suffix_table.h"

namespace fs = std::filesystem;
using namespace quarn_search;

namespace {

bool word_byte(unsigned char b) { return definition::is_ascii_letter(b) || definition::is_ascii_digit(b) || b == '_'; }

// Whole-word occurrences of `name` in `line`, as content search's result ordering picks them.
std::vector<MatchRange> whole_word_ranges(std::string_view line, std::string_view name) {
  std::vector<MatchRange> out;
  for (std::size_t at = line.find(name); at != std::string_view::npos; at = line.find(name, at + 1)) {
    const std::size_t end = at + name.size();
    const bool before_ok = at == 0 || !word_byte(static_cast<unsigned char>(line[at - 1]));
    const bool after_ok = end == line.size() || !word_byte(static_cast<unsigned char>(line[end]));
    if (before_ok && after_ok) out.push_back({static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(end)});
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ROOT NAME...\n", argv[0]);
    return 2;
  }
  const std::vector<std::string> names(argv + 2, argv + argc);
  std::vector<std::size_t> matched(names.size()), defined(names.size());
  std::size_t files = 0, lines = 0, named_lines = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(argv[1], fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const std::string path = it->path().string();
    const LanguageId lang = language_from_suffix(path);
    if (lang == LanguageId::None) continue;
    std::ifstream in(path, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ++files;
    std::size_t line_no = 0;
    for (std::size_t start = 0; start < content.size();) {
      std::size_t nl = content.find('\n', start);
      if (nl == std::string::npos) nl = content.size();
      std::string_view line(content.data() + start, nl - start);
      start = nl + 1;
      ++line_no;
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
      if (line.size() > 256 || line.find('\0') != std::string_view::npos) continue;
      ++lines;
      if (find_definition_name(lang, line)) ++named_lines;
      for (std::size_t i = 0; i < names.size(); ++i) {
        const std::vector<MatchRange> ranges = whole_word_ranges(line, names[i]);
        if (ranges.empty()) continue;
        ++matched[i];
        if (is_definition(lang, line, ranges, false)) {
          ++defined[i];
          std::printf("%s:%zu: %.*s\n", path.c_str(), line_no, static_cast<int>(line.size()), line.data());
        }
      }
    }
  }
  std::fprintf(stderr, "files %zu, lines tested %zu, lines with a defined name %zu\n", files, lines, named_lines);
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::fprintf(stderr, "%s: %zu matching lines, %zu definitions\n", names[i].c_str(), matched[i], defined[i]);
  }
  return 0;
}
