// The full-text index of saved papers (one header row and one row per
// section in paper_fts), the mapping of a search row to a hit, and the
// listing of the offline library.
#pragma once

#include <cstddef>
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
#include "core/store/kv.h"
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

// A project of a listed paper, its name viewing the listing's memory.
struct LibraryProjectView {
  int64_t id = 0;
  std::string_view name;
};

// One paper of a LibraryListing: the fields of a LibraryRow, its texts
// viewing the listing's memory (valid as long as the listing lives).
struct LibraryRowView {
  int64_t paper_id = 0;
  std::string_view title;
  BundleState state = BundleState::Saving;
  int64_t bytes = 0;
  std::optional<std::string_view> transcript_status;
  std::optional<std::string_view> pdf_status;
  std::optional<int64_t> saved_at;
  std::optional<int64_t> checked_at;
  std::string_view authors;
  std::optional<std::string_view> published_date;
  std::optional<std::string_view> arxiv_id;
  std::string_view categories;
  bool has_figures = false;
  std::optional<std::string_view> error;
  int64_t steps_done = 0;
  std::span<const LibraryProjectView> projects;  // by name, then id

  LibraryRow owned() const;
};

// The saved papers as list_offline_library reads them. A large library is
// listed often (every visit of the library page), so a paper costs its own
// bytes and little more: a fixed-size record per paper, every text of every
// paper back to back in one buffer, the projects' names once each, and the
// listing order as a list of positions. Move-only: the views it hands out
// point into its buffers.
class LibraryListing {
 public:
  LibraryListing() = default;
  // Hands the buffers back for the next listing to fill.
  ~LibraryListing();
  LibraryListing(LibraryListing&&) noexcept = default;
  LibraryListing& operator=(LibraryListing&&) noexcept = default;
  LibraryListing(const LibraryListing&) = delete;
  LibraryListing& operator=(const LibraryListing&) = delete;

  size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }
  // The i-th paper in listing order.
  LibraryRowView operator[](size_t i) const { return view(order_[i]); }

  class Iterator {
   public:
    using value_type = LibraryRowView;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    Iterator(const LibraryListing* l, size_t i) : listing_(l), at_(i) {}
    LibraryRowView operator*() const { return (*listing_)[at_]; }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator was = *this;
      ++at_;
      return was;
    }
    bool operator==(const Iterator& o) const { return at_ == o.at_; }

   private:
    const LibraryListing* listing_ = nullptr;
    size_t at_ = 0;
  };
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size()); }

  // Every paper as an owned row, in listing order.
  std::vector<LibraryRow> to_rows() const;

  // Calls `f` with every paper in the order they are kept, which is the
  // order of their memory: for sums over all of them, which need no order.
  template <class F>
  void for_each_kept(F&& f) const {
    for (size_t row = 0; row < rows_.size(); ++row) f(view(row));
  }

  // Asks the processor to start loading the i-th paper in listing order,
  // for a pass that will reach it shortly.
  void prefetch(size_t i) const;

 private:
  friend class LibraryListingBuilder;

  // The texts of a row, in this order, stored back to back from `text_at`.
  enum TextField : uint8_t {
    kTitle,
    kTranscriptStatus,
    kPdfStatus,
    kAuthors,
    kPublishedDate,
    kArxivId,
    kCategories,
    kError,
    kTextFields
  };
  // Which optional values a row has.
  enum Present : uint16_t {
    kHasTranscriptStatus = 1 << 0,
    kHasPdfStatus = 1 << 1,
    kHasSavedAt = 1 << 2,
    kHasCheckedAt = 1 << 3,
    kHasPublishedDate = 1 << 4,
    kHasArxivId = 1 << 5,
    kHasError = 1 << 6,
    kHasFigures = 1 << 7
  };
  struct Row {
    int64_t paper_id = 0;
    int64_t bytes = 0;
    int64_t saved_at = 0;
    int64_t checked_at = 0;
    uint64_t text_at = 0;
    uint32_t text_size[kTextFields] = {};
    uint32_t steps_done = 0;
    uint16_t present = 0;
    BundleState state = BundleState::Saving;
  };

  LibraryRowView view(size_t row) const;

  std::vector<Row> rows_;                     // in the order the statement gave them
  std::vector<uint32_t> order_;               // listing position → row
  std::vector<char> text_;                    // the rows' texts
  std::vector<char> names_;                   // the projects' names
  std::vector<LibraryProjectView> projects_;  // grouped by row, each group ordered
  std::vector<uint32_t> projects_at_;         // row → its first project; one past the last row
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
// A library from before the map keeps, until the steps after the opening
// have mapped them (deferred_work.h), rows the map does not know. The
// removal below finds the paper's among them itself.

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

// The listing statement: every bundle with its paper's listed columns,
// by paper id (read by map_library_row; list_offline_library orders it).
// `indexed`: the library has the listing's index (papers_listing), which
// an upgraded one builds after its opening.
const std::string& library_listing_sql(bool indexed = true);

// Steps the listing statement once and maps the row (projects left empty).
StoreResult<std::optional<LibraryRow>> map_library_row(sql::Statement& rows);

// Every bundle, whatever its state and whether or not its paper row exists,
// the largest first (equal sizes by paper id), each with its projects. The
// listing and the projects are read in one snapshot on a reading connection.
StoreResult<LibraryListing> list_offline_library(LibraryStore& store);

// The memory the last listing left for the next one to fill (see spare.h).
size_t listing_spare_bytes();

// `categories` from a paper's meta_json: the member's text when the JSON is
// an object whose "categories" is a string; otherwise (bad JSON included) "".
std::string categories_from_meta(std::string_view meta_json);

}  // namespace mo::store
