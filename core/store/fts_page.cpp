#include "core/store/fts_page.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>

#include "core/base/log.h"

namespace mo::store {

namespace {

constexpr const char* kPageType = "mo_rank_page";
constexpr const char* kMatchesType = "mo_excerpt_matches";

// A docsize blob column by column, as FTS5 reads it (32 bits each); empty
// when it does not decode.
void decode_column_sizes(const unsigned char* p, int n, std::vector<int>& out) {
  out.clear();
  const unsigned char* end = p + n;
  while (p < end) {
    uint64_t v = 0;
    p = read_fts_varint(p, end, v);
    if (!p) {
      out.clear();
      return;
    }
    out.push_back(static_cast<int>(static_cast<uint32_t>(v)));
  }
}

}  // namespace

// What a walk keeps of its rows (named, as FtsMatchPage holds them).
namespace page_parts {

// Where a phrase matched: the column in the high half, the token offset in
// the low one, so that places order as FTS5 orders a row's matches.
using Place = uint64_t;

Place place_of(int col, int off) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(col)) << 32) | static_cast<uint32_t>(off);
}

// One match as FTS5's xInst gives it.
struct Instance {
  int phrase;
  int col;
  int off;
};

// The matches of one row, handed to mo_excerpt as a bound pointer, with the
// row's size in tokens per column (FTS5 does not read them for a row looked
// up by rowid: its xColumnSize answers 0 there).
struct RowMatches {
  std::span<const Instance> instances;  // by place, then phrase
  std::span<const int> phrase_size;     // tokens in each phrase
  std::span<const int> column_size;     // empty: the sizes could not be read
};

// ---- position lists
//
// A phrase's places in a row, kept the way FTS5 keeps them (its position
// list, which its phrase iterator walks): from column 0 and offset 0, one
// varint per place, the token offset's increase plus 2, where a 1 starts
// another column, whose number follows, and the offset starts again from 0.

// A varint of a position list, as FTS5 reads these (its low 32 bits).
inline const unsigned char* get_varint32(const unsigned char* p, const unsigned char* end,
                                         uint32_t& v) {
  if (p < end && *p < 0x80) {
    v = *p;
    return p + 1;
  }
  uint64_t x = 0;
  p = read_fts_varint(p, end, x);
  v = static_cast<uint32_t>(x);
  return p ? p : end;
}

// Writes `v` as a varint at `out` (room for five bytes): the bytes written.
size_t write_varint(unsigned char* out, uint32_t v) {
  if (v < 0x80) {
    out[0] = static_cast<unsigned char>(v);
    return 1;
  }
  unsigned char buf[5];
  size_t n = 0;
  do {
    buf[n++] = static_cast<unsigned char>(v & 0x7f);
    v >>= 7;
  } while (v);
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<unsigned char>(buf[n - 1 - i] | (i + 1 < n ? 0x80 : 0));
  return n;
}

void put_varint(std::vector<unsigned char>& out, uint32_t v) {
  unsigned char buf[5];
  out.insert(out.end(), buf, buf + write_varint(buf, v));
}

// The places after the first in [a, b): a varint each, where a varint of
// value 1 (the byte 1) and the column number after it come on top.
uint32_t count_rest(const unsigned char* a, const unsigned char* b) {
  // Without a byte 1 (no column change): as many places as bytes that end
  // a varint (below 0x80), counted eight at a time.
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  const auto bytes = static_cast<size_t>(b - a);
  uint64_t ends = 0;
  bool column_change = false;
  size_t i = 0;
  for (; i + 8 <= bytes; i += 8) {
    uint64_t word = 0;
    std::memcpy(&word, a + i, 8);
    const uint64_t ones = word ^ kOnes;  // a byte 1 becomes 0
    if ((ones - kOnes) & ~ones & kHigh) {
      column_change = true;
      break;
    }
    // One bit per ending byte, summed into the top byte.
    ends += (((~word & kHigh) >> 7) * kOnes) >> 56;
  }
  for (; !column_change && i < bytes; ++i) {
    column_change = a[i] == 1;
    ends += a[i] < 0x80;
  }
  if (!column_change) return static_cast<uint32_t>(ends);
  uint32_t n = 0;
  while (a < b) {
    unsigned char c = *a++;
    if (c == 1) {
      while (a < b && (*a++ & 0x80)) {
      }
      continue;
    }
    while ((c & 0x80) && a < b) c = *a++;
    ++n;
  }
  return n;
}

// The places of a list from the place (col, off) on, decoded as FTS5's
// xPhraseNext decodes them.
void decode_rest(const unsigned char* a, const unsigned char* b, int col, int off,
                 std::vector<Place>& out) {
  uint32_t v = 0;
  while (a < b) {
    a = get_varint32(a, b, v);
    if (v == 1) {
      a = get_varint32(a, b, v);
      col = static_cast<int>(v);
      off = 0;
      a = get_varint32(a, b, v);
    }
    off += static_cast<int>(v) - 2;
    out.push_back(place_of(col, off));
  }
}

// One phrase's places in one row: how many, and where their list lies in
// the walk's bytes.
struct PlaceList {
  uint32_t count = 0;
  uint32_t at = 0;
  uint32_t bytes = 0;
};

// The candidates of one walk, in rowid order: per row its size, and per
// row and phrase its places.
struct Candidates {
  std::vector<int64_t> rowid;
  std::vector<uint32_t> size;
  std::vector<double> part;      // bm25 part, while a single phrase is walked
  std::vector<PlaceList> lists;  // rows × phrases
  std::vector<unsigned char> bytes;

