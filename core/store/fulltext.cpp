#include "core/store/fulltext.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "core/base/json.h"
#include "core/base/spare.h"
#include "core/store/deferred_work.h"
#include "core/store/fts_rank.h"
#include "core/store/sql_text.h"

namespace mo::store {

namespace {

// A paper's rows are added through the row map: its AUTOINCREMENT id is the
// new row's rowid, so a rowid is never handed out twice.
constexpr std::string_view kMapRow =
    "INSERT INTO paper_fts_rows(paper_id, section_index) VALUES (?1, ?2)";
// A paper's rows from the map.
constexpr std::string_view kRowsOfPaper = "SELECT id FROM paper_fts_rows WHERE paper_id = ?1";
constexpr std::string_view kDeleteFtsRow = "DELETE FROM paper_fts WHERE rowid = ?1";
constexpr std::string_view kUnmapPaper = "DELETE FROM paper_fts_rows WHERE paper_id = ?1";

const std::string& header_insert_sql() {
  static const std::string text = sql_lines({
      {0, "INSERT INTO paper_fts(rowid, title, authors, abstract, heading, body, paper_id, "
          "section_index, section_start)"},
      {13, "VALUES (?5, ?1, ?2, ?3, '', '', ?4, -1, 0)"},
  });
  return text;
}

const std::string& section_insert_sql() {
  static const std::string text = sql_lines({
      {0, "INSERT INTO paper_fts(rowid, title, authors, abstract, heading, body, paper_id, "
          "section_index, section_start)"},
      {17, "VALUES (?6, '', '', '', ?1, ?2, ?3, ?4, ?5)"},
  });
  return text;
}


// Every project's name, and every (paper, project) pair read off the
// primary key's own index: the projects of all listed papers in two short
// passes, joined and ordered here.
constexpr std::string_view kProjectNames = "SELECT id, name FROM projects";
constexpr std::string_view kProjectPapers = "SELECT paper_id, project_id FROM project_papers";

StoreResult<int64_t> map_fts_row(sql::Connection& c, int64_t paper_id, int64_t section_index) {
  MO_TRY_ASSIGN(auto st, c.prepare(kMapRow));
  MO_TRY(st.bind_all(paper_id, section_index));
  MO_TRY(st.run());
  return c.last_insert_rowid();
}

}  // namespace

namespace {

// FTS5's phrase for `text` in one column: every token of it, in its order.
std::string column_phrase(std::string_view column, std::string_view text) {
  std::string out = fmt::format("{} : \"", column);
  for (char ch : text) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
  return out;
}

// The paper's rows among those the map does not know yet (`waiting`),
// added to `rowids`, which holds its mapped ones. The version that wrote
// those rows wrote a paper's rows together, one transaction on one
// connection: its header row, then its sections, at consecutive rowids.
// So they are one run: from where the map stopped, when the map reached
// into the paper's run, or else from its header row, found through the
// index by the paper's title (or authors) as the header row holds them,
// and checked. Each run is read up to the first row of another paper, so
// a removal reads its own rows and not every row waiting. True when the
// paper's waiting rows are all known so: the map mapped part of its run
// (the rest, if any, follows where it stopped), or its header was found.
// False when they could not be found (its title and authors changed since
// its rows were written): the map drops them as it meets them.
StoreResult<bool> add_waiting_rows(sql::Connection& c, int64_t paper_id,
                                   const UnmappedRows& waiting, std::vector<int64_t>& rowids) {
  std::vector<int64_t> starts;
  int64_t mapped_below = std::numeric_limits<int64_t>::min();
  bool any_below = false;
  for (int64_t id : rowids) {
    if (id >= waiting.first) continue;
    any_below = true;
    mapped_below = std::max(mapped_below, id);
  }
  if (any_below) {
    if (mapped_below == waiting.first - 1) starts.push_back(waiting.first);
  } else {
    std::vector<std::string> phrases;
    {
      MO_TRY_ASSIGN(auto st, c.prepare("SELECT title, authors FROM papers WHERE id = ?1"));
      MO_TRY(st.bind(1, paper_id));
      MO_TRY_ASSIGN(bool row, st.step());
      for (int col = 0; row && col < 2; ++col) {
        MO_TRY_ASSIGN(auto text, st.get_opt_text(col));
        if (text && !text->empty())
          phrases.push_back(column_phrase(col == 0 ? "title" : "authors", *text));
      }
    }
    MO_TRY_ASSIGN(auto headers,
                  c.prepare("SELECT rowid, paper_id, section_index FROM paper_fts WHERE "
                            "paper_fts MATCH ?1 AND rowid >= ?2 AND rowid <= ?3"));
    for (const std::string& phrase : phrases) {
      // A step that failed leaves its error for the reset to repeat.
      static_cast<void>(headers.reset());
      MO_TRY(headers.bind_all(phrase, waiting.first, waiting.last));
      for (;;) {
        // A text FTS5 cannot read as a phrase finds nothing; the map
        // deals with the paper's rows.
        auto row = headers.step();
        if (!row || !*row) break;
        if (sqlite3_column_type(headers.raw(), 1) == SQLITE_INTEGER &&
            sqlite3_column_int64(headers.raw(), 1) == paper_id &&
            sqlite3_column_int64(headers.raw(), 2) == -1)
          starts.push_back(sqlite3_column_int64(headers.raw(), 0));
      }
      if (!starts.empty()) break;
    }
    if (starts.empty()) return false;
  }
  MO_TRY_ASSIGN(auto run, c.prepare("SELECT rowid, paper_id FROM paper_fts WHERE rowid >= ?1 "
                                    "AND rowid <= ?2 ORDER BY rowid"));
  for (int64_t start : starts) {
    MO_TRY(run.reset());
    MO_TRY(run.bind_all(start, waiting.last));
    for (;;) {
      MO_TRY_ASSIGN(bool row, run.step());
      if (!row || sqlite3_column_type(run.raw(), 1) != SQLITE_INTEGER ||
          sqlite3_column_int64(run.raw(), 1) != paper_id)
        break;
      rowids.push_back(sqlite3_column_int64(run.raw(), 0));
    }
  }
  std::sort(rowids.begin(), rowids.end());
  rowids.erase(std::unique(rowids.begin(), rowids.end()), rowids.end());
  return true;
}

}  // namespace

StoreResult<Unit> delete_paper_fts_rows(sql::Connection& c, int64_t paper_id) {
  std::vector<int64_t> rowids;
  {
    MO_TRY_ASSIGN(auto st, c.prepare(kRowsOfPaper));
    MO_TRY(st.bind(1, paper_id));
    for (;;) {
      MO_TRY_ASSIGN(bool row, st.step());
      if (!row) break;
      MO_TRY_ASSIGN(int64_t id, st.get_i64(0));
      rowids.push_back(id);
    }
  }
  MO_TRY_ASSIGN(std::optional<UnmappedRows> waiting, unmapped_rows(c));
  if (waiting) {
    MO_TRY_ASSIGN(bool known, add_waiting_rows(c, paper_id, *waiting, rowids));
    // Rows of this paper still waiting that could not be found are from
    // before this change: the map drops them as it meets them (told so
    // while its record has room, by its own rule past that).
    if (!known) MO_TRY(forget_unmapped_rows_of(c, paper_id));
  }
  if (rowids.empty()) return Unit{};
  {
    MO_TRY_ASSIGN(auto del, c.prepare(kDeleteFtsRow));
    for (int64_t id : rowids) {
      MO_TRY(del.reset());
      MO_TRY(del.bind(1, id));
      MO_TRY(del.run());
    }
  }
  MO_TRY_ASSIGN(auto unmap, c.prepare(kUnmapPaper));
  MO_TRY(unmap.bind(1, paper_id));
  MO_TRY(unmap.run());
  return Unit{};
}

StoreResult<FtsRowSizes> insert_paper_fts_rows(sql::Connection& c, int64_t paper_id,
                                               std::string_view title, std::string_view authors,
                                               std::string_view abstract,
                                               std::span<const offline::MarkdownSection> sections) {
  int64_t first = 0;
  int64_t last = 0;
  {
    MO_TRY_ASSIGN(first, map_fts_row(c, paper_id, -1));
    MO_TRY_ASSIGN(auto head, c.prepare(header_insert_sql()));
    MO_TRY(head.bind_all(title, authors, abstract, paper_id, first));
    MO_TRY(head.run());
    last = first;
  }
  MO_TRY_ASSIGN(auto ins, c.prepare(section_insert_sql()));
  int64_t index = 0;
  for (const offline::MarkdownSection& s : sections) {
    // Offsets into a paper's text never come near 2^63; clamp rather than wrap.
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    auto start = static_cast<int64_t>(s.start > kMax ? kMax : s.start);
    MO_TRY_ASSIGN(last, map_fts_row(c, paper_id, index));
    MO_TRY(ins.reset());
    MO_TRY(ins.bind_all(s.heading, s.body, paper_id, index, start, last));
    MO_TRY(ins.run());
    ++index;
  }
  return read_fts_doc_lengths(c, first, last);
}

StoreResult<Unit> reindex_paper_fts(LibraryStore& store, int64_t paper_id, std::string_view title,
                                    std::string_view authors, std::string_view abstract,
                                    std::span<const offline::MarkdownSection> sections) {
  return store.with([&](sql::Connection& c) -> StoreResult<Unit> {
    MO_TRY_ASSIGN(auto tx, sql::Transaction::begin(c));
    MO_TRY(delete_paper_fts_rows(c, paper_id));
    MO_TRY_ASSIGN(FtsRowSizes sizes,
                  insert_paper_fts_rows(c, paper_id, title, authors, abstract, sections));
    MO_TRY(tx.commit());
    store.fts_lengths().put(sizes);
    return Unit{};
  });
}

StoreResult<std::optional<SearchHit>> map_search_hit_row(sql::Statement& rows) {
  MO_TRY_ASSIGN(bool row, rows.step());
  if (!row) return std::optional<SearchHit>();
  SearchHit h;
  MO_TRY_ASSIGN(int64_t index, rows.get_i64(2));
  MO_TRY_ASSIGN(h.paper_id, rows.get_i64(0));
  MO_TRY_ASSIGN(h.title, rows.get_text(1));
  if (index >= 0) {
    h.section_index = index;
    MO_TRY_ASSIGN(h.section_start, rows.get_i64(3));
    MO_TRY_ASSIGN(h.section, rows.get_text(4));
  }
  MO_TRY_ASSIGN(h.snippet, rows.get_text(5));
  MO_TRY_ASSIGN(h.rank, rows.get_f64(6));
  return std::optional<SearchHit>(std::move(h));
}

// A paper's bytes and figure flag are one look-up in bundle_sizes, which
// triggers keep; its listed columns come from the papers_listing index
// alone, the record being read only for a paper whose categories are not
// kept. The rows come by paper id, the order bundles are kept in anyway, for
// the projects to be matched to them; the listing order (largest first,
// then by paper id) is made after reading, which spares SQLite sorting
// whole rows. A library whose index is not built yet (an upgrade builds it
// after the opening) is listed from the records.
const std::string& library_listing_sql(bool indexed) {
  auto statement = [](std::string_view papers) {
    return sql_lines({
      {0, "SELECT b.paper_id, COALESCE(p.title, ''), b.state,"},
      {20, "COALESCE(s.bytes, 0) AS bytes,"},
      {20, "b.transcript_status, b.pdf_status, b.saved_at, b.checked_at,"},
      {20, "COALESCE(p.authors, ''), p.published_date, p.arxiv_id,"},
      {20, "CASE WHEN p.categories IS NULL THEN"},
      {22, "COALESCE((SELECT m.meta_json FROM papers m WHERE m.id = b.paper_id), '{}')"},
      {20, "ELSE '' END,"},
      {20, "COALESCE(s.figures, 0) > 0,"},
      {20, "b.error, b.steps_done, p.categories"},
      {13, papers},
      {13, "LEFT JOIN bundle_sizes s ON s.paper_id = b.paper_id"},
      {13, "ORDER BY b.paper_id"},
    });
  };
  static const std::string with_index = statement(
      "FROM bundles b LEFT JOIN papers p INDEXED BY papers_listing ON p.id = b.paper_id");
  static const std::string from_records =
      statement("FROM bundles b LEFT JOIN papers p ON p.id = b.paper_id");
  return indexed ? with_index : from_records;
}

std::string categories_from_meta(std::string_view meta_json) {
  json::Reader r(meta_json);
  auto walk = [&]() -> json::JResult<std::string> {
    std::string found;
    MO_TRY(r.begin_object("a map"));
    for (;;) {
      MO_TRY_ASSIGN(std::optional<std::string> key, r.next_key());
      if (!key) break;
      MO_TRY_ASSIGN(json::Kind kind, r.peek());
      if (*key == "categories" && kind == json::Kind::String) {
        MO_TRY_ASSIGN(found, r.read_string());
      } else {
        if (*key == "categories") found.clear();
        MO_TRY(r.skip_value());
      }
    }
    MO_TRY(r.finish());
    return found;
  };
  return walk().value_or(std::string());
}

namespace {

// The current row's columns read off their values: one call into SQLite per
// column where the statement's typed reads make three, which tells at a
// hundred thousand rows. A value of another type than asked for goes to the
// typed read, for its error. The values are read unprotected, which is
// sound while one thread alone holds the connection, as a store read does.
class RowColumns {
 public:
  explicit RowColumns(const sql::Statement& st) : st_(st) {}

