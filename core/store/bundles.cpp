/*
 * Keeps one database row for each paper's offline bundle and one for each file in it, and works
 * out how much room the bundles take. Writes go through store.with, and both tables have one
 * upsert statement and one row mapper, so a column list, its mapper and the bind order must change
 * together. The running totals in bundle_bytes and bundle_sizes are only read here: a change to
 * bundle_files moves them through the triggers. Functions that return OfflineResult wrap the plain
 * store calls for the offline code.
 */
#include "core/store/bundles.h"

#include <fmt/format.h>

#include "core/base/text.h"
#include "core/store/kv.h"
#include "core/store/sql_text.h"

namespace mo::store {

using offline::OfflineError;
using offline::OfflineResult;

namespace {

// The order matters: map_bundle_row reads these columns by position, from paper_id at 0 to
// steps_done at 16. A new column belongs at the end, or the positions after it must be renumbered.
constexpr std::string_view kBundleColumns =
    "paper_id, state, transcript_status, transcript_reason, transcript_source_url, "
    "transcript_total_chars, transcript_sha256, transcript_etag, transcript_next_offset, "
    "pdf_status, pdf_reason, pdf_etag, saved_at, checked_at, error, updated_at, steps_done";

// On a conflict every column but paper_id takes the new row's value, so a save replaces the stored
// row and does not merge with it. To change one field, read the row with get_bundle, alter it and
// write it back whole. The text is built once, on the first call.
const std::string& upsert_bundle_sql() {
  static const std::string text = sql_lines({
      {0, "INSERT INTO bundles(paper_id, state, transcript_status, transcript_reason, "
          "transcript_source_url,"},
      {15, "transcript_total_chars, transcript_sha256, transcript_etag, transcript_next_offset, "
           "pdf_status,"},
      {15, "pdf_reason, pdf_etag, saved_at, checked_at, error, updated_at, steps_done)"},
      {13, "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)"},
      {13, "ON CONFLICT(paper_id) DO UPDATE SET state = excluded.state,"},
      {15, "transcript_status = excluded.transcript_status, transcript_reason = "
           "excluded.transcript_reason,"},
      {15, "transcript_source_url = excluded.transcript_source_url,"},
      {15, "transcript_total_chars = excluded.transcript_total_chars,"},
      {15, "transcript_sha256 = excluded.transcript_sha256, transcript_etag = "
           "excluded.transcript_etag,"},
      {15, "transcript_next_offset = excluded.transcript_next_offset, pdf_status = "
           "excluded.pdf_status,"},
      {15, "pdf_reason = excluded.pdf_reason, pdf_etag = excluded.pdf_etag, saved_at = "
           "excluded.saved_at,"},
      {15, "checked_at = excluded.checked_at, error = excluded.error, updated_at = "
           "excluded.updated_at,"},
      {15, "steps_done = excluded.steps_done"},
  });
  return text;
}

// A file is identified by paper and relative path together. Writing the same path again updates
// its kind, size and hash in place, so the file is not counted twice in the sums.
const std::string& upsert_bundle_file_sql() {
  static const std::string text = sql_lines({
      {0, "INSERT INTO bundle_files(paper_id, rel_path, kind, size, sha256) VALUES (?1, ?2, ?3, "
          "?4, ?5)"},
      {13, "ON CONFLICT(paper_id, rel_path) DO UPDATE SET kind = excluded.kind, size = "
           "excluded.size,"},
      {15, "sha256 = excluded.sha256"},
  });
  return text;
}

sql::SqlResult<BundleRow> map_bundle_row(const sql::Statement& st) {
  BundleRow r;
  MO_TRY_ASSIGN(r.paper_id, st.get_i64(0));
  MO_TRY_ASSIGN(std::string state, st.get_text(1));
  // State and steps are stored as text and converted here; the other columns go into the row as
  // they are read.
  r.state = bundle_state_from_text(state);
  MO_TRY_ASSIGN(r.transcript_status, st.get_opt_text(2));
  MO_TRY_ASSIGN(r.transcript_reason, st.get_opt_text(3));
  MO_TRY_ASSIGN(r.transcript_source_url, st.get_opt_text(4));
  MO_TRY_ASSIGN(r.transcript_total_chars, st.get_opt_i64(5));
  MO_TRY_ASSIGN(r.transcript_sha256, st.get_opt_text(6));
  MO_TRY_ASSIGN(r.transcript_etag, st.get_opt_text(7));
  MO_TRY_ASSIGN(r.transcript_next_offset, st.get_i64(8));
  MO_TRY_ASSIGN(r.pdf_status, st.get_opt_text(9));
  MO_TRY_ASSIGN(r.pdf_reason, st.get_opt_text(10));
  MO_TRY_ASSIGN(r.pdf_etag, st.get_opt_text(11));
  MO_TRY_ASSIGN(r.saved_at, st.get_opt_i64(12));
  MO_TRY_ASSIGN(r.checked_at, st.get_opt_i64(13));
  MO_TRY_ASSIGN(r.error, st.get_opt_text(14));
  MO_TRY_ASSIGN(r.updated_at, st.get_i64(15));
  MO_TRY_ASSIGN(std::string steps, st.get_text(16));
  r.steps_done = split_steps(steps);
  return r;
}

sql::SqlResult<BundleFileRow> map_bundle_file_row(const sql::Statement& st) {
  BundleFileRow r;
  MO_TRY_ASSIGN(r.paper_id, st.get_i64(0));
  MO_TRY_ASSIGN(r.rel_path, st.get_text(1));
  MO_TRY_ASSIGN(r.kind, st.get_text(2));
  MO_TRY_ASSIGN(r.size, st.get_i64(3));
  MO_TRY_ASSIGN(r.sha256, st.get_text(4));
  return r;
}

// SUM over no rows is NULL, so COALESCE makes a paper without files read as 0.
constexpr std::string_view kBundleSize =
    "SELECT COALESCE(SUM(size), 0) FROM bundle_files WHERE paper_id = ?1";
// Kept by triggers on bundle_files: the bytes of every file of every bundle,
// and each paper's.
constexpr std::string_view kAllBundlesSize = "SELECT total FROM bundle_bytes WHERE id = 1";
constexpr std::string_view kSizeByPaper = "SELECT bytes FROM bundle_sizes";

// One integer from a statement with its parameters (0 without a row).
template <class... Args>
StoreResult<int64_t> one_integer(sql::Connection& c, std::string_view text, const Args&... args) {
  MO_TRY_ASSIGN(auto st, c.prepare(text));
  MO_TRY(st.bind_all(args...));
  MO_TRY_ASSIGN(bool row, st.step());
  // No row is a valid answer and counts as 0; a failed prepare, bind or step is still returned as
  // an error.
  if (!row) return 0;
  MO_TRY_ASSIGN(int64_t v, st.get_i64(0));
  return v;
}

}  // namespace

// These words are what the state column holds. bundle_state_from_text must know the same ones, or
// a saved state would read back as another.
std::string_view bundle_state_text(BundleState s) {
  switch (s) {
    case BundleState::Saving: return "saving";
    case BundleState::Ready: return "ready";
    case BundleState::Failed: return "failed";
  }
  return "saving";
}

// Text that is neither "ready" nor "failed", the empty text included, reads as Saving, so an
// unknown state never makes is_bundle_ready answer true.
BundleState bundle_state_from_text(std::string_view text) {
  if (text == "ready") return BundleState::Ready;
  if (text == "failed") return BundleState::Failed;
  return BundleState::Saving;
}

// Nothing is escaped, so a step name must not contain a comma: "a,b" as one step would come back
// from split_steps as two.
std::string join_steps(const std::vector<std::string>& steps) {
  return fmt::format("{}", fmt::join(steps, ","));
}

std::vector<std::string> split_steps(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound includes text.size() so that a start just past a final comma ends the loop normally.
  // For "a,,b," the pieces are "a", an empty one that is skipped, "b", and an empty one at offset
  // 5; start then becomes 6 and the loop stops with two steps.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    if (comma > start) out.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

int64_t count_steps(std::string_view text) {
  // A piece starts at a byte other than a comma that comes first or after
  // a comma. Counted without a branch per byte: the listing counts every
  // saved paper's steps.
  int64_t n = 0;
  // Starting as if a comma came before lets the first byte open a piece. For "a,,b" only 'a' and
  // 'b' follow a comma without being one, so the count is 2, the same as split_steps would give.
  char before = ',';
  for (char c : text) {
    n += static_cast<int64_t>((c != ',') & (before == ','));
    before = c;
  }
  return n;
}

// ---------------------------------------------------------------- bundle rows

StoreResult<std::optional<BundleRow>> get_bundle(LibraryStore& store, int64_t paper_id) {
  static const std::string text =
      fmt::format("SELECT {} FROM bundles WHERE paper_id = ?1", kBundleColumns);
  return store.read([&](sql::Connection& c) -> StoreResult<std::optional<BundleRow>> {
    MO_TRY_ASSIGN(auto st, c.prepare(text));
    MO_TRY(st.bind(1, paper_id));
    MO_TRY_ASSIGN(bool row, st.step());
    // A paper without a row is a success holding an empty optional, which lets callers tell "not
    // saved" from a read that failed.
    if (!row) return std::optional<BundleRow>();
    MO_TRY_ASSIGN(BundleRow r, map_bundle_row(st));
    return std::optional<BundleRow>(std::move(r));
  });
}

StoreResult<Unit> upsert_bundle(LibraryStore& store, const BundleRow& row, int64_t now) {
  std::string steps = join_steps(row.steps_done);
  return store.with([&](sql::Connection& c) -> StoreResult<Unit> {
    MO_TRY_ASSIGN(auto st, c.prepare(upsert_bundle_sql()));
    // The order follows ?1 to ?17 in the statement. The time stamp comes from `now`;
    // row.updated_at is ignored, so a row that was read and written back still gets a new time.
    MO_TRY(st.bind_all(row.paper_id, bundle_state_text(row.state), row.transcript_status,
                       row.transcript_reason, row.transcript_source_url,
                       row.transcript_total_chars, row.transcript_sha256, row.transcript_etag,
                       row.transcript_next_offset, row.pdf_status, row.pdf_reason, row.pdf_etag,
                       row.saved_at, row.checked_at, row.error, now, steps));
    MO_TRY(st.run());
    return Unit{};
  });
}

OfflineResult<Unit> save_bundle(LibraryStore& store, Clock& clock, const BundleRow& row) {
  MO_TRY(upsert_bundle(store, row, clock.unix_now()));
  return Unit{};
}

OfflineResult<bool> is_bundle_ready(LibraryStore& store, int64_t paper_id) {
  MO_TRY_ASSIGN(auto row, get_bundle(store, paper_id));
  // A paper without a row is simply not ready, not an error.
  return row && row->state == BundleState::Ready;
}

OfflineResult<BundleSummary> bundle_with_files(LibraryStore& store, int64_t paper_id,
                                               bool already_saved) {
  MO_TRY_ASSIGN(auto row, get_bundle(store, paper_id));
  // Unlike is_bundle_ready, a summary needs the row: without one the call fails before any files
  // are listed.
  if (!row) return fail(OfflineError::not_saved(paper_id));
  MO_TRY_ASSIGN(auto files, list_bundle_files(store, paper_id));
  BundleSummary s;
  s.transcript_status = std::move(row->transcript_status);
  s.transcript_reason = std::move(row->transcript_reason);
  s.pdf_status = std::move(row->pdf_status);
  s.pdf_reason = std::move(row->pdf_reason);
  s.paper_id = paper_id;
  s.file_count = static_cast<int64_t>(files.size());
  for (const BundleFileRow& f : files) {
    // A size of zero or less adds nothing to the bytes, though the file is still counted: sizes
    // 10, -3 and 5 give 15 bytes in 3 files.
    if (f.size > 0) s.total_bytes = text::sat_add(s.total_bytes, f.size);
  }
  s.already_saved = already_saved;
  return s;
}

// ---------------------------------------------------------------- sums and the cap

StoreResult<int64_t> bundle_size(LibraryStore& store, int64_t paper_id) {
  return store.read(
      [&](sql::Connection& c) { return one_integer(c, kBundleSize, paper_id); });
}

StoreResult<int64_t> other_bundles_size(LibraryStore& store, int64_t paper_id) {
  // The whole total less this paper's files: two indexed reads in one
  // snapshot instead of adding up every other paper's files.
  return store.read([&](sql::Connection& c) -> StoreResult<int64_t> {
    // Without the transaction a write could fall between the two reads. With a total of 100 and 30
    // of this paper's own, the others hold 70; if 20 bytes were added to this paper after the
    // total was read, the result would be 100 - 50 = 50.
    MO_TRY_ASSIGN(auto tx, sql::Transaction::begin(c));
    MO_TRY_ASSIGN(int64_t total, one_integer(c, kAllBundlesSize));
    MO_TRY_ASSIGN(int64_t own, one_integer(c, kBundleSize, paper_id));
    MO_TRY(tx.commit());
    return total - own;
  });
}

StoreResult<uint64_t> storage_used_bytes(LibraryStore& store) {
  return store.read([&](sql::Connection& c) -> StoreResult<uint64_t> {
    MO_TRY_ASSIGN(auto st, c.prepare(kSizeByPaper));
    uint64_t used = 0;
    // Added up here and not with SUM, so that a paper whose stored size is not positive can be
    // left out and the addition can saturate.
    for (;;) {
      MO_TRY_ASSIGN(bool row, st.step());
      if (!row) break;
      MO_TRY_ASSIGN(int64_t bytes, st.get_i64(0));
      if (bytes > 0) used = text::sat_add(used, static_cast<uint64_t>(bytes));
    }
    return used;
  });
}

std::optional<uint64_t> parse_storage_cap(std::string_view text) {
  return text::parse_u64_strict(text);
}

uint64_t storage_cap_bytes(LibraryStore& store, uint64_t default_cap) {
  auto stored = kv_get(store, kKeyStorageCap);
  // A failed read and a missing key both give the default, as does text that does not parse on the
  // next line. This function therefore has no error to report, and a broken setting never blocks a
  // save by itself.
  if (!stored || !*stored) return default_cap;
  return parse_storage_cap(**stored).value_or(default_cap);
}

// ---------------------------------------------------------------- bundle files

StoreResult<std::vector<BundleFileRow>> list_bundle_files(LibraryStore& store, int64_t paper_id) {
  return store.read([&](sql::Connection& c) -> StoreResult<std::vector<BundleFileRow>> {
    // The columns must stay in the order map_bundle_file_row reads them. Sorting by path gives the
    // same list order on each call, and a paper without files gives an empty list.
    MO_TRY_ASSIGN(auto st, c.prepare("SELECT paper_id, rel_path, kind, size, sha256 FROM "
                                     "bundle_files WHERE paper_id = ?1 ORDER BY rel_path"));
    MO_TRY(st.bind(1, paper_id));
    std::vector<BundleFileRow> out;
    for (;;) {
      MO_TRY_ASSIGN(bool row, st.step());
      if (!row) break;
      MO_TRY_ASSIGN(BundleFileRow r, map_bundle_file_row(st));
      out.push_back(std::move(r));
    }
    return out;
  });
}

StoreResult<std::optional<BundleFileRow>> get_bundle_file(LibraryStore& store, int64_t paper_id,
                                                          std::string_view rel_path) {
  return store.read([&](sql::Connection& c) -> StoreResult<std::optional<BundleFileRow>> {
    MO_TRY_ASSIGN(auto st, c.prepare("SELECT paper_id, rel_path, kind, size, sha256 FROM "
                                     "bundle_files WHERE paper_id = ?1 AND rel_path = ?2"));
    MO_TRY(st.bind_all(paper_id, rel_path));
    // One step is enough, since paper and path together name at most one row.
    MO_TRY_ASSIGN(bool row, st.step());
    if (!row) return std::optional<BundleFileRow>();
    MO_TRY_ASSIGN(BundleFileRow r, map_bundle_file_row(st));
    return std::optional<BundleFileRow>(std::move(r));
  });
}

OfflineResult<Unit> upsert_bundle_file(LibraryStore& store, int64_t paper_id,
                                       std::string_view rel_path, std::string_view kind,
                                       int64_t size, std::string_view sha256) {
  StoreResult<Unit> r = store.with([&](sql::Connection& c) -> StoreResult<Unit> {
    MO_TRY_ASSIGN(auto st, c.prepare(upsert_bundle_file_sql()));
    MO_TRY(st.bind_all(paper_id, rel_path, kind, size, sha256));
    MO_TRY(st.run());
    return Unit{};
  });
  // The lambda has to return the store's own result type; the error passes into OfflineResult only
  // here, outside it.
  MO_TRY(r);
  return Unit{};
}

StoreResult<Unit> delete_bundle_file(LibraryStore& store, int64_t paper_id,
                                     std::string_view rel_path) {
  // Deleting a row that is not there also succeeds. Only the database row goes; the file on disk
  // is not touched here.
  return store.with([&](sql::Connection& c) -> StoreResult<Unit> {
    MO_TRY_ASSIGN(auto st,
                  c.prepare("DELETE FROM bundle_files WHERE paper_id = ?1 AND rel_path = ?2"));
    MO_TRY(st.bind_all(paper_id, rel_path));
    MO_TRY(st.run());
    return Unit{};
  });
}

StoreResult<std::vector<int64_t>> list_bundle_paper_ids(LibraryStore& store) {
  return store.with([&](sql::Connection& c) -> StoreResult<std::vector<int64_t>> {
    // No filter on state: bundles still being saved and failed ones are listed along with the
    // ready ones, in rising order of id.
    MO_TRY_ASSIGN(auto st, c.prepare("SELECT paper_id FROM bundles ORDER BY paper_id"));
    std::vector<int64_t> ids;
    while (true) {
      MO_TRY_ASSIGN(bool row, st.step());
      if (!row) break;
      MO_TRY_ASSIGN(int64_t id, st.get_i64(0));
      ids.push_back(id);
    }
    return ids;
  });
}

}  // namespace mo::store
