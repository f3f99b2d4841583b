/*
 * Finds a file's language kind from the end of its path with a table built at compile time.
 * build_table sorts the suffix list into cells chosen by the low five bits of the last two bytes;
 * language_from_suffix takes the same bits from suffix_key's packed bytes and tries only that
 * cell's entries. Both sides must therefore agree on byte order and cell formula. The
 * static_asserts check the list and the finished table, and nothing changes at run time.
 */
#include "quarn/core/language/suffix_table.h"

#include <array>
#include <cstring>

namespace quarn_search {
namespace {

struct SuffixSpec {
  std::string_view suffix;
  LanguageId id;
};

using L = LanguageId;

// The known suffixes, grouped by language. The lookup table below is derived from this list at
// compile time, so adding a suffix here is all it takes (the static_asserts guard the layout).
constexpr std::array<SuffixSpec, 68> kSuffixes{{
    {".rs", L::Rust},
    {".py", L::Python}, {".pyi", L::Python}, {".pyw", L::Python},
    {".go", L::Go},
    {".js", L::JavaScript}, {".mjs", L::JavaScript}, {".cjs", L::JavaScript},
    {".jsx", L::JavaScript}, {".ts", L::JavaScript}, {".tsx", L::JavaScript},
    {".mts", L::JavaScript}, {".cts", L::JavaScript}, {".astro", L::JavaScript},
    {".svelte", L::JavaScript}, {".vue", L::JavaScript},
    {".lua", L::Lua}, {".luau", L::Lua},
    {".c", L::CFamily}, {".h", L::CFamily}, {".cc", L::CFamily}, {".hh", L::CFamily},
    {".cpp", L::CFamily}, {".hpp", L::CFamily}, {".cxx", L::CFamily}, {".hxx", L::CFamily},
    {".c++", L::CFamily}, {".h++", L::CFamily}, {".cu", L::CFamily}, {".cuh", L::CFamily},
    {".m", L::CFamily}, {".mm", L::CFamily}, {".ino", L::CFamily},
    {".cs", L::JavaFamily}, {".java", L::JavaFamily}, {".dart", L::JavaFamily},
    {".groovy", L::JavaFamily},
    {".kt", L::Kotlin}, {".kts", L::Kotlin},
    {".scala", L::Scala}, {".sc", L::Scala}, {".sbt", L::Scala},
    {".swift", L::Swift},
    {".rb", L::Ruby}, {".rake", L::Ruby}, {".gemspec", L::Ruby}, {".ru", L::Ruby},
    {".ex", L::Elixir}, {".exs", L::Elixir},
    {".zig", L::Zig},
    {".php", L::Php},
    {".sh", L::Shell}, {".bash", L::Shell}, {".zsh", L::Shell}, {".ksh", L::Shell},
    {".fish", L::Shell}, {".bashrc", L::Shell}, {".zshrc", L::Shell},
    {".ml", L::MlFamily}, {".mli", L::MlFamily}, {".fs", L::MlFamily}, {".fsi", L::MlFamily},
    {".fsx", L::MlFamily}, {".re", L::MlFamily}, {".rei", L::MlFamily}, {".res", L::MlFamily},
    {".resi", L::MlFamily},
    {".hs", L::Haskell},
}};

// A key matches when (key & mask) == value. The suffix's last character sits in the lowest byte,
// and bytes in front of the suffix have a zero mask, so they are ignored.
struct SuffixEntry {
  std::uint64_t mask;
  std::uint64_t value;
  LanguageId id;
};

struct SuffixTable {
  std::array<SuffixEntry, kSuffixes.size()> entries{};
  // Cell (row, col): low byte = index of the cell's first entry, high byte = entry count.
  std::array<std::uint16_t, 32 * 32> cells{};
};

constexpr bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Upper and lower case share their low five bits, so both land in one cell. For ".rs", 'r' gives
// row 18 and 's' column 19, hence cell 18 * 32 + 19 = 595. The suffix must have at least two
// characters.
constexpr unsigned cell_of(std::string_view s) {
  const auto last = static_cast<unsigned char>(s[s.size() - 1]);
  const auto before = static_cast<unsigned char>(s[s.size() - 2]);
  return (before & 0x1Fu) * 32u + (last & 0x1Fu);
}

// Packs the suffix from its end: ".rs" becomes value 0x2E5253 with mask 0xFFDFDF. More than eight
// characters would shift past the 64-bit key.
constexpr SuffixEntry entry_of(const SuffixSpec& spec) {
  SuffixEntry e{0, 0, spec.id};
  const std::size_t n = spec.suffix.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = spec.suffix[n - 1 - i];
    const unsigned shift = static_cast<unsigned>(8 * i);
    // 0xDF clears only bit 5, the ASCII case bit. Bit 7 is still compared, so 0xF2 does not pass
    // for 'r'.
    const std::uint64_t byte_mask = is_ascii_letter(c) ? 0xDFu : 0xFFu;
    const auto upper = static_cast<unsigned char>(is_ascii_letter(c) ? (c & 0xDF) : c);
    e.mask |= byte_mask << shift;
    e.value |= std::uint64_t{upper} << shift;
  }
  return e;
}

// A counting sort: count the suffixes of each cell, turn the counts into start positions, then
// place each entry, so that a cell's entries lie side by side.
constexpr SuffixTable build_table() {
  SuffixTable t{};
  std::array<unsigned, 32 * 32> counts{};
  for (const auto& s : kSuffixes) ++counts[cell_of(s.suffix)];
  std::array<unsigned, 32 * 32> next{};
  unsigned first = 0;
  for (unsigned c = 0; c < counts.size(); ++c) {
    next[c] = first;
    // Start and count share 16 bits, so each must fit in one byte. An empty cell stays 0, and its
    // count of 0 makes the lookup loop run zero times.
    if (counts[c] != 0) t.cells[c] = static_cast<std::uint16_t>(first | (counts[c] << 8));
    first += counts[c];
  }
  // The post-increment moves the cell's write position on, so entries of one cell keep their list
  // order.
  for (const auto& s : kSuffixes) t.entries[next[cell_of(s.suffix)]++] = entry_of(s);
  return t;
}

constexpr SuffixTable kTable = build_table();

// ---- Layout checks: a table that breaks these is a programming error caught at build time. ----

constexpr bool suffixes_well_formed() {
  for (const auto& s : kSuffixes) {
    // cell_of reads two characters and the key holds eight, which sets both limits.
    if (s.suffix.size() < 2 || s.suffix.size() > 8 || s.suffix[0] != '.') return false;
    for (std::size_t i = 1; i < s.suffix.size(); ++i) {
      const char c = s.suffix[i];
      if (!is_ascii_letter(c) && c != '+') return false;  // no second "." and nothing the mask can't express
    }
    if (!is_known_language(s.id)) return false;
  }
  return true;
}

// No suffix may end another one (case-insensitively): then at most one entry can match a key and
// the order of the entries inside a cell does not change results.
constexpr bool no_suffix_ends_another() {
  for (std::size_t a = 0; a < kSuffixes.size(); ++a) {
    for (std::size_t b = 0; b < kSuffixes.size(); ++b) {
      if (a == b) continue;
      const SuffixEntry ea = entry_of(kSuffixes[a]);
      const SuffixEntry eb = entry_of(kSuffixes[b]);
      // True when suffix b is the tail of suffix a. As the only "." stands at the front, that
      // means a duplicate: adding ".RS" beside ".rs" stops the build.
      if ((ea.value & eb.mask) == eb.value) return false;
    }
  }
  return true;
}

constexpr unsigned non_empty_cells() {
  unsigned n = 0;
  for (auto c : kTable.cells) n += (c >> 8) != 0 ? 1u : 0u;
  return n;
}

// This is the largest number of masked compares that one lookup can make.
constexpr unsigned fullest_cell() {
  unsigned m = 0;
  for (auto c : kTable.cells) m = (c >> 8) > m ? (c >> 8) : m;
  return m;
}

constexpr bool cells_within_table() {
  for (auto c : kTable.cells) {
    if ((c & 0xFFu) + (c >> 8) > kTable.entries.size()) return false;
  }
  return true;
}

constexpr bool every_entry_in_its_cell() {
  for (const auto& s : kSuffixes) {
    const std::uint16_t cell = kTable.cells[cell_of(s.suffix)];
    const SuffixEntry want = entry_of(s);
    bool found = false;
    for (unsigned i = cell & 0xFFu; i < (cell & 0xFFu) + (cell >> 8u); ++i) {
      found = found || (kTable.entries[i].value == want.value && kTable.entries[i].id == s.id);
    }
    if (!found) return false;
  }
  return true;
}

// The exact counts 68, 52 and 5 describe the present list, so a new suffix means updating the
// array size and whichever of them change.
static_assert(kSuffixes.size() == 68);
static_assert(kSuffixes.size() <= 255, "cell start indexes are one byte");
static_assert(suffixes_well_formed());
static_assert(no_suffix_ends_another());
static_assert(non_empty_cells() == 52);
static_assert(fullest_cell() == 5);
static_assert(cells_within_table());
static_assert(every_entry_in_its_cell());

}  // namespace

