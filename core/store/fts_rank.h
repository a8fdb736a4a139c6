// Ranking the full-text matches of a search the way FTS5's bm25() ranks
// them, without its per-row look-up of the document's size: the sizes are
// kept in memory (FtsDocLengths) and the score is worked out after one pass
// over the matches, with the same arithmetic as bm25(), so both give the same
// number to the last bit.
//
// Rows of paper_fts are never updated in place and their rowids are never
// used twice (the row map hands them out, see fulltext.h), so a rowid's size
// never changes: whatever the cache knows is true for every snapshot, and a
// row it does not know is asked of FTS5 directly.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/sqlite.h"
#include "core/store/store.h"

namespace mo::store {

// The token count of each full-text row (all columns), by rowid, as far as
// this process has learnt them: writers add the rows they write, and a
// search adds every size it had to ask FTS5 for. Nothing is read ahead: a
// process's first search costs what FTS5's own reading of those sizes costs
// and holds little more than the rows it met (4 bytes a row, in blocks of
// 64K rows taken zeroed from the system, so that only the memory pages
// written to are resident). Reads take no lock; a new block is added under
// a small lock.
class FtsDocLengths {
 public:
  FtsDocLengths();
  ~FtsDocLengths();
  FtsDocLengths(const FtsDocLengths&) = delete;
  FtsDocLengths& operator=(const FtsDocLengths&) = delete;

  // The row's size, or none when this process has not learnt it.
  std::optional<uint32_t> get(int64_t rowid) const noexcept;
  // Sizes of rows a committed write added.
  void put(std::span<const std::pair<int64_t, uint32_t>> sizes);
  // The size FTS5 gave for a row (of any snapshot: a rowid's size never
  // changes).
  void learn(int64_t rowid, uint32_t size);

  // Stops answering (every size is then asked of FTS5); for a cache that
  // was found to disagree with FTS5.
  void disable() noexcept;

  // Bytes held, for the benchmarks.
  size_t memory_bytes() const;

 private:
  static constexpr int kChunkBits = 16;
  static constexpr size_t kChunkSize = size_t{1} << kChunkBits;
  static constexpr size_t kMaxChunks = 4096;  // rowids below 2^28
  // A size is kept as size + 1: a zeroed block knows no size.
  static constexpr uint32_t kUnknown = UINT32_MAX;

  uint32_t* chunk_for(int64_t rowid);  // under mu_
  void put_locked(int64_t rowid, uint32_t size);

  mutable std::mutex mu_;
  std::unique_ptr<std::atomic<uint32_t*>[]> chunks_;
  std::atomic<bool> disabled_{false};
  std::atomic<size_t> chunk_count_{0};
};

inline void FtsDocLengths::learn(int64_t rowid, uint32_t size) {
  if (rowid < 0 || size == kUnknown || disabled_.load(std::memory_order_relaxed)) return;
  auto index = static_cast<uint64_t>(rowid);
  if ((index >> kChunkBits) >= kMaxChunks) return;
  uint32_t* chunk = chunks_[index >> kChunkBits].load(std::memory_order_acquire);
  if (!chunk) {
    std::lock_guard g(mu_);
    chunk = chunk_for(rowid);
  }
  std::atomic_ref<uint32_t>(chunk[index & (kChunkSize - 1)])
      .store(size + 1, std::memory_order_relaxed);
}

inline std::optional<uint32_t> FtsDocLengths::get(int64_t rowid) const noexcept {
  if (rowid < 0 || disabled_.load(std::memory_order_relaxed)) return std::nullopt;
  auto index = static_cast<uint64_t>(rowid);
  if ((index >> kChunkBits) >= kMaxChunks) return std::nullopt;
  uint32_t* chunk = chunks_[index >> kChunkBits].load(std::memory_order_acquire);
  if (!chunk) return std::nullopt;
  const uint32_t v =
      std::atomic_ref<uint32_t>(chunk[index & (kChunkSize - 1)]).load(std::memory_order_relaxed);
  if (v == 0) return std::nullopt;
  return v - 1;
}

// How many rows hold each phrase of the searches, as they have counted them
// (bm25()'s idf needs it, and counting the rows of a common word reads its
// whole list), for one state of the index: the bytes of FTS5's averages and
// structure records, which every committed write to the table changes
// (each one adds a segment). A search whose snapshot reads another state
// forgets the counts and starts again; typing a query word by word, or
// searching again for the same words, counts each word once. Shared by every
// connection, under a small lock.
class FtsPhraseCounts {
 public:
  // The rows holding `phrase` (as the walk keys it: by its tokens, or as
  // the expression writes it) in index state `state`, when counted.
  std::optional<int64_t> get(std::string_view state, std::string_view phrase) const;
  void put(std::string_view state, std::string_view phrase, int64_t rows);
  // Forgets every count (for the benchmarks' first calls).
  void clear();

