/*
 * Answers a search with a single FTS5 statement and maps each row to a hit. Typed text is first
 * turned into a match expression, while a hand-written expression skips that step; both end in the
 * same helper and so share the statement, the bounding of the limit and the row mapping. The
 * overloads that take the store run inside its read call.
 */
#include "reference/plain_search.h"

#include <string>

#include "core/offline/search.h"

namespace mo::offline {
namespace {

// bm25() gives better matches lower values, so ascending order puts the best first; paper id and
// section index settle ties. The left join keeps a match that has no paper row and gives it an
// empty title.
constexpr const char* kPlainStatement =
    "SELECT f.paper_id, COALESCE(p.title, ''), f.section_index, f.section_start, f.heading,\n"
    "       snippet(paper_fts, -1, char(1), char(2), char(8230), 24), bm25(paper_fts)\n"
    "FROM paper_fts f LEFT JOIN papers p ON p.id = f.paper_id\n"
    "WHERE paper_fts MATCH ?1 ORDER BY bm25(paper_fts), f.paper_id, f.section_index LIMIT ?2";

store::StoreResult<std::vector<store::SearchHit>> run_plain_statement(sql::Connection& c,
                                                                      std::string_view expr,
                                                                      uint64_t limit) {
  MO_TRY_ASSIGN(auto st, c.prepare(kPlainStatement));
  MO_TRY(st.bind(1, expr));
  MO_TRY(st.bind(2, static_cast<int64_t>(bound_search_limit(limit))));
  std::vector<store::SearchHit> out;
  for (;;) {
    MO_TRY_ASSIGN(auto hit, store::map_search_hit_row(st));
    if (!hit) break;
    out.push_back(std::move(*hit));
  }
  return out;
}

}  // namespace

store::StoreResult<std::vector<store::SearchHit>> plain_statement_search(sql::Connection& c,
                                                                         std::string_view text,
                                                                         uint64_t limit) {
  const std::string expr = fts_match_expression(text);
  // Text with nothing searchable returns here, before any statement is prepared.
  if (expr.empty()) return std::vector<store::SearchHit>{};
  return run_plain_statement(c, expr, limit);
}

store::StoreResult<std::vector<store::SearchHit>> plain_statement_match(store::LibraryStore& store,
                                                                        std::string_view expression,
                                                                        uint64_t limit) {
  return store.read(
      [&](sql::Connection& c) { return run_plain_statement(c, expression, limit); });
}

store::StoreResult<std::vector<store::SearchHit>> plain_statement_search(store::LibraryStore& store,
                                                                         std::string_view text,
                                                                         uint64_t limit) {
  return store.read([&](sql::Connection& c) { return plain_statement_search(c, text, limit); });
}

}  // namespace mo::offline
