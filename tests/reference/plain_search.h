// The search as one plain statement: every match scored by bm25(), sorted,
// cut and described by SQLite itself. The program's search must answer as
// this does (same rows, order, scores and excerpts); the tests and the
// search benchmark hold it against this. The program does not link it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/store/fulltext.h"
#include "core/store/store.h"

namespace mo::offline {

// What the one statement answers for what was typed (no hits when nothing
// searchable was typed), `limit` bound as the search bounds it.
store::StoreResult<std::vector<store::SearchHit>> plain_statement_search(store::LibraryStore& store,
                                                                         std::string_view text,
                                                                         uint64_t limit);
// The same on a connection of the caller's own (the benchmark's fresh
// process opens the file itself, with nothing of the program's store).
store::StoreResult<std::vector<store::SearchHit>> plain_statement_search(sql::Connection& c,
                                                                         std::string_view text,
                                                                         uint64_t limit);

// The one statement for a MATCH expression written out by hand (bound, as
// typed), `limit` bound as the search bounds it.
store::StoreResult<std::vector<store::SearchHit>> plain_statement_match(store::LibraryStore& store,
                                                                        std::string_view expression,
                                                                        uint64_t limit);

}  // namespace mo::offline
