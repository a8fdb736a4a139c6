#include "core/store/fulltext.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "core/base/json.h"
#include "core/store/fts_rank.h"
#include "core/store/sql_text.h"

namespace mo::store {

namespace {

// A paper's rows are added through the row map: its AUTOINCREMENT id is the
// new row's rowid, so a rowid is never handed out twice.
constexpr std::string_view kMapRow =
    "INSERT INTO paper_fts_rows(paper_id, section_index) VALUES (?1, ?2)";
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

// A paper's bytes and figure flag are one look-up in bundle_sizes, which
// triggers keep; its listed columns come from the papers_listing index
// alone, the record being read only for a paper whose categories are not
// kept. The order (largest first, then by paper id) is made after reading,
// which spares SQLite sorting whole rows.
const std::string& listing_sql() {
  static const std::string text = sql_lines({
      {0, "SELECT b.paper_id, COALESCE(p.title, ''), b.state,"},
      {20, "COALESCE(s.bytes, 0) AS bytes,"},
      {20, "b.transcript_status, b.pdf_status, b.saved_at, b.checked_at,"},
      {20, "COALESCE(p.authors, ''), p.published_date, p.arxiv_id,"},
      {20, "CASE WHEN p.categories IS NULL THEN"},
      {22, "COALESCE((SELECT m.meta_json FROM papers m WHERE m.id = b.paper_id), '{}')"},
      {20, "ELSE '' END,"},
      {20, "COALESCE(s.figures, 0) > 0,"},
      {20, "b.error, b.steps_done, p.categories"},
      {13, "FROM bundles b LEFT JOIN papers p INDEXED BY papers_listing ON p.id = b.paper_id"},
      {13, "LEFT JOIN bundle_sizes s ON s.paper_id = b.paper_id"},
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

// Reads the current row of the listing statement into `r` (projects untouched).
StoreResult<Unit> read_library_row(const sql::Statement& rows, LibraryRow& r) {
  MO_TRY_ASSIGN(r.paper_id, rows.get_i64(0));
  MO_TRY_ASSIGN(r.title, rows.get_text(1));
  MO_TRY_ASSIGN(std::string_view state, rows.get_text_view(2));
  r.state = bundle_state_from_text(state);
  MO_TRY_ASSIGN(r.bytes, rows.get_i64(3));
  MO_TRY_ASSIGN(r.transcript_status, rows.get_opt_text(4));
  MO_TRY_ASSIGN(r.pdf_status, rows.get_opt_text(5));
  MO_TRY_ASSIGN(r.saved_at, rows.get_opt_i64(6));
  MO_TRY_ASSIGN(r.checked_at, rows.get_opt_i64(7));
  MO_TRY_ASSIGN(r.authors, rows.get_text(8));
  MO_TRY_ASSIGN(r.published_date, rows.get_opt_text(9));
  MO_TRY_ASSIGN(r.arxiv_id, rows.get_opt_text(10));
  // The categories the paper's writer kept, or else read from the record
  // (a statement without the kept column always reads the record).
  std::optional<std::string> kept;
  if (rows.column_count() > 15) {
    MO_TRY_ASSIGN(kept, rows.get_opt_text(15));
  }
  if (kept) {
    r.categories = std::move(*kept);
  } else {
    MO_TRY_ASSIGN(std::string_view meta, rows.get_text_view(11));
    r.categories = categories_from_meta(meta);
  }
  MO_TRY_ASSIGN(int64_t figures, rows.get_i64(12));
  r.has_figures = figures != 0;
  MO_TRY_ASSIGN(r.error, rows.get_opt_text(13));
  MO_TRY_ASSIGN(std::string_view steps, rows.get_text_view(14));
  r.steps_done = count_steps(steps);
  return Unit{};
}

// Hands each listed paper the projects that hold it, by name (byte order)
// then id, as the join on projects gives them: a membership whose project
// row is missing names nothing.
StoreResult<Unit> attach_projects(sql::Connection& c, std::vector<LibraryRow>& rows) {
  std::unordered_map<int64_t, std::string> names;
  {
    MO_TRY_ASSIGN(auto st, c.prepare(kProjectNames));
    for (;;) {
      MO_TRY_ASSIGN(bool row, st.step());
      if (!row) break;
      MO_TRY_ASSIGN(int64_t id, st.get_i64(0));
      MO_TRY_ASSIGN(names[id], st.get_text(1));
    }
  }
  if (names.empty()) return Unit{};
  std::unordered_map<int64_t, size_t> by_paper;
  by_paper.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) by_paper.emplace(rows[i].paper_id, i);
  MO_TRY_ASSIGN(auto st, c.prepare(kProjectPapers));
  for (;;) {
    MO_TRY_ASSIGN(bool row, st.step());
    if (!row) break;
    MO_TRY_ASSIGN(int64_t paper_id, st.get_i64(0));
    auto listed = by_paper.find(paper_id);
    if (listed == by_paper.end()) continue;
    MO_TRY_ASSIGN(int64_t project_id, st.get_i64(1));
    auto name = names.find(project_id);
    if (name == names.end()) continue;
    rows[listed->second].projects.push_back({project_id, name->second});
  }
  for (LibraryRow& r : rows) {
    if (r.projects.size() < 2) continue;
    std::sort(r.projects.begin(), r.projects.end(),
              [](const LibraryProject& a, const LibraryProject& b) {
                if (a.name != b.name) return a.name < b.name;
                return a.id < b.id;
              });
  }
  return Unit{};
}

}  // namespace

StoreResult<std::optional<LibraryRow>> map_library_row(sql::Statement& rows) {
  MO_TRY_ASSIGN(bool row, rows.step());
  if (!row) return std::optional<LibraryRow>();
  std::optional<LibraryRow> r(std::in_place);
  MO_TRY(read_library_row(rows, *r));
  return r;
}

StoreResult<std::vector<LibraryRow>> list_offline_library(LibraryStore& store) {
  return store.read([&](sql::Connection& c) -> StoreResult<std::vector<LibraryRow>> {
    // The list and its project names come from one snapshot.
    MO_TRY_ASSIGN(auto tx, sql::Transaction::begin(c));
    std::vector<LibraryRow> out;
    {
      MO_TRY_ASSIGN(auto count, c.prepare("SELECT count(*) FROM bundles"));
      MO_TRY_ASSIGN(bool counted, count.step());
      if (counted)
        out.reserve(static_cast<size_t>(std::max<int64_t>(0, count.get_i64(0).value_or(0))));
      MO_TRY_ASSIGN(auto st, c.prepare(listing_sql()));
      for (;;) {
        MO_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        MO_TRY(read_library_row(st, out.emplace_back()));
      }
    }
    MO_TRY(attach_projects(c, out));
    MO_TRY(tx.commit());
    // The largest bundles first, equal sizes by paper id. The keys are
    // sorted on their own: comparing whole rows in place would reach all
    // over a large listing's memory.
    struct Key {
      int64_t bytes;
      int64_t paper_id;
      size_t index;
    };
    std::vector<Key> keys;
    keys.reserve(out.size());
    for (size_t i = 0; i < out.size(); ++i) keys.push_back({out[i].bytes, out[i].paper_id, i});
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
      if (a.bytes != b.bytes) return a.bytes > b.bytes;
      return a.paper_id < b.paper_id;
    });
    // The rows are put in that order where they are, one cycle of the
    // permutation at a time: a second list of a large listing's size would
    // cost as much again in fresh memory.
    std::vector<bool> placed(out.size(), false);
    for (size_t start = 0; start < out.size(); ++start) {
      if (placed[start]) continue;
      // Position i takes the row at keys[i].index; follow that chain.
      size_t i = start;
      LibraryRow held = std::move(out[start]);
      for (;;) {
        placed[i] = true;
        const size_t from = keys[i].index;
        if (from == start) {
          out[i] = std::move(held);
          break;
        }
        out[i] = std::move(out[from]);
        i = from;
      }
    }
    return out;
  });
}

}  // namespace mo::store
