#include "core/offline/search.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/base/text.h"
#include "core/store/fts_rank.h"
#include "core/store/sql_text.h"

namespace mo::offline {
namespace {

// Letters of any script and numbers of any kind, as a word of the search.
bool is_word_char(UChar32 c) { return text::is_letter_or_number(c); }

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

std::string describe_one_sql() { return describe_head() + "\nWHERE paper_fts MATCH ?1 AND f.rowid = ?2"; }

// The prefix lengths paper_fts indexes, in characters.
constexpr size_t kIndexedPrefixMin = 2;
constexpr size_t kIndexedPrefixMax = 3;

size_t char_count(std::string_view word) {
  size_t n = 0;
  for (unsigned char c : word)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// A column value ordered as SQLite orders it: NULL, then numbers, then text,
// then blobs (both bytewise).
struct SortKey {
  int type = SQLITE_NULL;
  int64_t integer = 0;
  double real = 0;
  std::string bytes;

  static SortKey of(const sql::Statement& st, int col) {
    SortKey k;
    k.type = sqlite3_column_type(st.raw(), col);
    if (k.type == SQLITE_INTEGER) k.integer = sqlite3_column_int64(st.raw(), col);
    if (k.type == SQLITE_FLOAT) k.real = sqlite3_column_double(st.raw(), col);
    if (k.type == SQLITE_TEXT || k.type == SQLITE_BLOB) {
      const void* p = sqlite3_column_blob(st.raw(), col);
      k.bytes.assign(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st.raw(), col)));
    }
    return k;
  }
  int order() const {
    switch (type) {
      case SQLITE_NULL: return 0;
      case SQLITE_INTEGER:
      case SQLITE_FLOAT: return 1;
      case SQLITE_TEXT: return 2;
      default: return 3;
    }
  }
  friend int compare(const SortKey& a, const SortKey& b) {
    if (a.order() != b.order()) return a.order() < b.order() ? -1 : 1;
    if (a.order() == 1) {
      if (a.type == SQLITE_INTEGER && b.type == SQLITE_INTEGER)
        return a.integer < b.integer ? -1 : a.integer > b.integer ? 1 : 0;
      double x = a.type == SQLITE_INTEGER ? static_cast<double>(a.integer) : a.real;
      double y = b.type == SQLITE_INTEGER ? static_cast<double>(b.integer) : b.real;
      return x < y ? -1 : x > y ? 1 : 0;
    }
    int c = a.bytes.compare(b.bytes);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
};

struct Candidate {
  store::RankedMatch match;
  SortKey paper;
  SortKey section;
};

// The paper id and section index of each candidate, from the row map (or
// the row itself, for a row the map does not know).
store::StoreResult<Unit> read_sort_keys(sql::Connection& c, std::vector<Candidate>& cands) {
  MO_TRY_ASSIGN(auto mapped,
                c.prepare("SELECT paper_id, section_index FROM paper_fts_rows WHERE id = ?1"));
  std::optional<sql::Statement> direct;
  for (Candidate& cand : cands) {
    MO_TRY(mapped.reset());
    MO_TRY(mapped.bind(1, cand.match.rowid));
    MO_TRY_ASSIGN(bool row, mapped.step());
    sql::Statement* from = &mapped;
    if (!row) {
      if (!direct) {
        MO_TRY_ASSIGN(direct, c.prepare("SELECT paper_id, section_index FROM paper_fts "
                                        "WHERE rowid = ?1"));
      }
      MO_TRY(direct->reset());
      MO_TRY(direct->bind(1, cand.match.rowid));
      MO_TRY_ASSIGN(row, direct->step());
      if (!row) continue;
      from = &*direct;
    }
    cand.paper = SortKey::of(*from, 0);
    cand.section = SortKey::of(*from, 1);
  }
  return Unit{};
}

// The `limit` best matches in the search's order: score, then paper id, then
// section index (then rowid, which only rows a writer did not make can tie
// on). Only the rows that can make the cut are looked at further: those
// scoring better than the limit-th score, and every row tying with it.
store::StoreResult<std::vector<store::RankedMatch>> best_matches(
    sql::Connection& c, std::vector<store::RankedMatch>& matches, size_t limit) {
  auto by_rank = [](const store::RankedMatch& a, const store::RankedMatch& b) {
    return a.rank < b.rank;
  };
  if (matches.size() > limit) {
    std::nth_element(matches.begin(), matches.begin() + static_cast<ptrdiff_t>(limit - 1),
                     matches.end(), by_rank);
    const double cut = matches[limit - 1].rank;
    auto kept = std::partition(matches.begin() + static_cast<ptrdiff_t>(limit), matches.end(),
                               [&](const store::RankedMatch& m) { return !(cut < m.rank); });
    matches.erase(kept, matches.end());
  }
  std::vector<Candidate> cands;
  cands.reserve(matches.size());
  for (const store::RankedMatch& m : matches) cands.push_back({m, {}, {}});
  MO_TRY(read_sort_keys(c, cands));
  std::sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
    if (a.match.rank != b.match.rank) return a.match.rank < b.match.rank;
    if (int p = compare(a.paper, b.paper)) return p < 0;
    if (int s = compare(a.section, b.section)) return s < 0;
    return a.match.rowid < b.match.rowid;
  });
  if (cands.size() > limit) cands.resize(limit);
  std::vector<store::RankedMatch> out;
  out.reserve(cands.size());
  for (const Candidate& cand : cands) out.push_back(cand.match);
  return out;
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

uint64_t bound_search_limit(std::optional<uint64_t> requested) {
  if (!requested) return kDefaultSearchLimit;
  return std::clamp<uint64_t>(*requested, 1, kMaxSearchLimit);
}

std::vector<std::string> search_words(std::string_view text) {
  std::vector<std::string> words;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto len =
      static_cast<int32_t>(std::min<size_t>(text.size(), std::numeric_limits<int32_t>::max()));
  int32_t i = 0;
  int32_t start = -1;
  while (i < len) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, len, c);
    bool word = is_word_char(c);
    if (word && start < 0) start = at;
    if (!word && start >= 0) {
      words.emplace_back(text.substr(start, at - start));
      start = -1;
    }
  }
  if (start >= 0) words.emplace_back(text.substr(start, len - start));
  return words;
}