  size_t rows() const { return rowid.size(); }
  void clear() {
    rowid.clear();
    size.clear();
    part.clear();
    lists.clear();
    bytes.clear();
  }
  // Keeps the rows `keep` says yes to, in order; with `spare`, their bytes
  // are packed too (else they stay where they are).
  template <class Keep>
  void keep_if(size_t phrases, std::vector<unsigned char>* spare, Keep keep) {
    if (spare) spare->clear();
    size_t to = 0;
    for (size_t r = 0; r < rows(); ++r) {
      if (!keep(r)) continue;
      rowid[to] = rowid[r];
      size[to] = size[r];
      if (!part.empty()) part[to] = part[r];
      for (size_t i = 0; i < phrases; ++i) {
        PlaceList l = lists[r * phrases + i];
        if (spare) {
          const auto from = bytes.begin() + l.at;
          l.at = static_cast<uint32_t>(spare->size());
          spare->insert(spare->end(), from, from + l.bytes);
        }
        lists[to * phrases + i] = l;
      }
      ++to;
    }
    rowid.resize(to);
    size.resize(to);
    if (!part.empty()) part.resize(to);
    lists.resize(to * phrases);
    if (spare) bytes.swap(*spare);
  }
  // The places of row `r`, in FTS5's instance order: by place, the earlier
  // phrase first where two phrases match at one place.
  void instances(size_t r, size_t phrases, std::vector<Place>& scratch,
                 std::vector<Instance>& out) const {
    out.clear();
    for (size_t i = 0; i < phrases; ++i) {
      const PlaceList& l = lists[r * phrases + i];
      if (l.count == 0) continue;
      scratch.clear();
      decode_rest(bytes.data() + l.at, bytes.data() + l.at + l.bytes, 0, 0, scratch);
      for (Place p : scratch)
        out.push_back(
            {static_cast<int>(i), static_cast<int>(p >> 32), static_cast<int>(p & 0xffffffffu)});
    }
    std::stable_sort(out.begin(), out.end(), [](const Instance& a, const Instance& b) {
      return place_of(a.col, a.off) < place_of(b.col, b.off);
    });
  }
};

// A phrase's places in the current row: the first decoded, the rest where
// `rest` and `end` point, or, read through xPhraseNext, written in the
// list's own form into the walk's buffer at [rest_at, end_at).
struct RowList {
  uint32_t count = 0;
  bool counted = true;  // else `count` is still to be worked out (places())
  bool encoded = false;
  Place first = 0;
  const unsigned char* rest = nullptr;
  const unsigned char* end = nullptr;
  size_t rest_at = 0;
  size_t end_at = 0;
};

}  // namespace page_parts

