#include "core/offline/search_two_pass.h"

#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/offline/search.h"
#include "core/store/fts_rank.h"
#include "core/store/sql_text.h"

namespace mo::offline {
namespace {

// The rows kept after ranking, described: title, heading, start and the
// excerpt (FTS5 picks the column (-1), at most 24 tokens; the markers are
// written with char() so the statement text holds no control characters).
// Columns 0..6 are the search row the hit mapping reads (the rank is filled
// in afterwards), column 7 the rowid. The excerpt needs the match, so the
// statement runs it again, in one of two ways:
//  - one pass over the matches in the kept rows' rowid range, the kept
//    rowids bound (the unary + keeps SQLite from handing them to FTS5 one by
//    one): FTS5 gathers a prefix's term lists once;
//  - one look-up per kept row, when the last word is as short as the
//    indexed prefixes: its list is read straight from the prefix index, and
//    a look-up reads only the rows it needs.
const std::string& describe_head() {
  static const std::string text = store::sql_lines({
      {0, "SELECT f.paper_id, COALESCE(p.title, ''), f.section_index, f.section_start, f.heading,"},
      {7, "snippet(paper_fts, -1, char(1), char(2), char(8230), 24), 0.0, f.rowid"},
      {0, "FROM paper_fts f LEFT JOIN papers p ON p.id = f.paper_id"},
  });
  return text;
}

std::string describe_range_sql(size_t kept) {
  std::string sql = describe_head() +
                    "\nWHERE paper_fts MATCH ?1 AND f.rowid BETWEEN ?2 AND ?3 AND +f.rowid IN (";
  for (size_t i = 0; i < kept; ++i) sql += fmt::format("{}?{}", i ? ", " : "", i + 4);
  sql += ")";
  return sql;
}

std::string describe_one_sql() {
  return describe_head() + "\nWHERE paper_fts MATCH ?1 AND f.rowid = ?2";
}

// The prefix lengths paper_fts indexes, in characters.
constexpr size_t kIndexedPrefixMin = 2;
constexpr size_t kIndexedPrefixMax = 3;

size_t char_count(std::string_view word) {
  size_t n = 0;
  for (unsigned char c : word)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The hits of the kept rows, in the kept order.
store::StoreResult<std::vector<store::SearchHit>> describe_matches(
    sql::Connection& c, const std::string& expr, const std::vector<store::RankedMatch>& kept,
    bool one_by_one) {
  std::vector<std::optional<store::SearchHit>> slots(kept.size());
  if (kept.empty()) return std::vector<store::SearchHit>{};
  auto take = [&](sql::Statement& st) -> store::StoreResult<bool> {
    MO_TRY_ASSIGN(std::optional<store::SearchHit> hit, store::map_search_hit_row(st));
    if (!hit) return false;
    const int64_t rowid = sqlite3_column_int64(st.raw(), 7);
    for (size_t i = 0; i < kept.size(); ++i) {
      if (kept[i].rowid != rowid) continue;
      hit->rank = kept[i].rank;
      slots[i] = std::move(*hit);
      break;
    }
    return true;
  };
  if (one_by_one) {
    MO_TRY_ASSIGN(auto st, c.prepare(describe_one_sql()));
    for (const store::RankedMatch& m : kept) {
      MO_TRY(st.reset());
      MO_TRY(st.bind_all(expr, m.rowid));
      MO_TRY(take(st));
    }
  } else {
    int64_t lowest = kept[0].rowid;
    int64_t highest = kept[0].rowid;
    for (const store::RankedMatch& m : kept) {
      lowest = std::min(lowest, m.rowid);
      highest = std::max(highest, m.rowid);
    }
    MO_TRY_ASSIGN(auto st, c.prepare(describe_range_sql(kept.size())));
    MO_TRY(st.bind_all(expr, lowest, highest));
    for (size_t i = 0; i < kept.size(); ++i)
      MO_TRY(st.bind(static_cast<int>(i + 4), kept[i].rowid));
    for (;;) {
      MO_TRY_ASSIGN(bool more, take(st));
      if (!more) break;
    }
  }
  std::vector<store::SearchHit> hits;
  hits.reserve(slots.size());
  for (auto& s : slots)
    if (s) hits.push_back(std::move(*s));
  return hits;
}

}  // namespace

store::StoreResult<std::vector<store::SearchHit>> offline_search_two_pass_blocking(
    store::LibraryStore& store, std::string_view text, uint64_t limit) {
  const std::vector<std::string> words = search_words(text);
  if (words.empty()) return std::vector<store::SearchHit>{};
  const std::string expr = fts_match_expression(text);
  const size_t last = char_count(words.back());
  const bool one_by_one = last >= kIndexedPrefixMin && last <= kIndexedPrefixMax;
  const auto rows = static_cast<size_t>(bound_search_limit(limit));
  // Ranking every match and describing the best few read one snapshot.
  return store.read([&](sql::Connection& c) -> store::StoreResult<std::vector<store::SearchHit>> {
    MO_TRY_ASSIGN(auto tx, sql::Transaction::begin(c));
    store::FtsDocLengths& lengths = store.fts_lengths();
    MO_TRY(lengths.load_once(c));
    // Every match of a common word is scored: the array is kept per thread.
    thread_local std::vector<store::RankedMatch> matches;
    MO_TRY(store::rank_fts_matches(c, expr, &lengths, matches));
    store::keep_best_ranks(matches, rows);
    std::vector<store::RankedMatch> kept = matches;
    if (matches.capacity() > (size_t{1} << 18)) std::vector<store::RankedMatch>().swap(matches);
    MO_TRY(store::order_ranked_matches(c, kept, rows));
    MO_TRY_ASSIGN(auto hits, describe_matches(c, expr, kept, one_by_one));
    MO_TRY(tx.commit());
    return hits;
  });
}

}  // namespace mo::offline
