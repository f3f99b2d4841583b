// Ordering of grep results before they are paged into text: files that define what was searched come
// first.
//
// `match_is_definition` asks the definition detector only for lines of at most 256 bytes, only for match
// ranges that cover a whole word (letters, digits and "_" are word bytes), only for files that are neither
// binary nor deleted, and stops at the first range that is the defined name.
// `order_definition_files_first` marks each file with a flagged match that passes that test, then moves the
// marked files (and their matches) to the front by stable partitions and rewrites every match's file index;
// without a marked file nothing changes.
// Thread-safety: pure functions over a result the caller owns.
#pragma once

#include "quarn/core/grep/types.h"

namespace quarn_mcp::tools::output {

inline constexpr std::size_t kMaxDefinitionLineBytes = 256;

bool match_is_definition(const quarn_search::GrepMatch& match, const quarn_search::FileItem& file);

void order_definition_files_first(quarn_search::GrepResult& result);

}  // namespace quarn_mcp::tools::output