  sql::SqlResult<int64_t> i64(int col) const {
    sqlite3_value* v = value(col);
    if (sqlite3_value_type(v) == SQLITE_INTEGER) return sqlite3_value_int64(v);
    return st_.get_i64(col);
  }
  sql::SqlResult<std::optional<int64_t>> opt_i64(int col) const {
    sqlite3_value* v = value(col);
    switch (sqlite3_value_type(v)) {
      case SQLITE_NULL:
        return std::optional<int64_t>();
      case SQLITE_INTEGER:
        return std::optional<int64_t>(sqlite3_value_int64(v));
      default:
        return st_.get_opt_i64(col);
    }
  }
  // Valid until the statement steps.
  sql::SqlResult<std::string_view> text(int col) const {
    sqlite3_value* v = value(col);
    if (sqlite3_value_type(v) == SQLITE_TEXT) return text_of(v);
    return st_.get_text_view(col);
  }
  sql::SqlResult<std::optional<std::string_view>> opt_text(int col) const {
    sqlite3_value* v = value(col);
    switch (sqlite3_value_type(v)) {
      case SQLITE_NULL:
        return std::optional<std::string_view>();
      case SQLITE_TEXT:
        return std::optional<std::string_view>(text_of(v));
      default: {
        MO_TRY_ASSIGN(std::string_view t, st_.get_text_view(col));
        return std::optional<std::string_view>(t);
      }
    }
  }

