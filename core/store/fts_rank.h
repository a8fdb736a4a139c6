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
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/sqlite.h"
#include "core/store/store.h"

namespace mo::store {

// The token count of each full-text row (all columns), by rowid. Reads take
// no lock; writers and the one-time load add entries under a small lock.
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
  // Learns the size of every row once (later rows come through put). A
  // layout it cannot read switches the cache off: every size is then asked
  // of FTS5. Runs inside the caller's read transaction.
  StoreResult<Unit> load_once(sql::Connection& c);

  // Stops answering (every size is then asked of FTS5); for a cache that
  // was found to disagree with FTS5.
  void disable() noexcept;

  // Bytes held, for the benchmarks.
  size_t memory_bytes() const;

 private:
  static constexpr int kChunkBits = 16;
  static constexpr size_t kChunkSize = size_t{1} << kChunkBits;
  static constexpr size_t kMaxChunks = 4096;  // rowids below 2^28
  static constexpr uint32_t kUnknown = UINT32_MAX;

  std::atomic<uint32_t>* chunk_for(int64_t rowid);  // under mu_
  void put_locked(int64_t rowid, uint32_t size);

  mutable std::mutex mu_;
  std::unique_ptr<std::atomic<std::atomic<uint32_t>*>[]> chunks_;
  std::atomic<bool> disabled_{false};
  std::atomic<bool> loading_{false};
  std::atomic<bool> loaded_{false};
  std::atomic<size_t> chunk_count_{0};
};

// The token counts of the rows with rowids in [first, last], read from
// FTS5's size table inside the caller's transaction.
StoreResult<std::vector<std::pair<int64_t, uint32_t>>> read_fts_doc_lengths(sql::Connection& c,
                                                                            int64_t first,
                                                                            int64_t last);

// Registers the ranking helper mo_rank_collect(paper_fts, <sink>) on a
// connection; rank_fts_matches needs it there.
StoreResult<Unit> register_fts_functions(sql::Connection& c);

struct RankedMatch {
  int64_t rowid = 0;
  double rank = 0;  // bm25(paper_fts): lower is better
};

// Every row matching `expression`, in rowid order, each with the score
// bm25(paper_fts) gives it in the same query, into `out` (emptied first).
// `lengths` may be null.
StoreResult<Unit> rank_fts_matches(sql::Connection& c, std::string_view expression,
                                   FtsDocLengths* lengths, std::vector<RankedMatch>& out);

}  // namespace mo::store
