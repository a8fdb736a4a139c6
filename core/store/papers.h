// Saved papers, projects, project paper lists and notes: the row records and
// every query over those tables, plus the deletes by which a paper leaves the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/store.h"

namespace mo::store {

// One row of `papers`, fields in column order.
struct PaperRow {
  int64_t id = 0;
  std::string title;
  std::string authors;
  std::string abstract;
  std::optional<std::string> arxiv_id;
  std::optional<std::string> doi;
  std::optional<std::string> license;
  std::optional<std::string> pdf_url;
  std::optional<std::string> published_date;
  std::string meta_json;  // the service's paper record, compact JSON
  int64_t updated_at = 0;
  bool operator==(const PaperRow&) const = default;
};

// One row of `projects`, fields in column order.
struct ProjectRow {
  int64_t id = 0;
  std::string name;
  std::optional<std::string> description;
  bool keep_offline = false;
  std::optional<std::string> bibtex;
  int64_t paper_count = 0;
  std::optional<int64_t> saved_at;
  int64_t updated_at = 0;
  bool operator==(const ProjectRow&) const = default;
};

// One row of `notes` without its id.
struct NoteRow {
  int64_t project_id = 0;
  int64_t position = 0;
  std::string title;
  std::string body_md;
  bool operator==(const NoteRow&) const = default;
};

// Writes. An existing project keeps its stored bibtex and saved_at when the
// new row carries none, and never has keep_offline changed here.
StoreResult<Unit> upsert_project(LibraryStore& store, const ProjectRow& row);
// NotFound when the project has no row.
StoreResult<Unit> set_project_keep_offline(LibraryStore& store, int64_t project_id, bool keep);
// Both replaces run in one transaction: on any failure the old list stays.
// A paper id given twice keeps the position of its first occurrence.
StoreResult<Unit> replace_project_papers(LibraryStore& store, int64_t project_id,
                                         const std::vector<int64_t>& paper_ids);
// Positions come from the list order; the notes' own project_id/position are ignored.
StoreResult<Unit> replace_project_notes(LibraryStore& store, int64_t project_id,
                                        const std::vector<NoteRow>& notes);
StoreResult<Unit> upsert_paper(LibraryStore& store, const PaperRow& row);

// Reads. A missing row is none, not an error; a row with a NULL or mistyped
// required column fails the whole read.
StoreResult<std::optional<PaperRow>> get_paper(LibraryStore& store, int64_t paper_id);
StoreResult<std::optional<ProjectRow>> get_project(LibraryStore& store, int64_t project_id);
StoreResult<std::vector<NoteRow>> list_project_notes(LibraryStore& store, int64_t project_id);
StoreResult<std::vector<int64_t>> list_project_paper_ids(LibraryStore& store, int64_t project_id);
StoreResult<std::vector<int64_t>> list_paper_project_ids(LibraryStore& store, int64_t paper_id);
// Papers whose bundle is finished ("ready"), ascending id.
StoreResult<std::vector<int64_t>> list_ready_paper_ids(LibraryStore& store);

// Removing a saved paper: callers run these in this order, each on its own,
// so the last one sees the bundle row already gone. Deleting what is not
// there succeeds.
StoreResult<Unit> delete_paper_fts(LibraryStore& store, int64_t paper_id);
StoreResult<Unit> delete_bundle(LibraryStore& store, int64_t paper_id);
// Keeps the row while a saved project lists the paper or it has a bundle.
StoreResult<Unit> delete_paper_if_unreferenced(LibraryStore& store, int64_t paper_id);

// The three deletes above in their order on a connection the caller holds,
// so they can share a transaction with the caller's own statements (a
// removed paper's job settled with it). With `keep_paper_row` the papers
// row stays whatever references it.
StoreResult<Unit> delete_saved_paper_rows(sql::Connection& c, int64_t paper_id,
                                          bool keep_paper_row);

}  // namespace mo::store