 private:
  sqlite3_value* value(int col) const { return sqlite3_column_value(st_.raw(), col); }
  static std::string_view text_of(sqlite3_value* v) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
    return std::string_view(p, static_cast<size_t>(sqlite3_value_bytes(v)));
  }
  const sql::Statement& st_;
};

}  // namespace

// Reads the listing statement's rows and the projects into a LibraryListing.
// Its buffers, and its own scratch, come from the spares the last listing
// left behind.
class LibraryListingBuilder {
 public:
  explicit LibraryListingBuilder(size_t expected) {
    Spares& s = spares();
    l_.rows_ = s.rows.take();
    l_.order_ = s.order.take();
    l_.text_ = s.text.take();
    l_.names_ = s.names.take();
    l_.projects_ = s.projects.take();
    l_.projects_at_ = s.projects_at.take();
    l_.rows_.reserve(expected);
    // Room for a typical paper's texts; more only grows the buffer.
    l_.text_.reserve(expected * 128);
  }

  static size_t spare_bytes() {
    Spares& s = spares();
    return s.rows.kept_bytes() + s.order.kept_bytes() + s.text.kept_bytes() + s.names.kept_bytes() +
           s.projects.kept_bytes() + s.projects_at.kept_bytes() + s.keys.kept_bytes() +
           s.held.kept_bytes() + s.ids.kept_bytes();
  }

