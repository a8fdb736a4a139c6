/*
 * Supplies the row sizes, phrase counts and final ordering that a scored full-text search needs.
 * Token counts come from FTS5's docsize table or from FTS5 itself and are held in a chunked array
 * of atomics; phrase counts are held for one state of the index at a time, named by a string built
 * from FTS5's own records. Once rows are scored, keep_best_ranks trims them by rank alone and may
 * leave more than the limit, then order_ranked_matches reads paper and section to settle ties and
 * cuts to the exact limit.
 */
#include "core/store/fts_rank.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <string>

#include "core/store/fts_page.h"

namespace mo::store {

namespace {

// A size blob of FTS5's docsize table: one SQLite varint per column.
std::optional<uint32_t> decode_doc_size(const unsigned char* p, int n) {
  uint64_t total = 0;
  const unsigned char* end = p + n;
  while (p < end) {
    uint64_t v = 0;
    p = read_fts_varint(p, end, v);
    if (!p) return std::nullopt;
    total += v;
    // UINT32_MAX itself is refused too: put_locked stores a size plus one, and this one would wrap
    // to 0, the value of a slot never written.
    if (total >= UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(total);
}

}  // namespace

fts5_api* fts5_api_for(sql::Connection& c) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(c.raw(), "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) return nullptr;
  // FTS5 hands out its API by writing through this pointer while the statement steps. The type
  // string must match exactly, or FTS5 sees a NULL argument and api stays null, which callers must
  // test for.
  sqlite3_bind_pointer(st, 1, &api, "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  sqlite3_finalize(st);
  return api;
}

// ---------------------------------------------------------------- sizes

FtsDocLengths::FtsDocLengths() : chunks_(new std::atomic<uint32_t*>[kMaxChunks]) {
  for (size_t i = 0; i < kMaxChunks; ++i) chunks_[i].store(nullptr, std::memory_order_relaxed);
}

FtsDocLengths::~FtsDocLengths() {
  for (size_t i = 0; i < kMaxChunks; ++i) std::free(chunks_[i].load(std::memory_order_relaxed));
}

// Must run under mu_, which put takes: two unserialised callers could both find the slot null and
// each allocate a chunk. The index is not checked here, so the caller has to bound rowid first, as
// put_locked does.
uint32_t* FtsDocLengths::chunk_for(int64_t rowid) {
  auto index = static_cast<uint64_t>(rowid) >> kChunkBits;
  uint32_t* chunk = chunks_[index].load(std::memory_order_relaxed);
  if (!chunk) {
    // Zeroed by the system, page by page as they are first written: a
    // block holding the sizes of a few scattered rows costs a few pages.
    chunk = static_cast<uint32_t*>(std::calloc(kChunkSize, sizeof(uint32_t)));
    if (!chunk) throw std::bad_alloc();
    // Release order, so that a thread loading the pointer with acquire also sees the zeroed
    // contents and not stale memory.
    chunks_[index].store(chunk, std::memory_order_release);
    chunk_count_.fetch_add(1, std::memory_order_relaxed);
  }
  return chunk;
}

// Rows that the table cannot hold (negative rowids, or those past the last chunk) are dropped
// silently; their sizes then have to come from FTS5 each time.
void FtsDocLengths::put_locked(int64_t rowid, uint32_t size) {
  if (rowid < 0 || size == kUnknown) return;
  if ((static_cast<uint64_t>(rowid) >> kChunkBits) >= kMaxChunks) return;
  // The low bits of the rowid pick the slot within the chunk. A row of 0 tokens is stored as 1 and
  // a row of 120 as 121, so 0 still means that nothing is known.
  std::atomic_ref<uint32_t>(chunk_for(rowid)[static_cast<uint64_t>(rowid) & (kChunkSize - 1)])
      .store(size + 1, std::memory_order_relaxed);
}

void FtsDocLengths::put(std::span<const std::pair<int64_t, uint32_t>> sizes) {
  if (disabled_.load(std::memory_order_relaxed)) return;
  std::lock_guard g(mu_);
  for (const auto& [rowid, size] : sizes) put_locked(rowid, size);
}

// From here on put drops whole batches. Chunks already allocated stay until the destructor, so a
// thread still reading one is not left with freed memory.
void FtsDocLengths::disable() noexcept { disabled_.store(true, std::memory_order_relaxed); }

// Counts each allocated chunk at full size, even where the system has not yet backed its pages, so
// the figure is an upper bound for the chunks.
size_t FtsDocLengths::memory_bytes() const {
  return kMaxChunks * sizeof(chunks_[0]) +
         chunk_count_.load(std::memory_order_relaxed) * kChunkSize * sizeof(uint32_t);
}

// ---------------------------------------------------------------- phrase counts

std::optional<int64_t> FtsPhraseCounts::get(std::string_view state, std::string_view phrase) const {
  if (state.empty()) return std::nullopt;
  std::lock_guard g(mu_);
  // Counts belong to exactly one index state; after a write to the index the state differs and the
  // old counts no longer answer.
  if (state != state_) return std::nullopt;
  auto at = rows_.find(std::string(phrase));
  if (at == rows_.end()) return std::nullopt;
  return at->second;
}

void FtsPhraseCounts::put(std::string_view state, std::string_view phrase, int64_t rows) {
  if (state.empty()) return;
  std::lock_guard g(mu_);
  // A new state or a full table empties everything, rather than evicting single entries. At the
  // cap this happens even if the phrase is already present.
  if (state != state_ || rows_.size() >= kMaxPhrases) {
    rows_.clear();
    state_.assign(state);
  }
  rows_[std::string(phrase)] = rows;
}

void FtsPhraseCounts::clear() {
  std::lock_guard g(mu_);
  rows_.clear();
  state_.clear();
}

StoreResult<std::string> read_fts_index_state(sql::Connection& c) {
  // FTS5 keeps its averages in record 1 and its structure (segments and a
  // count of writes) in record 10.
  MO_TRY_ASSIGN(auto st, c.prepare("SELECT id, block FROM paper_fts_data WHERE id IN (1, 10) "
                                   "ORDER BY id"));
  std::string state;
  int found = 0;
  for (;;) {
    MO_TRY_ASSIGN(bool row, st.step());
    if (!row) break;
    const auto* p = static_cast<const char*>(sqlite3_column_blob(st.raw(), 1));
    const int n = sqlite3_column_bytes(st.raw(), 1);
    const std::string size = std::to_string(n) + ":";
    // The length prefix keeps the border between the two records unambiguous: "ab" and "c" give
    // "2:ab1:c", while "a" and "bc" give "1:a2:bc".
    state += size;
    if (p) state.append(p, static_cast<size_t>(n));
    ++found;
  }
  // With a record missing the state cannot be named. The empty string tells FtsPhraseCounts to
  // neither answer nor store.
  if (found != 2) state.clear();
  return state;
}

StoreResult<std::vector<std::pair<int64_t, uint32_t>>> read_fts_doc_lengths(sql::Connection& c,
                                                                            int64_t first,
                                                                            int64_t last) {
  std::vector<std::pair<int64_t, uint32_t>> out;
  MO_TRY_ASSIGN(auto st, c.prepare("SELECT id, sz FROM paper_fts_docsize WHERE id BETWEEN ?1 AND ?2"));
  MO_TRY(st.bind_all(first, last));
  for (;;) {
    MO_TRY_ASSIGN(bool row, st.step());
    if (!row) break;
    auto size = decode_doc_size(static_cast<const unsigned char*>(sqlite3_column_blob(st.raw(), 1)),
                                sqlite3_column_bytes(st.raw(), 1));
    // A row whose blob does not decode is left out instead of failing the read, so its size stays
    // unknown to the cache.
    if (size) out.emplace_back(sqlite3_column_int64(st.raw(), 0), *size);
  }
  return out;
}

// ---------------------------------------------------------------- ranking

int fts_row_size_asked(const Fts5ExtensionApi* api, Fts5Context* fts, FtsDocLengths* lengths,
                       bool& checked, int64_t rowid, uint32_t& out) {
  std::optional<uint32_t> size = lengths ? lengths->get(rowid) : std::nullopt;
  // FTS5 is asked when the cache has no size, or for the first cached size of a pass, while the
  // caller's `checked` is still false. If the cache says 120 and FTS5 says 118, the cache is
  // disabled and 118 is returned.
  if (!size || !checked) {
    int tokens = 0;
    int rc = api->xColumnSize(fts, -1, &tokens);
    if (rc != SQLITE_OK) return rc;
    if (size) {
      // Once per pass the cache answers a question FTS5 answers too; a
      // difference means the cache cannot be trusted, and it goes off.
      checked = true;
      if (*size != static_cast<uint32_t>(tokens)) lengths->disable();
    } else if (lengths && tokens >= 0) {
      lengths->learn(rowid, static_cast<uint32_t>(tokens));
    }
    size = static_cast<uint32_t>(tokens);
  }
  out = *size;
  return SQLITE_OK;
}

StoreResult<Unit> register_fts_functions(sql::Connection& c) {
  fts5_api* api = fts5_api_for(c);
  if (!api || api->iVersion < 2) return fail(StoreError::sqlite("FTS5 is not available"));
  int rc = add_fts_page_functions(api);
  if (rc != SQLITE_OK) return fail(StoreError(sql::error_from(c.raw(), rc)));
  return Unit{};
}

// Lower ranks are better. Rows tying with the last place are all kept, because only
// order_ranked_matches can choose between them: ranks -9, -7, -7, -7, -2 with limit 2 give a cut
// of -7 and leave four rows. The result is not sorted, and a limit of 0 keeps everything.
void keep_best_ranks(std::vector<RankedMatch>& rows, size_t limit) {
  if (limit == 0 || rows.size() <= limit) return;
  auto by_rank = [](const RankedMatch& a, const RankedMatch& b) { return a.rank < b.rank; };
  std::nth_element(rows.begin(), rows.begin() + static_cast<ptrdiff_t>(limit - 1), rows.end(),
                   by_rank);
  const double cut = rows[limit - 1].rank;
  // nth_element has already put nothing worse than the cut in the first `limit` places, so only
  // the tail needs searching for ties.
  auto kept = std::partition(rows.begin() + static_cast<ptrdiff_t>(limit), rows.end(),
                             [&](const RankedMatch& m) { return !(cut < m.rank); });
  rows.erase(kept, rows.end());
}

namespace {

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
      k.bytes.assign(static_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(st.raw(), col)));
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
      // Two integers are compared as integers, since doubles would merge large neighbours such as
      // 9007199254740992 and 9007199254740993.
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
  RankedMatch match;
  SortKey paper;
  SortKey section;
};

// The paper id and section index of each candidate, from the row map (one
// statement for all of them), or from the row itself for a row the map does
// not know.
StoreResult<Unit> read_sort_keys(sql::Connection& c, std::vector<Candidate>& cands) {
  std::vector<std::pair<int64_t, size_t>> by_rowid;
  by_rowid.reserve(cands.size());
  std::string rowids = "[";
  for (size_t i = 0; i < cands.size(); ++i) {
    by_rowid.emplace_back(cands[i].match.rowid, i);
    if (i) rowids += ',';
    // The rowids travel as one JSON array, such as [4,9,17], so a single bound parameter serves
    // any number of candidates.
    rowids += std::to_string(cands[i].match.rowid);
  }
  rowids += ']';
  std::sort(by_rowid.begin(), by_rowid.end());
  std::vector<bool> found(cands.size(), false);
  {
    MO_TRY_ASSIGN(auto mapped, c.prepare("SELECT id, paper_id, section_index FROM paper_fts_rows "
                                         "WHERE id IN (SELECT value FROM json_each(?1))"));
    MO_TRY(mapped.bind(1, rowids));
    for (;;) {
      MO_TRY_ASSIGN(bool row, mapped.step());
      if (!row) break;
      const int64_t id = sqlite3_column_int64(mapped.raw(), 0);
      // Index 0 is the smallest second member, so the search lands on the first entry for this id.
      // Should a rowid occur twice, the later entry stays unfound and is read by the loop below.
      auto at = std::lower_bound(by_rowid.begin(), by_rowid.end(), std::pair(id, size_t{0}));
      if (at == by_rowid.end() || at->first != id) continue;
      Candidate& cand = cands[at->second];
      cand.paper = SortKey::of(mapped, 1);
      cand.section = SortKey::of(mapped, 2);
      found[at->second] = true;
    }
  }
  std::optional<sql::Statement> direct;
  for (size_t i = 0; i < cands.size(); ++i) {
    if (found[i]) continue;
    if (!direct) {
      MO_TRY_ASSIGN(direct,
                    c.prepare("SELECT paper_id, section_index FROM paper_fts WHERE rowid = ?1"));
    }
    // SQLite refuses to bind to a statement that has been stepped and not reset.
    MO_TRY(direct->reset());
    MO_TRY(direct->bind(1, cands[i].match.rowid));
    MO_TRY_ASSIGN(bool row, direct->step());
    // A row found in neither table keeps its default NULL keys and so sorts ahead of others of
    // equal rank.
    if (!row) continue;
    cands[i].paper = SortKey::of(*direct, 0);
    cands[i].section = SortKey::of(*direct, 1);
  }
  return Unit{};
}

}  // namespace

// Rows are replaced only after the keys have been read, so a failed read leaves them as they were.
// Unlike keep_best_ranks, a limit of 0 empties the list.
StoreResult<Unit> order_ranked_matches(sql::Connection& c, std::vector<RankedMatch>& rows,
                                       size_t limit) {
  if (rows.empty()) return Unit{};
  std::vector<Candidate> cands;
  cands.reserve(rows.size());
  for (const RankedMatch& m : rows) cands.push_back({m, {}, {}});
  MO_TRY(read_sort_keys(c, cands));
  std::sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
    if (a.match.rank != b.match.rank) return a.match.rank < b.match.rank;
    if (int p = compare(a.paper, b.paper)) return p < 0;
    if (int s = compare(a.section, b.section)) return s < 0;
    // The rowid comes last so that rows equal in rank, paper and section still get the same order
    // on every run.
    return a.match.rowid < b.match.rowid;
  });
  if (cands.size() > limit) cands.resize(limit);
  rows.clear();
  for (const Candidate& cand : cands) rows.push_back(cand.match);
  return Unit{};
}

}  // namespace mo::store
