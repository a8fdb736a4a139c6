// The full-text index of saved papers (one header row and one row per
// section in paper_fts), the mapping of a search row to a hit, and the
// listing of the offline library.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/sqlite.h"
#include "core/offline/markdown.h"
#include "core/store/bundles.h"
#include "core/store/store.h"

namespace mo::store {

// One row of the offline search.
struct SearchHit {
  int64_t paper_id = 0;
  std::string title;
  std::optional<std::string> section;     // the section's heading; none for a header row
  std::optional<int64_t> section_index;   // none for a header row
  std::optional<int64_t> section_start;   // none for a header row
  std::string snippet;
  double rank = 0;
  bool operator==(const SearchHit&) const = default;
};

struct LibraryProject {
  int64_t id = 0;
  std::string name;
  bool operator==(const LibraryProject&) const = default;
};

// One saved paper as the library page lists it.
struct LibraryRow {
  int64_t paper_id = 0;
  std::string title;  // empty without a papers row
  BundleState state = BundleState::Saving;
  int64_t bytes = 0;  // sum of its file sizes
  std::optional<std::string> transcript_status;
  std::optional<std::string> pdf_status;
  std::optional<int64_t> saved_at;
  std::optional<int64_t> checked_at;
  std::string authors;  // empty without a papers row
  std::optional<std::string> published_date;
  std::optional<std::string> arxiv_id;
  std::string categories;  // "categories" of meta_json when it is a string, else empty
  bool has_figures = false;
  std::optional<std::string> error;
  int64_t steps_done = 0;  // number of recorded save steps
  std::vector<LibraryProject> projects;  // by name, then id
  bool operator==(const LibraryRow&) const = default;
};

// The token counts of rows just written, by rowid; handed to the ranking's
// size cache once the transaction that wrote them has committed.
using FtsRowSizes = std::vector<std::pair<int64_t, uint32_t>>;

// The writers of paper_fts. Every row goes in and out through these two, in
// the caller's transaction on the writing connection: they keep the map from
// papers to their rows (paper_fts_rows) that lets a paper's rows be found
// without reading the whole table. A caller that commits hands the sizes
// from the insert to `store.fts_lengths().put`.
//
// Removes every row of the paper; a paper without rows is no error.
StoreResult<Unit> delete_paper_fts_rows(sql::Connection& c, int64_t paper_id);
// Adds the paper's header row (title, authors, abstract; section_index -1,
// section_start 0) and one row per section numbered from 0 in list order.
StoreResult<FtsRowSizes> insert_paper_fts_rows(sql::Connection& c, int64_t paper_id,
                                               std::string_view title, std::string_view authors,
                                               std::string_view abstract,
                                               std::span<const offline::MarkdownSection> sections);

// Replaces the paper's rows in one transaction: a header row (title, authors,
// abstract; section_index -1, section_start 0), then one row per section
// numbered from 0 in list order. On failure the old rows stay.
StoreResult<Unit> reindex_paper_fts(LibraryStore& store, int64_t paper_id, std::string_view title,
                                    std::string_view authors, std::string_view abstract,
                                    std::span<const offline::MarkdownSection> sections);

// Steps the offline search statement once and maps the row: paper id, title,
// section_index, section_start, heading, snippet, bm25 rank. A negative
// section_index marks a header row, whose heading and start are not read.
// nullopt at the end of the rows.
StoreResult<std::optional<SearchHit>> map_search_hit_row(sql::Statement& rows);

// Steps the listing statement once and maps the row (projects left empty).
StoreResult<std::optional<LibraryRow>> map_library_row(sql::Statement& rows);

// Every bundle, whatever its state and whether or not its paper row exists,
// the largest first (equal sizes by paper id), each with its projects. The
// listing and the projects are read in one snapshot on a reading connection.
StoreResult<std::vector<LibraryRow>> list_offline_library(LibraryStore& store);

// `categories` from a paper's meta_json: the member's text when the JSON is
// an object whose "categories" is a string; otherwise (bad JSON included) "".
std::string categories_from_meta(std::string_view meta_json);

}  // namespace mo::store