  // Hands a listing's buffers back for the next one.
  static void give_back(LibraryListing& l) {
    Spares& s = spares();
    s.rows.give_back(std::move(l.rows_));
    s.order.give_back(std::move(l.order_));
    s.text.give_back(std::move(l.text_));
    s.names.give_back(std::move(l.names_));
    s.projects.give_back(std::move(l.projects_));
    s.projects_at.give_back(std::move(l.projects_at_));
  }

  // The statement's current row. Text columns are read strictly: a NULL or
  // a value that is not text in a required column fails the listing.
  StoreResult<Unit> add_row(const sql::Statement& st) {
    using L = LibraryListing;
    const RowColumns col(st);
    L::Row r;
    r.text_at = l_.text_.size();
    auto put = [&](L::TextField f, std::string_view v) {
      // SQLite keeps no text longer than 2^31 - 1 bytes.
      r.text_size[f] = static_cast<uint32_t>(v.size());
      l_.text_.insert(l_.text_.end(), v.begin(), v.end());
    };
    auto put_opt = [&](L::TextField f, L::Present bit, std::optional<std::string_view> v) {
      if (!v) return;
      r.present |= bit;
      put(f, *v);
    };
    MO_TRY_ASSIGN(r.paper_id, col.i64(0));
    MO_TRY_ASSIGN(std::string_view title, col.text(1));
    put(L::kTitle, title);
    MO_TRY_ASSIGN(std::string_view state, col.text(2));
    r.state = bundle_state_from_text(state);
    MO_TRY_ASSIGN(r.bytes, col.i64(3));
    MO_TRY_ASSIGN(auto transcript, col.opt_text(4));
    put_opt(L::kTranscriptStatus, L::kHasTranscriptStatus, transcript);
    MO_TRY_ASSIGN(auto pdf, col.opt_text(5));
    put_opt(L::kPdfStatus, L::kHasPdfStatus, pdf);
    MO_TRY_ASSIGN(auto saved_at, col.opt_i64(6));
    if (saved_at) {
      r.present |= L::kHasSavedAt;
      r.saved_at = *saved_at;
    }
    MO_TRY_ASSIGN(auto checked_at, col.opt_i64(7));
    if (checked_at) {
      r.present |= L::kHasCheckedAt;
      r.checked_at = *checked_at;
    }
    MO_TRY_ASSIGN(std::string_view authors, col.text(8));
    put(L::kAuthors, authors);
    MO_TRY_ASSIGN(auto date, col.opt_text(9));
    put_opt(L::kPublishedDate, L::kHasPublishedDate, date);
    MO_TRY_ASSIGN(auto arxiv, col.opt_text(10));
    put_opt(L::kArxivId, L::kHasArxivId, arxiv);
    // The categories the paper's writer kept, or else read from the record
    // (a statement without the kept column always reads the record).
    std::optional<std::string_view> kept;
    if (st.column_count() > 15) {
      MO_TRY_ASSIGN(kept, col.opt_text(15));
    }
    if (kept) {
      put(L::kCategories, *kept);
    } else {
      MO_TRY_ASSIGN(std::string_view meta, col.text(11));
      put(L::kCategories, categories_from_meta(meta));
    }
    MO_TRY_ASSIGN(int64_t figures, col.i64(12));
    if (figures != 0) r.present |= L::kHasFigures;
    MO_TRY_ASSIGN(auto error, col.opt_text(13));
    put_opt(L::kError, L::kHasError, error);
    MO_TRY_ASSIGN(std::string_view steps, col.text(14));
    r.steps_done = static_cast<uint32_t>(count_steps(steps));
    l_.rows_.push_back(r);
    return Unit{};
  }

