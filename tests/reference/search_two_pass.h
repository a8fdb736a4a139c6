// The search as it was made before one walk of the matches served both the
// ranking and the excerpts: a helper (mo_rank_collect, registered on the
// connection by the first call) called once per matching row scores every
// match, and the kept rows are described by a second match that runs
// FTS5's own snippet(). Its answers are the search's answers (same rows,
// order, scores and excerpts), only slower; it is kept so that the tests and
// the library benchmark can hold the search against it. The program does not
// link it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/store/fts_rank.h"
#include "core/store/fulltext.h"
#include "core/store/store.h"

namespace mo::offline {

// Every row matching `expression`, in rowid order, each with the score
// bm25(paper_fts) gives it in the same query, into `out` (emptied first).
// `lengths` may be null. One call of a helper per row.
store::StoreResult<Unit> rank_fts_matches(sql::Connection& c, std::string_view expression,
                                          store::FtsDocLengths* lengths,
                                          std::vector<store::RankedMatch>& out);

store::StoreResult<std::vector<store::SearchHit>> offline_search_two_pass_blocking(
    store::LibraryStore& store, std::string_view text, uint64_t limit);

}  // namespace mo::offline