namespace {

using namespace page_parts;

// Reading position lists from the phrase iterator's bytes (see PageWalk)
// stops for the rest of the run once it disagreed with FTS5's own reading.
std::atomic<bool> g_lists_by_api{false};

// The state of one walk, bound to mo_rank_page as a pointer.
//
// With one phrase of tokens, the helper walks the phrase's rows itself, in
// one call on the first matching row. With several, FTS5's own match finds
// the rows that hold every phrase (skipping through the lists of the common
// ones) and the helper is called on each of them; it first counts each
// phrase's rows once (as bm25() does; a phrase written twice is counted
// once), so that a row is scored as it comes. Either way the page runs
// along: a row scoring clearly below the `limit`-th best so far is dropped,
// so what is kept does not grow with the matches or with the words.
//
// Reading a row's places costs most: FTS5's xPhraseNext is a call per
// place. They are therefore read from the bytes the phrase iterator walks
// (the position list, whose form is FTS5's file format), and that reading
// is held against xPhraseNext's on the first 64 lists of a walk, every
// 256th after them, and every row that joins the running page: where they
// differ, the walk starts again reading through xPhraseNext only, and so do
// all later ones.
struct PageWalk {
  FtsDocLengths* lengths = nullptr;
  const SearchStop* stop = nullptr;
  size_t limit = 1;
  bool started = false;
  bool checked = false;  // the size cache was compared with FTS5 once
  bool by_api = false;   // places read through xPhraseNext
  bool lists_differ = false;
  bool each_row = false;  // several phrases: called on every row of the match
  size_t reads = 0;       // lists read
  uint32_t steps = 0;     // rows met, for looking at the stop now and then
  int phrases = 0;
  std::vector<std::string_view> keys;  // each phrase as the expression writes it
  FtsPhraseCounts* counts = nullptr;   // rows per phrase, counted before
  std::string_view state;              // the index state they are for
  std::vector<int> phrase_size;
  std::vector<int64_t> phrase_rows;  // rows holding each phrase
  std::vector<double> idf;           // several phrases: each one's idf
  sqlite3_int64 row_count = 0;
  sqlite3_int64 token_count = 0;
  double avgdl = 0;
  double avgdl_inverse = 0;
  int walking = -1;  // the one phrase with tokens, when there is one
  // A row scoring below `floor` cannot make the page.
  double floor = 0;
  size_t compact_at = 0;
  Candidates* cand = nullptr;
  std::vector<unsigned char>* spare = nullptr;
  std::vector<RowList>* row_lists = nullptr;  // several phrases: the current row's
  std::vector<Place> api_places;
  std::vector<Place> our_places;
  std::vector<double> parts;
};

// Every 256th row met, whether the search has been asked to stop.
bool stop_asked(PageWalk& w) {
  return (w.steps++ & 255) == 0 && w.stop && w.stop->requested();
}

// Holds the list read from the bytes against FTS5's own reading of the
// row: SQLITE_ABORT, and `lists_differ`, where they differ.
int check_list(const Fts5ExtensionApi* api, Fts5Context* fts, PageWalk& w, int phrase,
               const RowList& l) {
  Fts5PhraseIter it;
  int col = 0;
  int off = 0;
  w.api_places.clear();
  int rc = api->xPhraseFirst(fts, phrase, &it, &col, &off);
  for (; rc == SQLITE_OK && col >= 0; api->xPhraseNext(fts, &it, &col, &off))
    w.api_places.push_back(place_of(col, off));
  if (rc != SQLITE_OK) return rc;
  w.our_places.clear();
  if (l.count > 0) {
    w.our_places.push_back(l.first);
    decode_rest(l.rest, l.end, static_cast<int>(l.first >> 32),
                static_cast<int>(l.first & 0xffffffffu), w.our_places);
  }
  if (w.api_places == w.our_places && l.count == w.our_places.size()) return SQLITE_OK;
  w.lists_differ = true;
  return SQLITE_ABORT;
}

// How many places the list has, counted from its bytes the first time.
uint32_t places(RowList& l) {
  if (!l.counted) {
    l.count = 1 + count_rest(l.rest, l.end);
    l.counted = true;
  }
  return l.count;
}

// Phrase `phrase`'s places in the current row. With `lazy`, a list read
// from the bytes is counted only when it is held against FTS5's reading;
// the caller counts it with places().
int read_list(const Fts5ExtensionApi* api, Fts5Context* fts, PageWalk& w, int phrase, RowList& out,
              std::vector<unsigned char>& encoded, bool lazy = false) {
  Fts5PhraseIter it;
  int col = 0;
  int off = 0;
  out = RowList{};
  int rc = api->xPhraseFirst(fts, phrase, &it, &col, &off);
  if (rc != SQLITE_OK || col < 0) return rc;
  out.first = place_of(col, off);
  if (!w.by_api) {
    out.rest = it.a;
    out.end = it.b;
    out.counted = false;
    // Held against FTS5's own reading on the first lists and now and then.
    const size_t read = w.reads++;
    const bool check = read < 64 || read % 256 == 0;
    if (!lazy || check) places(out);
    if (check) return check_list(api, fts, w, phrase, out);
    return SQLITE_OK;
  }
  const size_t at = encoded.size();
  int prev_col = col;
  int prev_off = off;
  out.count = 1;
  for (api->xPhraseNext(fts, &it, &col, &off); col >= 0; api->xPhraseNext(fts, &it, &col, &off)) {
    if (col != prev_col) {
      put_varint(encoded, 1);
      put_varint(encoded, static_cast<uint32_t>(col));
      prev_off = 0;
    }
    put_varint(encoded, static_cast<uint32_t>(off - prev_off + 2));
    prev_col = col;
    prev_off = off;
    ++out.count;
  }
  // Offsets, as `encoded` may grow for the next phrase.
  out.rest_at = at;
  out.end_at = encoded.size();
  out.encoded = true;
  return SQLITE_OK;
}

// Keeps row list `l` of phrase `phrase` for candidate `r`: the first place
// written in the list's own form, the rest as they are.
void keep_list(PageWalk& w, size_t r, int phrase, const RowList& l,
               const std::vector<unsigned char>& encoded) {
  Candidates& c = *w.cand;
  PlaceList& kept = c.lists[r * static_cast<size_t>(w.phrases) + static_cast<size_t>(phrase)];
  kept.count = l.count;
  kept.at = static_cast<uint32_t>(c.bytes.size());
  kept.bytes = 0;
  if (l.count == 0) return;
  const auto col = static_cast<uint32_t>(l.first >> 32);
  unsigned char head[11];
  size_t n = 0;
  if (col != 0) {
    head[n++] = 1;
    n += write_varint(head + n, col);
  }
  n += write_varint(head + n, static_cast<uint32_t>(l.first & 0xffffffffu) + 2);
  c.bytes.insert(c.bytes.end(), head, head + n);
  if (l.encoded)
    c.bytes.insert(c.bytes.end(), encoded.begin() + static_cast<ptrdiff_t>(l.rest_at),
                   encoded.begin() + static_cast<ptrdiff_t>(l.end_at));
  else
    c.bytes.insert(c.bytes.end(), l.rest, l.end);
  kept.bytes = static_cast<uint32_t>(c.bytes.size() - kept.at);
}

size_t add_candidate(PageWalk& w, int64_t rowid, uint32_t size, double part) {
  Candidates& c = *w.cand;
  c.rowid.push_back(rowid);
  c.size.push_back(size);
  c.part.push_back(part);
  c.lists.resize(c.lists.size() + static_cast<size_t>(w.phrases));
  return c.rows() - 1;
}

// Drops the running page's rows that can no longer make it: those scoring
// clearly below the limit-th best. With one phrase, parts are scores before
// the one idf they all share (positive), so they order rows as their scores
// do; with several they are the scores. The margin keeps every row whose
// score could round to the limit-th's.
void compact_running(PageWalk& w) {
  Candidates& c = *w.cand;
  w.parts.assign(c.part.begin(), c.part.end());
  const auto nth = w.parts.begin() + static_cast<ptrdiff_t>(w.limit - 1);
  std::nth_element(w.parts.begin(), nth, w.parts.end(), std::greater<>());
  w.floor = std::max(w.floor, *nth * (1 - 1e-9));
  c.keep_if(static_cast<size_t>(w.phrases), w.spare,
            [&](size_t r) { return !(c.part[r] < w.floor); });
  w.compact_at = std::max(2 * w.limit + 64, 2 * c.rows());
}

// Whether a row of `size` tokens holding the walked phrase `freq` times
// scores clearly below the running page's floor. Seen without dividing,
// with a margin far wider than the rounding of either side: a row it lets
// through is held against the floor by its exact part.
bool below_page(const PageWalk& w, double freq, uint32_t size) {
  return freq * 2.2 <
         w.floor * (freq + 1.2 * (0.25 + 0.75 * (double)size * w.avgdl_inverse)) * (1 - 1e-12);
}

// One row of the one phrase with tokens, met by its own walk.
int walk_row(const Fts5ExtensionApi* api, Fts5Context* fts, void* user) {
  PageWalk& w = *static_cast<PageWalk*>(user);
  if (stop_asked(w)) return SQLITE_INTERRUPT;
  Candidates& c = *w.cand;
  const auto k = static_cast<size_t>(w.walking);
  ++w.phrase_rows[k];
  const int64_t rowid = api->xRowid(fts);
  RowList list;
  std::vector<unsigned char>& encoded = *w.spare;
  encoded.clear();
  int rc = read_list(api, fts, w, 0, list, encoded, true);
  if (rc != SQLITE_OK) return rc;
  uint32_t size = 0;
  rc = fts_row_size(api, fts, w.lengths, w.checked, rowid, size);
  if (rc != SQLITE_OK) return rc;
  // A place takes a byte at least, and a row's part grows with its places:
  // a row that could not make the page with one place per byte of its list
  // is passed over without counting them.
  if (!list.counted && below_page(w, 1.0 + (double)(list.end - list.rest), size)) return SQLITE_OK;
  const double freq = (double)places(list);
  if (below_page(w, freq, size)) return SQLITE_OK;
  const double part = bm25_part(freq, (double)size, w.avgdl);
  if (part < w.floor) return SQLITE_OK;
  // A row the page may show is always checked.
  if (!w.by_api) rc = check_list(api, fts, w, 0, list);
  if (rc != SQLITE_OK) return rc;
  // The phrase's list is kept in its own place (the others stay empty).
  keep_list(w, add_candidate(w, rowid, size, part), w.walking, list, encoded);
  if (c.rows() >= w.compact_at) compact_running(w);
  return SQLITE_OK;
}

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* user) {
  auto& [w, n] = *static_cast<std::pair<PageWalk*, int64_t>*>(user);
  if (stop_asked(*w)) return SQLITE_INTERRUPT;
  ++n;
  return SQLITE_OK;
}