  // Hands each listed paper the projects that hold it, by name (byte order)
  // then id, as the join on projects gives them: a membership whose project
  // row is missing names nothing. The rows must have come by paper id.
  StoreResult<Unit> add_projects(sql::Connection& c) {
    const size_t n = l_.rows_.size();
    l_.projects_at_.assign(n + 1, 0);
    // Every name first, into a buffer that does not move again: the
    // projects' views point into it.
    struct Project {
      int64_t id;
      size_t at;
      size_t size;
    };
    std::vector<Project> projects;
    std::unordered_map<int64_t, uint32_t> by_id;
    {
      MO_TRY_ASSIGN(auto st, c.prepare(kProjectNames));
      for (;;) {
        MO_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        MO_TRY_ASSIGN(int64_t id, st.get_i64(0));
        MO_TRY_ASSIGN(std::string_view name, st.get_text_view(1));
        by_id[id] = static_cast<uint32_t>(projects.size());
        projects.push_back({id, l_.names_.size(), name.size()});
        l_.names_.insert(l_.names_.end(), name.begin(), name.end());
      }
    }
    if (projects.empty() || n == 0) return Unit{};

    // Each membership of a listed paper, found by its paper id among the
    // rows' ids, kept side by side for the search.
    std::vector<int64_t> ids = spares().ids.take();
    ids.reserve(n);
    for (const LibraryListing::Row& r : l_.rows_) ids.push_back(r.paper_id);
    if (!std::is_sorted(ids.begin(), ids.end()))
      return fail(StoreError::sqlite("the listing's rows did not come by paper id"));
    std::vector<Held> held = spares().held.take();
    {
      MO_TRY_ASSIGN(auto st, c.prepare(kProjectPapers));
      for (;;) {
        MO_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        MO_TRY_ASSIGN(int64_t paper_id, st.get_i64(0));
        auto at = std::lower_bound(ids.begin(), ids.end(), paper_id);
        if (at == ids.end() || *at != paper_id) continue;
        MO_TRY_ASSIGN(int64_t project_id, st.get_i64(1));
        auto project = by_id.find(project_id);
        if (project == by_id.end()) continue;
        held.push_back({static_cast<uint32_t>(at - ids.begin()), project->second});
      }
    }
    spares().ids.give_back(std::move(ids));
    // Grouped by row (a counting sort), then each group by name and id.
    for (const Held& h : held) ++l_.projects_at_[h.row + 1];
    for (size_t i = 0; i < n; ++i) l_.projects_at_[i + 1] += l_.projects_at_[i];
    l_.projects_.resize(held.size());
    const char* names = l_.names_.data();
    for (const Held& h : held) {
      const Project& p = projects[h.project];
      // A group is filled from its end, which counts down to its start.
      l_.projects_[--l_.projects_at_[h.row + 1]] = {p.id, std::string_view(names + p.at, p.size)};
    }
    std::move(l_.projects_at_.begin() + 1, l_.projects_at_.end(), l_.projects_at_.begin());
    l_.projects_at_[n] = static_cast<uint32_t>(l_.projects_.size());
    for (size_t i = 0; i < n; ++i) {
      auto first = l_.projects_.begin() + l_.projects_at_[i];
      auto last = l_.projects_.begin() + l_.projects_at_[i + 1];
      if (last - first < 2) continue;
      std::sort(first, last, [](const LibraryProjectView& a, const LibraryProjectView& b) {
        if (a.name != b.name) return a.name < b.name;
        return a.id < b.id;
      });
    }
    spares().held.give_back(std::move(held));
    return Unit{};
  }

