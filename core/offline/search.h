// Full-text search of the saved papers: the user's words become a safe FTS5
// match expression (each word quoted, the last one also a prefix), run over
// paper_fts with BM25 ranking and highlighted excerpts, and the hits' JSON.
//
// The search takes the store it reads rather than the offline library's
// context. It blocks on the store (holding its
// connection until the last row is read) and belongs on the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/offline/search_turns.h"
#include "core/store/fulltext.h"
#include "core/store/store.h"

namespace mo::offline {

// The excerpt's markers: before and after each matched term, and where text was cut.
inline constexpr std::string_view kSnippetStart = "\x01";
inline constexpr std::string_view kSnippetEnd = "\x02";
inline constexpr std::string_view kSnippetEllipsis = "\u2026";

inline constexpr uint64_t kDefaultSearchLimit = 20;
inline constexpr uint64_t kMaxSearchLimit = 100;

// The rows a search may return: none asked → 20, 0 → 1, above 100 → 100.
uint64_t bound_search_limit(std::optional<uint64_t> requested);

// The maximal runs of Unicode letters and numbers (the Alphabetic property,
// or a number of any kind) in `text`, each with the combining marks that
// follow its letters, as typed, but for a letter that carries marks, which
// is written with them in its composed form (NFC). Everything else, invalid
// UTF-8 and a mark that follows no word included, only separates words.
std::vector<std::string> search_words(std::string_view text);

// `"w1" "w2" … "wn"*`: each word quoted, so that quotes, "*", ":", "(",
// NEAR, OR, NOT and the like typed by the user are plain words or
// separators and never FTS5 syntax; all words must occur (FTS5's implicit
// AND) and the last may be a prefix. Empty when there is no word.
std::string fts_match_expression(std::string_view text);

// Where a search stands once it holds its reading connection and snapshot,
// before its statements run.
inline constexpr std::string_view kHookSearchReading = "offline.search.reading";

// The saved papers' rows matching `text`, best BM25 score first, equal
// scores by paper id, then section index; at most `limit` rows (bounded to
// 1..100 here as well). A text without any word gives [] without touching
// the store. The expression and the limit are bound, never spliced into SQL.
//
// With `stop`, the search looks at it before it starts and then every few
// thousand steps of its statements and every 256 rows it reads, and once
// asked to stop it ends with SQLite's "interrupted" error. Only the
// search's own statements see it: they run on a connection no other work
// uses meanwhile.
store::StoreResult<std::vector<store::SearchHit>> offline_search_blocking(
    store::LibraryStore& store, std::string_view text, uint64_t limit,
    const store::SearchStop* stop = nullptr);

json::OrderedJson search_hit_to_json(const store::SearchHit& hit);
// A JSON array of hits, in the given order.
json::OrderedJson serialize_search_hits(std::span<const store::SearchHit> hits);

}  // namespace mo::offline