// What a phrase's count of rows is kept under: a whole phrase by the
// tokens the table's tokenizer makes of it (so "The" and "the", or
// "network" and "networks", are counted once), a phrase that also matches
// as a prefix by its text as written. A phrase whose tokens do not come out
// as many as FTS5 made of it keeps its text too.
std::string count_key(const Fts5ExtensionApi* api, Fts5Context* fts, std::string_view written,
                      int size) {
  std::string key(written);
  if (written.size() < 2 || written.front() != '"' || written.back() != '"') return key;
  struct Tokens {
    std::string joined;
    int count = 0;
  } tokens;
  const std::string_view text = written.substr(1, written.size() - 2);
  const int rc = api->xTokenize(
      fts, text.data(), static_cast<int>(text.size()), &tokens,
      [](void* ctx, int tflags, const char* token, int bytes, int, int) {
        auto* t = static_cast<Tokens*>(ctx);
        if (tflags & FTS5_TOKEN_COLOCATED) return SQLITE_OK;
        t->joined.append(std::to_string(bytes)).push_back(':');
        t->joined.append(token, static_cast<size_t>(bytes));
        ++t->count;
        return SQLITE_OK;
      });
  if (rc != SQLITE_OK || tokens.count != size) return key;
  return "tokens " + tokens.joined;
}

// The first call: the table's sizes and the phrases; with one phrase of
// tokens its walk, with several the rows of each.
int start_walk(const Fts5ExtensionApi* api, Fts5Context* fts, PageWalk& w) {
  w.started = true;
  w.phrases = api->xPhraseCount(fts);
  int rc = api->xRowCount(fts, &w.row_count);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &w.token_count);
  if (rc != SQLITE_OK) return rc;
  w.avgdl = (double)w.token_count / (double)w.row_count;
  w.avgdl_inverse = 1 / w.avgdl;
  const auto phrases = static_cast<size_t>(w.phrases);
  w.phrase_size.assign(phrases, 0);
  w.phrase_rows.assign(phrases, 0);
  int with_tokens = 0;
  for (int i = 0; i < w.phrases; ++i) {
    w.phrase_size[static_cast<size_t>(i)] = api->xPhraseSize(fts, i);
    if (w.phrase_size[static_cast<size_t>(i)] == 0) continue;
    w.walking = i;
    ++with_tokens;
  }
  w.compact_at = 2 * w.limit + 64;
  // A phrase without tokens (a word the tokenizer keeps nothing of) takes
  // no part in the match and adds nothing to a score.
  if (with_tokens == 1) return api->xQueryPhrase(fts, w.walking, &w, walk_row);
  w.each_row = true;
  w.idf.assign(phrases, 0);
  const bool keyed = w.keys.size() == phrases;
  std::vector<std::string> count_keys(phrases);
  if (keyed)
    for (size_t i = 0; i < phrases; ++i)
      if (w.phrase_size[i] != 0) count_keys[i] = count_key(api, fts, w.keys[i], w.phrase_size[i]);
  for (size_t i = 0; i < phrases; ++i) {
    if (w.phrase_size[i] == 0) continue;
    // The same tokens are the same rows.
    size_t same = i;
    if (keyed)
      for (size_t j = 0; j < i && same == i; ++j)
        if (w.phrase_size[j] != 0 && count_keys[j] == count_keys[i]) same = j;
    std::optional<int64_t> known;
    if (same == i && keyed && w.counts) known = w.counts->get(w.state, count_keys[i]);
    if (same != i) {
      w.phrase_rows[i] = w.phrase_rows[same];
    } else if (known) {
      w.phrase_rows[i] = *known;
    } else {
      std::pair<PageWalk*, int64_t> counting{&w, 0};
      rc = api->xQueryPhrase(fts, static_cast<int>(i), &counting, count_row);
      if (rc != SQLITE_OK) return rc;
      w.phrase_rows[i] = counting.second;
      if (keyed && w.counts) w.counts->put(w.state, count_keys[i], counting.second);
    }
    w.idf[i] = bm25_idf(w.row_count, w.phrase_rows[i]);
  }
  return SQLITE_OK;
}

