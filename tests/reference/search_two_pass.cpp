#include "reference/search_two_pass.h"

#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/offline/search.h"
#include "core/store/fts_rank.h"
#include "core/store/sql_text.h"

namespace mo::offline {
namespace {

using store::FtsDocLengths;
using store::RankedMatch;
using store::StoreError;
using store::StoreResult;
using store::bm25_idf;
using store::bm25_part;
using store::fts_row_size;

constexpr const char* kSinkType = "mo_rank_sink";

// What one ranking pass collects, handed to mo_rank_collect as a bound
// pointer so that nothing outside this file can pass one.
struct Collected {
  int64_t rowid;
  uint32_t size;   // tokens in the row, all columns
  uint32_t first;  // instances of the first phrase
};

// The pass's rows; kept per thread between searches so that a search over
// many rows does not grow fresh arrays each time.
struct RankBuffers {
  std::vector<Collected> rows;
  std::vector<uint32_t> more;  // rows × (phrases - 1) instance counts of the others

  void clear() {
    rows.clear();
    more.clear();
  }
  // Arrays that grew past this many rows are let go after the search.
  static constexpr size_t kKeptRows = size_t{1} << 18;
  void trim() {
    if (rows.capacity() > kKeptRows) std::vector<Collected>().swap(rows);
    if (more.capacity() > kKeptRows) std::vector<uint32_t>().swap(more);
  }
};

struct RankSink {
  FtsDocLengths* lengths = nullptr;
  bool started = false;
  bool checked = false;  // the cache was compared with FTS5 once
  int phrases = 0;
  int64_t row_count = 0;    // rows in the table
  int64_t token_count = 0;  // tokens in the table, all columns
  std::vector<int64_t> phrase_rows;  // rows holding each phrase (several phrases only)
  RankBuffers* buffers = nullptr;
};

int count_rows(const Fts5ExtensionApi*, Fts5Context*, void* n) {
  ++*static_cast<int64_t*>(n);
  return SQLITE_OK;
}

int start_sink(const Fts5ExtensionApi* api, Fts5Context* fts, RankSink& sink) {
  sink.phrases = api->xPhraseCount(fts);
  sqlite3_int64 rows = 0;
  sqlite3_int64 tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  sink.row_count = rows;
  sink.token_count = tokens;
  // With one phrase every matching row holds it, so the pass itself counts
  // them; with several, each is counted on its own as bm25() does.
  if (sink.phrases > 1) {
    sink.phrase_rows.assign(static_cast<size_t>(sink.phrases), 0);
    for (int i = 0; rc == SQLITE_OK && i < sink.phrases; ++i)
      rc = api->xQueryPhrase(fts, i, &sink.phrase_rows[static_cast<size_t>(i)], count_rows);
  }
  sink.started = true;
  return rc;
}

void rank_collect(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                  sqlite3_value** argv) {
  auto* sink = argc == 1 ? static_cast<RankSink*>(sqlite3_value_pointer(argv[0], kSinkType))
                         : nullptr;
  if (!sink) {
    sqlite3_result_error(ctx, "mo_rank_collect: no sink", -1);
    return;
  }
  int rc = SQLITE_OK;
  if (!sink->started) rc = start_sink(api, fts, *sink);
  uint32_t first = 0;
  for (int i = 0; rc == SQLITE_OK && i < sink->phrases; ++i) {
    Fts5PhraseIter it;
    int col = 0;
    int off = 0;
    uint32_t n = 0;
    rc = api->xPhraseFirst(fts, i, &it, &col, &off);
    for (; rc == SQLITE_OK && col >= 0; api->xPhraseNext(fts, &it, &col, &off)) ++n;
    if (i == 0)
      first = n;
    else
      sink->buffers->more.push_back(n);
  }
  int64_t rowid = api->xRowid(fts);
  uint32_t size = 0;
  if (rc == SQLITE_OK) rc = fts_row_size(api, fts, sink->lengths, sink->checked, rowid, size);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  sink->buffers->rows.push_back({rowid, size, first});
  sqlite3_result_null(ctx);
}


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

store::StoreResult<Unit> rank_fts_matches(sql::Connection& c, std::string_view expression,
                                   FtsDocLengths* lengths, std::vector<RankedMatch>& out) {
  thread_local RankBuffers buffers;
  buffers.clear();
  out.clear();
  fts5_api* api = store::fts5_api_for(c);
  if (!api || api->iVersion < 2) return fail(StoreError::sqlite("FTS5 is not available"));
  if (int rc = api->xCreateFunction(api, "mo_rank_collect", nullptr, rank_collect, nullptr);
      rc != SQLITE_OK)
    return fail(StoreError(sql::error_from(c.raw(), rc)));
  RankSink sink;
  sink.lengths = lengths;
  sink.buffers = &buffers;
  {
    MO_TRY_ASSIGN(auto st, c.prepare("SELECT mo_rank_collect(paper_fts, ?2) FROM paper_fts "
                                     "WHERE paper_fts MATCH ?1"));
    MO_TRY(st.bind(1, expression));
    int rc = sqlite3_bind_pointer(st.raw(), 2, &sink, kSinkType, nullptr);
    if (rc != SQLITE_OK) return fail(StoreError(sql::error_from(c.raw(), rc)));
    MO_TRY(st.run());
  }
  const size_t rows = buffers.rows.size();
  if (rows == 0) return Unit{};
  const auto phrases = static_cast<size_t>(sink.phrases);
  if (phrases == 1) sink.phrase_rows.assign(1, static_cast<int64_t>(rows));

  const double avgdl = (double)sink.token_count / (double)sink.row_count;
  std::vector<double> idf(phrases);
  for (size_t i = 0; i < phrases; ++i) idf[i] = bm25_idf(sink.row_count, sink.phrase_rows[i]);
  out.reserve(rows);
  const size_t others = phrases > 0 ? phrases - 1 : 0;
  for (size_t r = 0; r < rows; ++r) {
    const Collected& row = buffers.rows[r];
    const double D = (double)row.size;
    double score = 0.0;
    for (size_t i = 0; i < phrases; ++i) {
      const double freq = (double)(i == 0 ? row.first : buffers.more[r * others + i - 1]);
      score += idf[i] * bm25_part(freq, D, avgdl);
    }
    out.push_back({row.rowid, -1.0 * score});
  }
  buffers.trim();
  return Unit{};
}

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
    // Every match of a common word is scored: the array is kept per thread.
    thread_local std::vector<store::RankedMatch> matches;
    MO_TRY(rank_fts_matches(c, expr, &lengths, matches));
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