  // The largest bundles first, equal sizes by paper id, sorted on small
  // keys; the rows stay where they are. The rows came by paper id, so
  // their positions order equal sizes.
  LibraryListing finish() && {
    if (l_.projects_at_.size() != l_.rows_.size() + 1)
      l_.projects_at_.assign(l_.rows_.size() + 1, 0);
    std::vector<Key> keys = spares().keys.take();
    keys.reserve(l_.rows_.size());
    for (size_t i = 0; i < l_.rows_.size(); ++i)
      keys.push_back({l_.rows_[i].bytes, static_cast<uint32_t>(i)});
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
      if (a.bytes != b.bytes) return a.bytes > b.bytes;
      return a.row < b.row;
    });
    l_.order_.reserve(keys.size());
    for (const Key& k : keys) l_.order_.push_back(k.row);
    spares().keys.give_back(std::move(keys));
    return std::move(l_);
  }

 private:
  struct Key {
    int64_t bytes;
    uint32_t row;
  };
  struct Held {
    uint32_t row;
    uint32_t project;
  };
  struct Spares {
    Spare<std::vector<LibraryListing::Row>> rows;
    Spare<std::vector<uint32_t>> order;
    Spare<std::vector<char>> text;
    Spare<std::vector<char>> names;
    Spare<std::vector<LibraryProjectView>> projects;
    Spare<std::vector<uint32_t>> projects_at;
    Spare<std::vector<Key>> keys;
    Spare<std::vector<Held>> held;
    Spare<std::vector<int64_t>> ids;
  };
  static Spares& spares() {
    static Spares s;
    return s;
  }

  LibraryListing l_;
};

LibraryListing::~LibraryListing() {
  LibraryListingBuilder::give_back(*this);
}

size_t listing_spare_bytes() {
  return LibraryListingBuilder::spare_bytes();
}

