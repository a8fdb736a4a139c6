// One walk over the matches of a search, and the excerpts of the rows it
// keeps.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/sqlite.h"
#include "core/store/fts_rank.h"
#include "core/store/search_stop.h"
#include "core/store/store.h"

namespace mo::store {

// A search's match expression, `"w1" "w2" … "wn"*`: each word a phrase that
// must occur, the last one also as a prefix; empty when there is no word.
// The words must hold no quote (nothing is escaped). Where each phrase stands
// in it (offset and length, with its quotes and the star) is kept with it.
struct FtsPhrases {
  std::string expression;
  std::vector<std::pair<size_t, size_t>> phrases;
};
FtsPhrases fts_phrases(const std::vector<std::string>& words);

// One walk over every match of a search's expression (`"w1" "w2" … "wn"*`:
// phrases that must all occur): each phrase's rows are read once, in one call
// of a helper function, and every row holding all of them is scored as
// bm25(paper_fts) scores it, to the last bit. The walk keeps a running best
// page of rows, with the places (column and token) of their matches, so that
// the excerpts of the rows finally shown come from what the walk saw: the
// statement that describes a row looks it up by rowid and calls
//   mo_excerpt(paper_fts, <its matches>, open, close, ellipsis, tokens)
// which gives what FTS5's snippet(paper_fts, -1, open, close, ellipsis,
// tokens) gives for that row in the search's own statement.
//
// With one word the walk reads the word's rows itself; with several, FTS5's
// own match finds the rows that hold them all and the walk scores each as
// it comes, so its cost follows those rows and the rarest word, not the
// commonest. Either way the page runs along and only the rows that may
// make it keep their places. A row's places are read from the position
// list its FTS5 phrase iterator walks, checked against FTS5's own reading
// of it (see fts_page.cpp).
class FtsMatchPage {
 public:
  FtsMatchPage();
  ~FtsMatchPage();
  FtsMatchPage(FtsMatchPage&&) noexcept;
  FtsMatchPage& operator=(FtsMatchPage&&) noexcept;

  // Walks the matches of `query` inside the caller's read transaction
  // and keeps the `limit` best rows and every row tying with the last of
  // them. `lengths`, `stop` and `counts` may be null; a walk asked to stop
  // ends with SQLite's "interrupted" error.
  static StoreResult<FtsMatchPage> walk(sql::Connection& c, const FtsPhrases& query,
                                        FtsDocLengths* lengths, size_t limit,
                                        const SearchStop* stop = nullptr,
                                        FtsPhraseCounts* counts = nullptr);

  // The kept rows with their scores, in rowid order.
  const std::vector<RankedMatch>& rows() const;

  // From now on, every walk reads the places of its rows through FTS5's
  // xPhraseNext, as walks do once reading them from the phrase iterator's
  // bytes disagreed with it; `false` goes back to the bytes. For the tests.
  static void read_places_through_fts5(bool on);
  // Whether walks read the places through xPhraseNext now (set above, or
  // since reading them from the bytes disagreed with it). For the tests.
  static bool places_read_through_fts5();

  // Binds the matches of the kept row `rowid` to parameter `index` of `st`,
  // for mo_excerpt's second argument. The binding points into this page: it
  // is valid while the page lives and is not walked again.
  StoreResult<Unit> bind_matches(sql::Statement& st, int index, int64_t rowid) const;

 private:
  struct Kept;
  std::unique_ptr<Kept> kept_;
};

// Registers mo_rank_page and mo_excerpt, FtsMatchPage's helpers, with FTS5
// (register_fts_functions does, on every connection).
int add_fts_page_functions(fts5_api* api);

}  // namespace mo::store
