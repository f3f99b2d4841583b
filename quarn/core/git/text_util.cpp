/*
 * Compares byte strings without regard to ASCII case and sets up libgit2 for code about to call
 * it.
 */
#include "quarn/core/git/text_util.h"

#include <git2.h>

#include <cstdlib>
#include <mutex>

#include "common/utf8/utf8.h"

namespace quarn_search {


bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Folding stops at Z, so the bytes of accented letters must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void ensure_libgit2() {
  static std::once_flag once;
  std::call_once(once, [] { git_libgit2_init(); });
}

}  // namespace quarn_search