 private:
  static constexpr size_t kMaxPhrases = 4096;
  mutable std::mutex mu_;
  std::string state_;
  std::unordered_map<std::string, int64_t> rows_;
};

// The index state FtsPhraseCounts keys on, as the caller's snapshot reads
// it; empty when it cannot be read (then nothing is kept).
StoreResult<std::string> read_fts_index_state(sql::Connection& c);

// The token counts of the rows with rowids in [first, last], read from
// FTS5's size table inside the caller's transaction.
StoreResult<std::vector<std::pair<int64_t, uint32_t>>> read_fts_doc_lengths(sql::Connection& c,
                                                                            int64_t first,
                                                                            int64_t last);

// Registers the search's helpers on a connection: those of FtsMatchPage
// (fts_page.h).
StoreResult<Unit> register_fts_functions(sql::Connection& c);

// The connection's FTS5 interface, for registering helpers; null without
// FTS5.
fts5_api* fts5_api_for(sql::Connection& c);

// FTS5's bm25() with k1 = 1.2, b = 0.75 and every column weighing 1.0,
// written as it writes it so that the doubles come out the same: a row's
// score is -1.0 * (0.0 + idf(0) * part(0) + idf(1) * part(1) + …), the idf
// of a phrase from the table's rows and those holding the phrase, its part
// from how often it occurs in the row, the row's size and the table's
// average size (all in tokens).
inline double bm25_idf(int64_t rows, int64_t hits) {
  double v = std::log((rows - hits + 0.5) / (hits + 0.5));
  if (v <= 0.0) v = 1e-6;
  return v;
}

inline double bm25_part(double freq, double D, double avgdl) {
  const double k1 = 1.2;
  const double b = 0.75;
  return (freq * (k1 + 1.0)) / (freq + k1 * (1 - b + b * D / avgdl));
}

// The size in tokens (all columns) of the row an FTS5 helper is on: from
// `lengths`, or asked of FTS5 (which reads it from disk) and then kept in
// `lengths`. The first cached size a pass meets (`checked` false) is held
// against FTS5's; a difference switches the cache off.
int fts_row_size_asked(const Fts5ExtensionApi* api, Fts5Context* fts, FtsDocLengths* lengths,
                       bool& checked, int64_t rowid, uint32_t& out);

inline int fts_row_size(const Fts5ExtensionApi* api, Fts5Context* fts, FtsDocLengths* lengths,
                        bool& checked, int64_t rowid, uint32_t& out) {
  if (checked && lengths) {
    if (std::optional<uint32_t> size = lengths->get(rowid)) {
      out = *size;
      return SQLITE_OK;
    }
  }
  return fts_row_size_asked(api, fts, lengths, checked, rowid, out);
}

// A SQLite varint, the form FTS5 keeps its sizes and position lists in,
// from `p`: the byte after it, or null when it does not end before `end`.
inline const unsigned char* read_fts_varint(const unsigned char* p, const unsigned char* end,
                                            uint64_t& v) {
  v = 0;
  for (int len = 1; p < end; ++len) {
    const unsigned char byte = *p++;
    if (len == 9) {
      v = (v << 8) | byte;
      return p;
    }
    v = (v << 7) | (byte & 0x7f);
    if (!(byte & 0x80)) return p;
  }
  return nullptr;
}

struct RankedMatch {
  int64_t rowid = 0;
  double rank = 0;  // bm25(paper_fts): lower is better
};

// Keeps the `limit` best ranks of `rows` and every row tying with the last of
// them, in no particular order: the rows the search's order can take its
// first `limit` from.
void keep_best_ranks(std::vector<RankedMatch>& rows, size_t limit);

// Puts `rows` in the search's order, best score first, equal scores by paper
// id, then section index (then rowid, which only rows the writers did not
// make can tie on), and keeps the first `limit`. Paper ids and section
// indexes come from the row map, or from the row itself for a row the map
// does not know. Inside the caller's read transaction.
StoreResult<Unit> order_ranked_matches(sql::Connection& c, std::vector<RankedMatch>& rows,
                                       size_t limit);

}  // namespace mo::store