// A row holding every phrase, with several phrases: scored as bm25()
// scores it (the same sum in the same order) and kept if it may make the
// page.
int score_row(const Fts5ExtensionApi* api, Fts5Context* fts, PageWalk& w) {
  if (stop_asked(w)) return SQLITE_INTERRUPT;
  const auto phrases = static_cast<size_t>(w.phrases);
  const int64_t rowid = api->xRowid(fts);
  uint32_t size = 0;
  int rc = fts_row_size(api, fts, w.lengths, w.checked, rowid, size);
  if (rc != SQLITE_OK) return rc;
  std::vector<RowList>& lists = *w.row_lists;
  lists.assign(phrases, RowList{});
  std::vector<unsigned char>& encoded = *w.spare;
  encoded.clear();
  double score = 0.0;
  for (size_t i = 0; i < phrases; ++i) {
    RowList& l = lists[i];
    if (w.phrase_size[i] == 0) continue;
    rc = read_list(api, fts, w, static_cast<int>(i), l, encoded);
    if (rc != SQLITE_OK) return rc;
    score += w.idf[i] * bm25_part((double)l.count, (double)size, w.avgdl);
  }
  if (score < w.floor) return SQLITE_OK;
  // A row the page may show is always checked.
  for (size_t i = 0; i < phrases && !w.by_api; ++i)
    if (lists[i].count > 0 && !lists[i].encoded) {
      rc = check_list(api, fts, w, static_cast<int>(i), lists[i]);
      if (rc != SQLITE_OK) return rc;
    }
  const size_t r = add_candidate(w, rowid, size, score);
  for (size_t i = 0; i < phrases; ++i) keep_list(w, r, static_cast<int>(i), lists[i], encoded);
  if (w.cand->rows() >= w.compact_at) compact_running(w);
  return SQLITE_OK;
}

void rank_page(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
               sqlite3_value** argv) {
  auto* walk =
      argc == 1 ? static_cast<PageWalk*>(sqlite3_value_pointer(argv[0], kPageType)) : nullptr;
  if (!walk) {
    sqlite3_result_error(ctx, "mo_rank_page: no walk", -1);
    return;
  }
  int rc = SQLITE_OK;
  if (!walk->started) rc = start_walk(api, fts, *walk);
  if (rc == SQLITE_OK && walk->each_row) rc = score_row(api, fts, *walk);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  sqlite3_result_null(ctx);
}

// ---------------------------------------------------------------- excerpts
//
// mo_excerpt(paper_fts, <matches>, open, close, ellipsis, tokens) makes the
// excerpt FTS5's snippet() makes with the same arguments and column -1, the
// same way, step for step: the instances it would read with xInst are the
// ones the walk saw, everything else (the row's texts, their sizes, the
// tokenizer) comes from FTS5 as snippet() has it.

// The matches of one column, overlapping ones joined into one span.
struct SpanIter {
  const RowMatches* m = nullptr;
  int col = 0;
  size_t next_inst = 0;
  int start = -1;
  int end = -1;

  void init(const RowMatches& matches, int column) {
    m = &matches;
    col = column;
    next_inst = 0;
    next();
  }
  void next() {
    start = -1;
    end = -1;
    while (next_inst < m->instances.size()) {
      const Instance& in = m->instances[next_inst];
      if (in.col == col) {
        const int last = in.off - 1 + m->phrase_size[static_cast<size_t>(in.phrase)];
        if (start < 0) {
          start = in.off;
          end = last;
        } else if (in.off <= end) {
          if (last > end) end = last;
        } else {
          break;
        }
      }
      ++next_inst;
    }
  }
};

// The excerpt being written. Pieces are copied up to their first NUL, as
// SQLite's "%.*s" copies them.
struct Out {
  std::string text;
  bool any = false;
  void add(const char* z, int n) {
    if (!z) return;
    size_t len = n < 0 ? std::strlen(z) : strnlen(z, static_cast<size_t>(n));
    text.append(z, len);
    any = true;
  }
};

struct Highlight {
  int range_start = 0;
  int range_end = -1;
  const char* open = "";
  const char* close = "";
  const char* in = nullptr;
  SpanIter iter;
  int pos = 0;
  int off = 0;
  Out* out = nullptr;
};

int highlight_token(void* p_ctx, int tflags, const char*, int, int start_off, int end_off) {
  auto* p = static_cast<Highlight*>(p_ctx);
  if (tflags & FTS5_TOKEN_COLOCATED) return SQLITE_OK;
  const int pos = p->pos++;
  if (p->range_end > 0) {
    if (pos < p->range_start || pos > p->range_end) return SQLITE_OK;
    if (p->range_start && pos == p->range_start) p->off = start_off;
  }
  if (pos == p->iter.start) {
    p->out->add(p->in + p->off, start_off - p->off);
    p->out->add(p->open, -1);
    p->off = start_off;
  }
  if (pos == p->iter.end) {
    if (p->range_end && p->iter.start < p->range_start) p->out->add(p->open, -1);
    p->out->add(p->in + p->off, end_off - p->off);
    p->out->add(p->close, -1);
    p->off = end_off;
    p->iter.next();
  }
  if (p->range_end > 0 && pos == p->range_end) {
    p->out->add(p->in + p->off, end_off - p->off);
    p->off = end_off;
    if (pos >= p->iter.start && pos < p->iter.end) p->out->add(p->close, -1);
  }
  return SQLITE_OK;
}

