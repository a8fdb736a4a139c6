#include "core/store/fts_rank.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/store/fts_page.h"

namespace mo::store {

namespace {

constexpr const char* kSinkType = "mo_rank_sink";

// A size blob of FTS5's docsize table: one SQLite varint per column.
std::optional<uint32_t> decode_doc_size(const unsigned char* p, int n) {
  uint64_t total = 0;
  const unsigned char* end = p + n;
  while (p < end) {
    uint64_t v = 0;
    p = read_fts_varint(p, end, v);
    if (!p) return std::nullopt;
    total += v;
    if (total >= UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(total);
}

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

fts5_api* fts5_api_of(sql::Connection& c) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(c.raw(), "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_bind_pointer(st, 1, &api, "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  sqlite3_finalize(st);
  return api;
}

}  // namespace

// ---------------------------------------------------------------- sizes

FtsDocLengths::FtsDocLengths() : chunks_(new std::atomic<std::atomic<uint32_t>*>[kMaxChunks]) {
  for (size_t i = 0; i < kMaxChunks; ++i) chunks_[i].store(nullptr, std::memory_order_relaxed);
}

FtsDocLengths::~FtsDocLengths() {
  for (size_t i = 0; i < kMaxChunks; ++i) delete[] chunks_[i].load(std::memory_order_relaxed);
}

std::atomic<uint32_t>* FtsDocLengths::chunk_for(int64_t rowid) {
  auto index = static_cast<uint64_t>(rowid) >> kChunkBits;
  std::atomic<uint32_t>* chunk = chunks_[index].load(std::memory_order_relaxed);
  if (!chunk) {
    chunk = new std::atomic<uint32_t>[kChunkSize];
    for (size_t i = 0; i < kChunkSize; ++i) chunk[i].store(kUnknown, std::memory_order_relaxed);
    chunks_[index].store(chunk, std::memory_order_release);
    chunk_count_.fetch_add(1, std::memory_order_relaxed);
  }
  return chunk;
}

void FtsDocLengths::put_locked(int64_t rowid, uint32_t size) {
  if (rowid < 0 || size == kUnknown) return;
  if ((static_cast<uint64_t>(rowid) >> kChunkBits) >= kMaxChunks) return;
  chunk_for(rowid)[static_cast<uint64_t>(rowid) & (kChunkSize - 1)].store(
      size, std::memory_order_relaxed);
}

void FtsDocLengths::put(std::span<const std::pair<int64_t, uint32_t>> sizes) {
  if (disabled_.load(std::memory_order_relaxed)) return;
  std::lock_guard g(mu_);
  for (const auto& [rowid, size] : sizes) put_locked(rowid, size);
}

void FtsDocLengths::disable() noexcept { disabled_.store(true, std::memory_order_relaxed); }

StoreResult<Unit> FtsDocLengths::load_once(sql::Connection& c) {
  if (disabled_.load(std::memory_order_relaxed) || loaded_.load(std::memory_order_acquire))
    return Unit{};
  // One search loads; another one meanwhile asks FTS5 for what is missing.
  bool expected = false;
  if (!loading_.compare_exchange_strong(expected, true)) return Unit{};
  // Read without the lock, so writers adding their rows do not wait for it;
  // a size they add and one read here are the same number.
  std::vector<std::pair<int64_t, uint32_t>> sizes;
  auto read = [&]() -> StoreResult<Unit> {
    MO_TRY_ASSIGN(auto st, c.prepare("SELECT id, sz FROM paper_fts_docsize"));
    for (;;) {
      MO_TRY_ASSIGN(bool row, st.step());
      if (!row) break;
      auto size =
          decode_doc_size(static_cast<const unsigned char*>(sqlite3_column_blob(st.raw(), 1)),
                          sqlite3_column_bytes(st.raw(), 1));
      if (!size) {
        disable();
        return Unit{};
      }
      sizes.emplace_back(sqlite3_column_int64(st.raw(), 0), *size);
    }
    return Unit{};
  }();
  if (!read) {
    loading_.store(false);
    return read;
  }
  put(sizes);
  loaded_.store(true, std::memory_order_release);
  return Unit{};
}

size_t FtsDocLengths::memory_bytes() const {
  return kMaxChunks * sizeof(chunks_[0]) +
         chunk_count_.load(std::memory_order_relaxed) * kChunkSize * sizeof(uint32_t);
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
    if (size) out.emplace_back(sqlite3_column_int64(st.raw(), 0), *size);
  }
  return out;
}

// ---------------------------------------------------------------- ranking

int fts_row_size_asked(const Fts5ExtensionApi* api, Fts5Context* fts, FtsDocLengths* lengths,
                       bool& checked, int64_t rowid, uint32_t& out) {
  std::optional<uint32_t> size = lengths ? lengths->get(rowid) : std::nullopt;
  if (!size || !checked) {
    int tokens = 0;
    int rc = api->xColumnSize(fts, -1, &tokens);
    if (rc != SQLITE_OK) return rc;
    if (size) {
      // Once per pass the cache answers a question FTS5 answers too; a
      // difference means the cache cannot be trusted, and it goes off.
      checked = true;
      if (*size != static_cast<uint32_t>(tokens)) lengths->disable();
    }
    size = static_cast<uint32_t>(tokens);
  }
  out = *size;
  return SQLITE_OK;
}

StoreResult<Unit> register_fts_functions(sql::Connection& c) {
  fts5_api* api = fts5_api_of(c);
  if (!api || api->iVersion < 2) return fail(StoreError::sqlite("FTS5 is not available"));
  int rc = api->xCreateFunction(api, "mo_rank_collect", nullptr, rank_collect, nullptr);
  if (rc == SQLITE_OK) rc = add_fts_page_functions(api);
  if (rc != SQLITE_OK) return fail(StoreError(sql::error_from(c.raw(), rc)));
  return Unit{};
}

StoreResult<Unit> rank_fts_matches(sql::Connection& c, std::string_view expression,
                                   FtsDocLengths* lengths, std::vector<RankedMatch>& out) {
  thread_local RankBuffers buffers;
  buffers.clear();
  out.clear();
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

void keep_best_ranks(std::vector<RankedMatch>& rows, size_t limit) {
  if (limit == 0 || rows.size() <= limit) return;
  auto by_rank = [](const RankedMatch& a, const RankedMatch& b) { return a.rank < b.rank; };
  std::nth_element(rows.begin(), rows.begin() + static_cast<ptrdiff_t>(limit - 1), rows.end(),
                   by_rank);
  const double cut = rows[limit - 1].rank;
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
    MO_TRY(direct->reset());
    MO_TRY(direct->bind(1, cands[i].match.rowid));
    MO_TRY_ASSIGN(bool row, direct->step());
    if (!row) continue;
    cands[i].paper = SortKey::of(*direct, 0);
    cands[i].section = SortKey::of(*direct, 1);
  }
  return Unit{};
}

}  // namespace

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
    return a.match.rowid < b.match.rowid;
  });
  if (cands.size() > limit) cands.resize(limit);
  rows.clear();
  for (const Candidate& cand : cands) rows.push_back(cand.match);
  return Unit{};
}

}  // namespace mo::store