std::string fts_match_expression(std::string_view text) {
  std::string expr;
  for (const std::string& w : search_words(text)) {
    if (!expr.empty()) expr.push_back(' ');
    expr.push_back('"');
    expr += w;  // a word holds no quote, so nothing needs escaping
    expr.push_back('"');
  }
  if (!expr.empty()) expr.push_back('*');
  return expr;
}

store::StoreResult<std::vector<store::SearchHit>> offline_search_blocking(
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
    MO_TRY_ASSIGN(auto kept, best_matches(c, matches, rows));
    if (matches.capacity() > (size_t{1} << 18)) std::vector<store::RankedMatch>().swap(matches);
    MO_TRY_ASSIGN(auto hits, describe_matches(c, expr, kept, one_by_one));
    MO_TRY(tx.commit());
    return hits;
  });
}

json::OrderedJson search_hit_to_json(const store::SearchHit& hit) {
  json::OrderedJson j = json::OrderedJson::object();
  j["paper_id"] = hit.paper_id;
  j["title"] = hit.title;
  j["section"] = json::nullable(hit.section);
  j["section_index"] = json::nullable(hit.section_index);
  j["section_start"] = json::nullable(hit.section_start);
  j["snippet"] = hit.snippet;
  j["rank"] = hit.rank;
  return j;
}

json::OrderedJson serialize_search_hits(std::span<const store::SearchHit> hits) {
  json::OrderedJson arr = json::OrderedJson::array();
  for (const store::SearchHit& h : hits) arr.push_back(search_hit_to_json(h));
  return arr;
}

}  // namespace mo::offline