// A column's tokens (those that take a place of their own), by their bytes.
struct Token {
  int start;
  int end;
};

// The first token of each sentence of a column: the column's first token,
// and each token after blanks that follow a full stop or a colon. The
// tokens are kept, so that the excerpt's column need not be split again.
//
// A column is split only as far as the excerpt can reach: past its last
// match by the excerpt's length and a phrase's (`last` tokens in all), the
// tokenizer is told to stop.
struct Sentences {
  const char* doc = nullptr;
  int pos = 0;
  int64_t last = INT64_MAX;
  bool stopped = false;
  std::vector<int> first;
  std::vector<Token>* tokens = nullptr;
};

int sentence_token(void* p_ctx, int tflags, const char*, int, int start_off, int end_off) {
  auto* p = static_cast<Sentences*>(p_ctx);
  if (tflags & FTS5_TOKEN_COLOCATED) return SQLITE_OK;
  p->tokens->push_back({start_off, end_off});
  if (p->pos > 0) {
    int i = start_off - 1;
    char c = 0;
    for (; i >= 0; --i) {
      c = p->doc[i];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    }
    if (i != start_off - 1 && (c == '.' || c == ':')) p->first.push_back(p->pos);
  } else {
    p->first.push_back(0);
  }
  ++p->pos;
  if (p->pos >= p->last) {
    p->stopped = true;
    return SQLITE_DONE;
  }
  return SQLITE_OK;
}

// How well a window of `tokens` tokens from `pos` in column `col` shows the
// matches: 1000 for each phrase's first match in it, 1 for each further one.
// With `adjusted`, where a window of that many tokens around those matches
// would start.
int window_score(const RowMatches& m, int doc_size, std::vector<unsigned char>& seen, int col,
                 int pos, int tokens, int* adjusted) {
  std::fill(seen.begin(), seen.end(), 0);
  int first = -1;
  int last = 0;
  int score = 0;
  const int64_t end = static_cast<int64_t>(pos) + tokens;
  // The instances are in place order: those in the window come together.
  auto in_window = std::lower_bound(
      m.instances.begin(), m.instances.end(), place_of(col, pos),
      [](const Instance& in, Place p) { return place_of(in.col, in.off) < p; });
  for (; in_window != m.instances.end(); ++in_window) {
    const Instance& in = *in_window;
    if (in.col != col || in.off >= end) break;
    score += seen[static_cast<size_t>(in.phrase)] ? 1 : 1000;
    seen[static_cast<size_t>(in.phrase)] = 1;
    if (first < 0) first = in.off;
    last = in.off + m.phrase_size[static_cast<size_t>(in.phrase)];
  }
  if (adjusted) {
    int64_t adj = first - (tokens - (last - first)) / 2;
    if (adj + tokens > doc_size) adj = doc_size - tokens;
    if (adj < 0) adj = 0;
    *adjusted = static_cast<int>(adj);
  }
  return score;
}

const char* text_or_empty(sqlite3_value* v) {
  const auto* z = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return z ? z : "";
}