LibraryRowView LibraryListing::view(size_t i) const {
  const Row& r = rows_[i];
  std::string_view t[kTextFields];
  const char* p = text_.data() + r.text_at;
  for (int f = 0; f < kTextFields; ++f) {
    t[f] = std::string_view(p, r.text_size[f]);
    p += r.text_size[f];
  }
  auto opt_text = [&](TextField f, Present bit) {
    return (r.present & bit) ? std::optional<std::string_view>(t[f]) : std::nullopt;
  };
  auto opt_int = [&](int64_t v, Present bit) {
    return (r.present & bit) ? std::optional<int64_t>(v) : std::nullopt;
  };
  LibraryRowView v;
  v.paper_id = r.paper_id;
  v.title = t[kTitle];
  v.state = r.state;
  v.bytes = r.bytes;
  v.transcript_status = opt_text(kTranscriptStatus, kHasTranscriptStatus);
  v.pdf_status = opt_text(kPdfStatus, kHasPdfStatus);
  v.saved_at = opt_int(r.saved_at, kHasSavedAt);
  v.checked_at = opt_int(r.checked_at, kHasCheckedAt);
  v.authors = t[kAuthors];
  v.published_date = opt_text(kPublishedDate, kHasPublishedDate);
  v.arxiv_id = opt_text(kArxivId, kHasArxivId);
  v.categories = t[kCategories];
  v.has_figures = (r.present & kHasFigures) != 0;
  v.error = opt_text(kError, kHasError);
  v.steps_done = r.steps_done;
  v.projects = std::span<const LibraryProjectView>(projects_).subspan(
      projects_at_[i], projects_at_[i + 1] - projects_at_[i]);
  return v;
}

void LibraryListing::prefetch(size_t i) const {
  // The record and project range of a paper further on; then the texts and
  // projects of this one, whose record and range an earlier call asked for.
  constexpr size_t kRecordAhead = 8;
  if (i + kRecordAhead < order_.size()) {
    const uint32_t ahead = order_[i + kRecordAhead];
    __builtin_prefetch(&rows_[ahead]);
    __builtin_prefetch(&projects_at_[ahead]);
  }
  const uint32_t row = order_[i];
  const Row& r = rows_[row];
  __builtin_prefetch(text_.data() + r.text_at);
  __builtin_prefetch(text_.data() + std::min<size_t>(r.text_at + 64, text_.size()));
  if (projects_at_[row] < projects_.size()) __builtin_prefetch(&projects_[projects_at_[row]]);
}

std::vector<LibraryRow> LibraryListing::to_rows() const {
  std::vector<LibraryRow> out;
  out.reserve(size());
  for (LibraryRowView v : *this) out.push_back(v.owned());
  return out;
}

LibraryRow LibraryRowView::owned() const {
  auto text = [](std::optional<std::string_view> v) {
    return v ? std::optional<std::string>(std::in_place, *v) : std::nullopt;
  };
  LibraryRow r;
  r.paper_id = paper_id;
  r.title = title;
  r.state = state;
  r.bytes = bytes;
  r.transcript_status = text(transcript_status);
  r.pdf_status = text(pdf_status);
  r.saved_at = saved_at;
  r.checked_at = checked_at;
  r.authors = authors;
  r.published_date = text(published_date);
  r.arxiv_id = text(arxiv_id);
  r.categories = categories;
  r.has_figures = has_figures;
  r.error = text(error);
  r.steps_done = steps_done;
  for (const LibraryProjectView& p : projects) r.projects.push_back({p.id, std::string(p.name)});
  return r;
}

StoreResult<std::optional<LibraryRow>> map_library_row(sql::Statement& rows) {
  MO_TRY_ASSIGN(bool row, rows.step());
  if (!row) return std::optional<LibraryRow>();
  LibraryListingBuilder one(1);
  MO_TRY(one.add_row(rows));
  LibraryListing listed = std::move(one).finish();
  return std::optional<LibraryRow>(listed[0].owned());
}

StoreResult<LibraryListing> list_offline_library(LibraryStore& store) {
  return store.read([&](sql::Connection& c) -> StoreResult<LibraryListing> {
    // The list and its project names come from one snapshot.
    MO_TRY_ASSIGN(auto tx, sql::Transaction::begin(c));
    size_t expected = 0;
    {
      MO_TRY_ASSIGN(auto count, c.prepare("SELECT count(*) FROM bundles"));
      MO_TRY_ASSIGN(bool counted, count.step());
      if (counted)
        expected = static_cast<size_t>(std::max<int64_t>(0, count.get_i64(0).value_or(0)));
    }
    MO_TRY_ASSIGN(bool indexed, schema_has(c, "papers_listing"));
    LibraryListingBuilder b(expected);
    {
      MO_TRY_ASSIGN(auto st, c.prepare(library_listing_sql(indexed)));
      for (;;) {
        MO_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        MO_TRY(b.add_row(st));
      }
    }
    MO_TRY(b.add_projects(c));
    MO_TRY(tx.commit());
    return std::move(b).finish();
  });
}

}  // namespace mo::store
