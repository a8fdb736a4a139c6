#include "core/offline/search.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <limits>

#include "core/base/test_hook.h"
#include "core/base/text.h"
#include "core/store/fts_page.h"
#include "core/store/sql_text.h"

namespace mo::offline {
namespace {

// Letters of any script and numbers of any kind, as a word of the search.
bool is_word_char(UChar32 c) { return text::is_letter_or_number(c); }

// A word with each letter that carries combining marks written with them in
// its composed form (NFC: "o" + U+0308 becomes "ö", marks in any order one
// canonical order), so that both spellings of a word are one query. A letter
// without marks stays as typed, whatever NFC would make of it (a
// compatibility ideograph, a precomposed letter NFC takes apart): the
// papers' own text holds it so.
std::string composed_marks(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  const auto* s = reinterpret_cast<const uint8_t*>(word.data());
  const auto len = static_cast<int32_t>(word.size());
  int32_t i = 0;
  while (i < len) {
    const int32_t base = i;
    UChar32 c;
    U8_NEXT(s, i, len, c);
    int32_t end = i;
    for (int32_t next = end; next < len;) {
      U8_NEXT(s, next, len, c);
      if (!text::is_combining_mark(c)) break;
      end = next;
    }
    const std::string_view cluster = word.substr(base, end - base);
    if (end > i) out += text::to_nfc(cluster);
    else out += cluster;
    i = end;
  }
  return out;
}

// A kept row described by rowid: the hit's columns as the search's mapping
// reads them, its excerpt made from the matches the walk saw (at most 24
// tokens of the column FTS5's snippet() would pick; the markers are written
// with char() so the statement text holds no control characters) and the
// rank, filled in afterwards. No second match: the row is looked up.
const std::string& describe_sql() {
  static const std::string text = store::sql_lines({
      {0, "SELECT f.paper_id, COALESCE(p.title, ''), f.section_index, f.section_start, f.heading,"},
      {7, "mo_excerpt(paper_fts, ?2, char(1), char(2), char(8230), 24), 0.0"},
      {0, "FROM paper_fts f LEFT JOIN papers p ON p.id = f.paper_id"},
      {0, "WHERE f.rowid = ?1"},
  });
  return text;
}

// The hits of the kept rows, in the kept order.
store::StoreResult<std::vector<store::SearchHit>> describe_page(
    sql::Connection& c, const store::FtsMatchPage& page,
    const std::vector<store::RankedMatch>& kept) {
  std::vector<store::SearchHit> hits;
  if (kept.empty()) return hits;
  hits.reserve(kept.size());
  MO_TRY_ASSIGN(auto st, c.prepare(describe_sql()));
  for (const store::RankedMatch& m : kept) {
    MO_TRY(st.reset());
    MO_TRY(st.bind(1, m.rowid));
    MO_TRY(page.bind_matches(st, 2, m.rowid));
    MO_TRY_ASSIGN(std::optional<store::SearchHit> hit, store::map_search_hit_row(st));
    if (!hit) continue;
    hit->rank = m.rank;
    hits.push_back(std::move(*hit));
  }
  return hits;
}

store::StoreError interrupted() { return store::StoreError::sqlite("interrupted"); }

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
  bool marked = false;  // the word holds a combining mark
  auto end_word = [&](int32_t end) {
    const std::string_view word = text.substr(start, end - start);
    words.push_back(marked ? composed_marks(word) : std::string(word));
    start = -1;
    marked = false;
  };
  while (i < len) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, len, c);
    // A combining mark belongs to the word it follows ("o" + U+0308 is one
    // letter of "Schrödinger" as copied from many PDFs); one that follows
    // no word only separates, as before.
    const bool mark = text::is_combining_mark(c);
    const bool word = is_word_char(c) || (mark && start >= 0);
    if (word && start < 0) start = at;
    if (word && mark) marked = true;
    if (!word && start >= 0) end_word(at);
  }
  if (start >= 0) end_word(len);
  return words;
}

std::string fts_match_expression(std::string_view text) {
  // A word holds no quote, so nothing needs escaping.
  return store::fts_phrases(search_words(text)).expression;
}

store::StoreResult<std::vector<store::SearchHit>> offline_search_blocking(
    store::LibraryStore& store, std::string_view text, uint64_t limit,
    const store::SearchStop* stop) {
  const store::FtsPhrases query = store::fts_phrases(search_words(text));
  if (query.expression.empty()) return std::vector<store::SearchHit>{};
  // One that waited for a thread while a newer one began never starts.
  if (stop && stop->requested()) return fail(interrupted());
  const auto rows = static_cast<size_t>(bound_search_limit(limit));
  // The walk and the description of the rows it kept read one snapshot.
  return store.read([&](sql::Connection& c) -> store::StoreResult<std::vector<store::SearchHit>> {
    // A newer search asked for ends this one's statements.
    sql::InterruptWhen watch(c, 1000, stop ? std::function<bool()>([stop] { return stop->requested(); })
                                           : std::function<bool()>());
    MO_TRY_ASSIGN(auto tx, sql::Transaction::begin(c));
    test_hook(kHookSearchReading);
    MO_TRY_ASSIGN(store::FtsMatchPage page,
                  store::FtsMatchPage::walk(c, query, &store.fts_lengths(), rows, stop,
                                            &store.fts_counts()));
    std::vector<store::RankedMatch> kept = page.rows();
    MO_TRY(store::order_ranked_matches(c, kept, rows));
    MO_TRY_ASSIGN(auto hits, describe_page(c, page, kept));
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