void excerpt(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
             sqlite3_value** argv) {
  if (argc != 5) {
    sqlite3_result_error(ctx, "wrong number of arguments to function mo_excerpt()", -1);
    return;
  }
  const auto* m = static_cast<const RowMatches*>(sqlite3_value_pointer(argv[0], kMatchesType));
  if (!m) {
    sqlite3_result_error(ctx, "mo_excerpt: no matches", -1);
    return;
  }
  Highlight h;
  h.open = text_or_empty(argv[1]);
  h.close = text_or_empty(argv[2]);
  const char* ellipsis = text_or_empty(argv[3]);
  const int tokens = sqlite3_value_int(argv[4]);

  int rc = SQLITE_OK;
  int best_col = 0;
  int best_start = 0;
  int best_score = 0;
  int col_size = 0;
  std::vector<unsigned char> seen(m->phrase_size.size());
  Sentences sentences;
  const int columns = api->xColumnCount(fts);
  std::vector<std::vector<Token>> column_tokens(static_cast<size_t>(std::max(columns, 0)));
  std::vector<bool> split(column_tokens.size(), false);
  int64_t longest_phrase = 0;
  for (int size : m->phrase_size) longest_phrase = std::max<int64_t>(longest_phrase, size);
  for (int i = 0; i < columns; ++i) {
    // A column without matches offers no window.
    bool matched = false;
    for (const Instance& in : m->instances) matched = matched || in.col == i;
    if (!matched) continue;
    int doc_bytes = 0;
    sentences.pos = 0;
    sentences.first.clear();
    sentences.tokens = &column_tokens[static_cast<size_t>(i)];
    // The excerpt starts at a match or a sentence before one, or at most
    // half a phrase after a match, and runs `tokens` tokens.
    sentences.last = INT64_MAX;
    sentences.stopped = false;
    if (tokens > 0) {
      int64_t last_match = 0;
      for (const Instance& in : m->instances)
        if (in.col == i) last_match = std::max<int64_t>(last_match, in.off);
      sentences.last = last_match + longest_phrase + tokens + 1;
    }
    split[static_cast<size_t>(i)] = true;
    rc = api->xColumnText(fts, i, &sentences.doc, &doc_bytes);
    if (rc != SQLITE_OK) break;
    rc = api->xTokenize(fts, sentences.doc, doc_bytes, &sentences, sentence_token);
    if (rc == SQLITE_DONE && sentences.stopped) rc = SQLITE_OK;
    if (rc != SQLITE_OK) break;
    if (m->column_size.size() != static_cast<size_t>(columns)) {
      rc = SQLITE_CORRUPT_VTAB;
      break;
    }
    const int doc_size = m->column_size[static_cast<size_t>(i)];
    for (const Instance& in : m->instances) {
      if (in.col != i) continue;
      if (in.off > doc_size) {
        rc = SQLITE_CORRUPT_VTAB;
        break;
      }
      int adjusted = 0;
      int score = window_score(*m, doc_size, seen, i, in.off, tokens, &adjusted);
      if (score > best_score) {
        best_score = score;
        best_col = i;
        best_start = adjusted;
        col_size = doc_size;
      }
      const std::vector<int>& first = sentences.first;
      if (!first.empty() && doc_size > tokens) {
        size_t j = 0;
        for (; j + 1 < first.size(); ++j)
          if (first[j + 1] > in.off) break;
        if (first[j] < in.off) {
          score = window_score(*m, doc_size, seen, i, first[j], tokens, nullptr);
          score += first[j] == 0 ? 120 : 100;
          if (score > best_score) {
            best_score = score;
            best_col = i;
            best_start = first[j];
            col_size = doc_size;
          }
        }
      }
    }
    if (rc != SQLITE_OK) break;
  }

  Out out;
  int in_bytes = 0;
  if (rc == SQLITE_OK) rc = api->xColumnText(fts, best_col, &h.in, &in_bytes);
  if (rc == SQLITE_OK && col_size == 0) {
    if (m->column_size.size() == static_cast<size_t>(columns))
      col_size = m->column_size[static_cast<size_t>(best_col)];
    else
      rc = SQLITE_CORRUPT_VTAB;
  }
  if (rc == SQLITE_OK && h.in) {
    h.out = &out;
    h.iter.init(*m, best_col);
    h.range_start = best_start;
    h.range_end = best_start + tokens - 1;
    if (best_start > 0) out.add(ellipsis, -1);
    while (h.iter.start >= 0 && h.iter.start < best_start) h.iter.next();
    const auto best = static_cast<size_t>(best_col);
    if (best < split.size() && split[best]) {
      for (const Token& t : column_tokens[best]) highlight_token(&h, 0, nullptr, 0, t.start, t.end);
    } else {
      rc = api->xTokenize(fts, h.in, in_bytes, &h, highlight_token);
    }
    if (h.range_end >= col_size - 1)
      out.add(h.in + h.off, in_bytes - h.off);
    else
      out.add(ellipsis, -1);
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
  } else if (!out.any) {
    sqlite3_result_null(ctx);
  } else {
    sqlite3_result_text(ctx, out.text.data(), static_cast<int>(out.text.size()), SQLITE_TRANSIENT);
  }
}

}  // namespace

int add_fts_page_functions(fts5_api* api) {
  int rc = api->xCreateFunction(api, "mo_rank_page", nullptr, rank_page, nullptr);
  if (rc == SQLITE_OK) rc = api->xCreateFunction(api, "mo_excerpt", nullptr, excerpt, nullptr);
  return rc;
}

// ---------------------------------------------------------------- the page

using namespace page_parts;

struct FtsMatchPage::Kept {
  std::vector<RankedMatch> rows;  // rowid order
  std::vector<int> phrase_size;
  Candidates cand;  // the same rows, with their places
  // Reads a kept row's sizes per column.
  mutable sql::Statement sizes;
  // What the last bind_matches handed out.
  mutable std::vector<Place> scratch;
  mutable std::vector<Instance> instances;
  mutable std::vector<int> column_size;
  mutable RowMatches bound;
};

// A walk's arrays, kept per thread between searches so that a search over
// many rows does not grow fresh ones each time.
struct WalkBuffers {
  Candidates cand;
  std::vector<unsigned char> spare;
  std::vector<RowList> row_lists;
  // Arrays that grew past this many bytes in all are let go after the walk.
  static constexpr size_t kKeptBytes = size_t{8} << 20;
  void trim() {
    const size_t held =
        cand.rowid.capacity() * sizeof(int64_t) + cand.size.capacity() * sizeof(uint32_t) +
        cand.part.capacity() * sizeof(double) + cand.lists.capacity() * sizeof(PlaceList) +
        cand.bytes.capacity() + spare.capacity();
    if (held <= kKeptBytes) return;
    cand = Candidates();
    std::vector<unsigned char>().swap(spare);
  }
};

FtsMatchPage::FtsMatchPage() : kept_(std::make_unique<Kept>()) {}
FtsMatchPage::~FtsMatchPage() = default;
FtsMatchPage::FtsMatchPage(FtsMatchPage&&) noexcept = default;
FtsMatchPage& FtsMatchPage::operator=(FtsMatchPage&&) noexcept = default;

const std::vector<RankedMatch>& FtsMatchPage::rows() const {
  return kept_->rows;
}

void FtsMatchPage::read_places_through_fts5(bool on) {
  g_lists_by_api.store(on, std::memory_order_relaxed);
}

bool FtsMatchPage::places_read_through_fts5() {
  return g_lists_by_api.load(std::memory_order_relaxed);
}