std::uint64_t suffix_key(std::string_view path) noexcept {
  const std::size_t n = path.size();
  if (n >= 8) {
    std::uint64_t raw;
    std::memcpy(&raw, path.data() + n - 8, 8);
    // On a little-endian machine the load puts the path's last byte highest; the swap makes it
    // lowest, as entry_of expects.
    return __builtin_bswap64(raw);
  }
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < n; ++i) key = (key << 8) | static_cast<unsigned char>(path[i]);
  return key;
}

LanguageId language_from_suffix(std::string_view path) noexcept {
  // Short paths are padded with zero bytes, which cannot equal the "." that every entry needs. So
  // "rs" and the empty path find no match.
  const std::uint64_t key = suffix_key(path);
  const unsigned row = static_cast<unsigned>(key >> 8) & 0x1Fu;
  const unsigned col = static_cast<unsigned>(key) & 0x1Fu;
  const std::uint16_t cell = kTable.cells[row * 32 + col];
  const unsigned first = cell & 0xFFu;
  const unsigned count = cell >> 8;
  for (unsigned i = first; i < first + count; ++i) {
    const SuffixEntry& e = kTable.entries[i];
    if ((key & e.mask) == e.value) return e.id;
  }
  return LanguageId::None;
}

std::string_view language_name(LanguageId id) noexcept {
  static constexpr std::array<std::string_view, kLanguageCount + 1> kNames{
      "None", "Rust", "Python", "Go", "JavaScript", "Lua", "CFamily", "JavaFamily", "Kotlin",
      "Scala", "Swift", "Ruby", "Elixir", "Zig", "Php", "Shell", "MlFamily", "Haskell"};
  const auto v = static_cast<std::uint8_t>(id);
  return v <= kLanguageCount ? kNames[v] : kNames[0];
}

}  // namespace quarn_search
