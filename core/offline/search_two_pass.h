// The search as it was made before one walk of the matches served both the
// ranking and the excerpts: a helper called once per matching row scores
// every match, and the kept rows are described by a second match that runs
// FTS5's own snippet(). Its answers are the search's answers (same rows,
// order, scores and excerpts), only slower; it is kept so that the tests and
// the library benchmark can hold the search against it. The program does not
// call it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/store/fulltext.h"
#include "core/store/store.h"

namespace mo::offline {

store::StoreResult<std::vector<store::SearchHit>> offline_search_two_pass_blocking(
    store::LibraryStore& store, std::string_view text, uint64_t limit);

}  // namespace mo::offline