FtsPhrases fts_phrases(const std::vector<std::string>& words) {
  FtsPhrases q;
  for (const std::string& w : words) {
    if (!q.expression.empty()) q.expression.push_back(' ');
    const size_t at = q.expression.size();
    q.expression.push_back('"');
    q.expression += w;
    q.expression.push_back('"');
    q.phrases.emplace_back(at, q.expression.size() - at);
  }
  if (!q.phrases.empty()) {
    q.expression.push_back('*');
    ++q.phrases.back().second;
  }
  return q;
}

StoreResult<FtsMatchPage> FtsMatchPage::walk(sql::Connection& c, const FtsPhrases& query,
                                             FtsDocLengths* lengths, size_t limit,
                                             const SearchStop* stop, FtsPhraseCounts* counts) {
  thread_local WalkBuffers buffers;
  const std::string_view expression = query.expression;
  std::vector<std::string_view> keys;
  keys.reserve(query.phrases.size());
  for (const auto& [at, size] : query.phrases) keys.push_back(expression.substr(at, size));
  std::string state;
  if (counts && keys.size() > 1) {
    MO_TRY_ASSIGN(state, read_fts_index_state(c));
  }
  // One phrase: the helper walks it on the first matching row. Several:
  // it is called on every row of the match.
  const char* sql = keys.size() <= 1
                        ? "SELECT mo_rank_page(paper_fts, ?2) FROM paper_fts "
                          "WHERE paper_fts MATCH ?1 LIMIT 1"
                        : "SELECT mo_rank_page(paper_fts, ?2) FROM paper_fts "
                          "WHERE paper_fts MATCH ?1";
  PageWalk w;
  for (;;) {
    buffers.cand.clear();
    w = PageWalk();
    w.lengths = lengths;
    w.stop = stop;
    w.keys = keys;
    w.counts = counts;
    w.state = state;
    w.limit = std::max<size_t>(limit, 1);
    w.by_api = g_lists_by_api.load(std::memory_order_relaxed);
    w.cand = &buffers.cand;
    w.spare = &buffers.spare;
    w.row_lists = &buffers.row_lists;
    MO_TRY_ASSIGN(auto st, c.prepare(sql));
    MO_TRY(st.bind(1, expression));
    int rc = sqlite3_bind_pointer(st.raw(), 2, &w, kPageType, nullptr);
    if (rc != SQLITE_OK) return fail(StoreError(sql::error_from(c.raw(), rc)));
    auto ran = st.run();
    if (!ran && w.lists_differ && !w.by_api) {
      logf("full-text position lists are read through FTS5 from now on");
      g_lists_by_api.store(true, std::memory_order_relaxed);
      continue;
    }
    MO_TRY(std::move(ran));
    break;
  }
  FtsMatchPage page;
  Kept& k = *page.kept_;
  k.phrase_size = w.phrase_size;
  Candidates& cand = buffers.cand;
  if (cand.rows() > 0) {
    const auto phrases = static_cast<size_t>(w.phrases);
    std::vector<double> idf(phrases);
    for (size_t i = 0; i < phrases; ++i) idf[i] = bm25_idf(w.row_count, w.phrase_rows[i]);
    k.rows.reserve(cand.rows());
    for (size_t r = 0; r < cand.rows(); ++r) {
      const double D = (double)cand.size[r];
      double score = 0.0;
      for (size_t i = 0; i < phrases; ++i)
        score += idf[i] * bm25_part((double)cand.lists[r * phrases + i].count, D, w.avgdl);
      k.rows.push_back({cand.rowid[r], -1.0 * score});
    }
    keep_best_ranks(k.rows, w.limit);
    std::sort(k.rows.begin(), k.rows.end(),
              [](const RankedMatch& a, const RankedMatch& b) { return a.rowid < b.rowid; });
    // The kept rows' places, out of the walk's arrays.
    size_t next = 0;
    cand.part.clear();
    cand.keep_if(phrases, &buffers.spare, [&](size_t r) {
      if (next == k.rows.size() || k.rows[next].rowid != cand.rowid[r]) return false;
      ++next;
      return true;
    });
    k.cand = cand;  // a copy of the few kept rows; the arrays stay for the next walk
    MO_TRY_ASSIGN(k.sizes, c.prepare("SELECT sz FROM paper_fts_docsize WHERE id = ?1"));
  }
  buffers.trim();
  return page;
}

StoreResult<Unit> FtsMatchPage::bind_matches(sql::Statement& st, int index, int64_t rowid) const {
  const Kept& k = *kept_;
  auto at = std::lower_bound(k.cand.rowid.begin(), k.cand.rowid.end(), rowid);
  if (at == k.cand.rowid.end() || *at != rowid)
    return fail(StoreError::sqlite("the row is not on the search's page"));
  k.cand.instances(static_cast<size_t>(at - k.cand.rowid.begin()), k.phrase_size.size(), k.scratch,
                   k.instances);
  MO_TRY(k.sizes.reset());
  MO_TRY(k.sizes.bind(1, rowid));
  MO_TRY_ASSIGN(bool found, k.sizes.step());
  k.column_size.clear();
  if (found)
    decode_column_sizes(static_cast<const unsigned char*>(sqlite3_column_blob(k.sizes.raw(), 0)),
                        sqlite3_column_bytes(k.sizes.raw(), 0), k.column_size);
  k.bound = {k.instances, k.phrase_size, k.column_size};
  int rc = sqlite3_bind_pointer(st.raw(), index, &k.bound, kMatchesType, nullptr);
  if (rc != SQLITE_OK) return fail(StoreError(sql::error_from(sqlite3_db_handle(st.raw()), rc)));
  return Unit{};
}

}  // namespace mo::store
