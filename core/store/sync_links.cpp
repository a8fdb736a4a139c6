/*
 * Keeps sync links and their per-file entries in two tables, sync_links and sync_entries, turning
 * rows into structs and back. Listing the links runs on a reading connection; every other
 * operation takes the store's writing connection for its statements. Helpers that work on a
 * connection already in hand let an operation read an entry, alter it and write it back under one
 * hold of the lock. A PDF's record lives in the same entries table, serialized into the state
 * column of a row whose key is the path behind a fixed prefix, so it sits beside the plain entry
 * for that path.
 */
#include "core/store/sync_links.h"

#include <fmt/format.h>

#include <limits>

#include "core/store/sql_text.h"

namespace mo::store {

namespace {

// The order matters: map_sync_link_row reads these columns by position, so a column added or moved
// here must change the indexes there too.
constexpr std::string_view kLinkColumns =
    "id, project_id, folder, options_json, created_at, updated_at";
// Read by position in map_sync_entry. The insert in upsert_entry_sql spells out its own column
// list, so a new column has to be added in all three places.
constexpr std::string_view kEntryColumns =
    "link_id, rel_path, size, mtime, sha256, remote_etag, state, updated_at";

sql::SqlResult<SyncLinkRow> map_sync_link_row(const sql::Statement& st) {
  SyncLinkRow r;
  MO_TRY_ASSIGN(r.id, st.get_i64(0));
  MO_TRY_ASSIGN(r.project_id, st.get_i64(1));
  MO_TRY_ASSIGN(r.folder, st.get_text(2));
  MO_TRY_ASSIGN(r.options_json, st.get_text(3));
  MO_TRY_ASSIGN(r.created_at, st.get_i64(4));
  MO_TRY_ASSIGN(r.updated_at, st.get_i64(5));
  return r;
}

// Takes the row by value so that the folder can be moved out of it. The stored options text is
// parsed here, and updated_at is dropped, so a caller that needs it or the raw text has to use the
// row itself.
SyncLink link_from_row(SyncLinkRow row) {
  SyncLink l;
  l.id = row.id;
  l.project_id = row.project_id;
  l.folder = std::move(row.folder);
  l.options = sync::deserialize_link_options(row.options_json);
  l.created_at = row.created_at;
  return l;
}

// The hash and the remote etag may be NULL and come back as empty optionals; the other columns are
// read as plain values.
sql::SqlResult<SyncEntry> map_sync_entry(const sql::Statement& st) {
  SyncEntry e;
  MO_TRY_ASSIGN(e.link_id, st.get_i64(0));
  MO_TRY_ASSIGN(e.rel_path, st.get_text(1));
  MO_TRY_ASSIGN(e.size, st.get_i64(2));
  MO_TRY_ASSIGN(e.mtime, st.get_i64(3));
  MO_TRY_ASSIGN(e.sha256, st.get_opt_text(4));
  MO_TRY_ASSIGN(e.remote_etag, st.get_opt_text(5));
  MO_TRY_ASSIGN(e.state, st.get_text(6));
  MO_TRY_ASSIGN(e.updated_at, st.get_i64(7));
  return e;
}

// One statement serves both new and known files. On a second write for the same link and path the
// existing row is kept and its other columns are replaced, including with NULL when no hash or
// etag is given. SQLite accepts the conflict clause only while a unique key covers exactly link_id
// and rel_path.
const std::string& upsert_entry_sql() {
  static const std::string text = sql_lines({
      {0, "INSERT INTO sync_entries(link_id, rel_path, size, mtime, sha256, remote_etag, state, "
          "updated_at)"},
      {13, "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"},
      {13, "ON CONFLICT(link_id, rel_path) DO UPDATE SET size = excluded.size, mtime = "
           "excluded.mtime,"},
      {15, "sha256 = excluded.sha256, remote_etag = excluded.remote_etag, state = "
           "excluded.state,"},
      {15, "updated_at = excluded.updated_at"},
  });
  return text;
}

// Sizes come from file metadata as unsigned numbers; the column is signed.
int64_t size_as_i64(uint64_t size) {
  // Larger sizes are held at the signed maximum, since a plain cast would make them negative:
  // 9223372036854775808 is stored as 9223372036854775807.
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(size > kMax ? kMax : size);
}

}  // namespace

std::string pdf_entry_key(std::string_view rel_path) {
  std::string key(kPdfEntryPrefix);
  key.append(rel_path);
  return key;
}

// ---------------------------------------------------------------- links

StoreResult<std::vector<SyncLinkRow>> list_sync_link_rows(LibraryStore& store) {
  static const std::string text = fmt::format("SELECT {} FROM sync_links ORDER BY id", kLinkColumns);
  return store.read([&](sql::Connection& c) -> StoreResult<std::vector<SyncLinkRow>> {
    MO_TRY_ASSIGN(auto st, c.prepare(text));
    std::vector<SyncLinkRow> out;
    for (;;) {
      MO_TRY_ASSIGN(bool row, st.step());
      if (!row) break;
      MO_TRY_ASSIGN(SyncLinkRow r, map_sync_link_row(st));
      out.push_back(std::move(r));
    }
    return out;
  });
}

// Each row's options are parsed after the read has ended, so no connection is held for that work.
Result<std::vector<SyncLink>, sync::LinkError> list_sync_links(LibraryStore& store) {
  MO_TRY_ASSIGN(auto rows, list_sync_link_rows(store));
  std::vector<SyncLink> out;
  out.reserve(rows.size());
  for (SyncLinkRow& r : rows) out.push_back(link_from_row(std::move(r)));
  return out;
}

// Two outcomes are told apart: a failed query carries the store's error, while a query that worked
// but found no row becomes not_linked with the id asked for. Hence the optional inside the result.
Result<SyncLink, sync::LinkError> get_sync_link(LibraryStore& store, int64_t link_id) {
  static const std::string text = fmt::format("SELECT {} FROM sync_links WHERE id = ?1", kLinkColumns);
  auto row = store.with([&](sql::Connection& c) -> StoreResult<std::optional<SyncLinkRow>> {
    MO_TRY_ASSIGN(auto st, c.prepare(text));
    MO_TRY(st.bind(1, link_id));
    MO_TRY_ASSIGN(bool found, st.step());
    if (!found) return std::optional<SyncLinkRow>();
    MO_TRY_ASSIGN(SyncLinkRow r, map_sync_link_row(st));
    return std::optional<SyncLinkRow>(std::move(r));
  });
  if (!row) return fail(sync::LinkError(row.error()));
  if (!*row) return fail(sync::LinkError::not_linked(link_id));
  return link_from_row(std::move(**row));
}

StoreResult<int64_t> insert_sync_link(LibraryStore& store, int64_t project_id,
                                      std::string_view folder, std::string_view options_json,
                                      int64_t now) {
  return store.with([&](sql::Connection& c) -> StoreResult<int64_t> {
    // ?4 is used twice, so a new link starts with created_at equal to updated_at and four values
    // fill five columns.
    MO_TRY_ASSIGN(auto st, c.prepare("INSERT INTO sync_links(project_id, folder, options_json, "
                                     "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4)"));
    MO_TRY(st.bind_all(project_id, folder, options_json, now));
    MO_TRY(st.run());
    // SQLite keeps this id per connection, so it has to be read before the lock is released;
    // another operation's insert could replace it afterwards.
    return c.last_insert_rowid();
  });
}

StoreResult<bool> update_sync_link_options(LibraryStore& store, int64_t link_id,
                                           std::string_view options_json, int64_t now) {
  return store.with([&](sql::Connection& c) -> StoreResult<bool> {
    MO_TRY_ASSIGN(auto st, c.prepare("UPDATE sync_links SET options_json = ?2, updated_at = ?3 "
                                     "WHERE id = ?1"));
    MO_TRY(st.bind_all(link_id, options_json, now));
    MO_TRY(st.run());
    // SQLite counts the rows matched by the WHERE clause even when the new values equal the old
    // ones, so false means that no link has this id, not that the options were unchanged.
    return c.changes() > 0;
  });
}

// Deleting an id that has no row succeeds as well.
StoreResult<Unit> delete_sync_link(LibraryStore& store, int64_t link_id) {
  return store.with([&](sql::Connection& c) -> StoreResult<Unit> {
    MO_TRY_ASSIGN(auto st, c.prepare("DELETE FROM sync_links WHERE id = ?1"));
    MO_TRY(st.bind(1, link_id));
    MO_TRY(st.run());
    return Unit{};
  });
}

// ---------------------------------------------------------------- entries

namespace {

// Works on the caller's connection and takes no lock. The store's mutex is not recursive, so code
// already inside a `with` callback must use this and not get_sync_entry. A missing row is an empty
// optional, not an error.
StoreResult<std::optional<SyncEntry>> get_entry_on(sql::Connection& c, int64_t link_id,
                                                   std::string_view rel_path) {
  static const std::string text =
      fmt::format("SELECT {} FROM sync_entries WHERE link_id = ?1 AND rel_path = ?2", kEntryColumns);
  MO_TRY_ASSIGN(auto st, c.prepare(text));
  MO_TRY(st.bind_all(link_id, rel_path));
  MO_TRY_ASSIGN(bool row, st.step());
  if (!row) return std::optional<SyncEntry>();
  MO_TRY_ASSIGN(SyncEntry e, map_sync_entry(st));
  return std::optional<SyncEntry>(std::move(e));
}

// The writing counterpart of get_entry_on: the caller holds the lock, supplies the time and
// decides whether a transaction surrounds the write.
StoreResult<Unit> upsert_entry_on(sql::Connection& c, int64_t link_id, std::string_view rel_path,
                                  int64_t size, int64_t mtime,
                                  const std::optional<std::string>& sha256,
                                  const std::optional<std::string>& remote_etag,
                                  std::string_view state, int64_t now) {
  MO_TRY_ASSIGN(auto st, c.prepare(upsert_entry_sql()));
  MO_TRY(st.bind_all(link_id, rel_path, size, mtime, sha256, remote_etag, state, now));
  MO_TRY(st.run());
  return Unit{};
}

}  // namespace

StoreResult<std::optional<SyncEntry>> get_sync_entry(LibraryStore& store, int64_t link_id,
                                                     std::string_view rel_path) {
  return store.with([&](sql::Connection& c) { return get_entry_on(c, link_id, rel_path); });
}

// There is no filter on the key, so rows holding PDF records are returned along with the plain
// file entries.
StoreResult<std::vector<SyncEntry>> list_sync_entries(LibraryStore& store, int64_t link_id) {
  static const std::string text =
      fmt::format("SELECT {} FROM sync_entries WHERE link_id = ?1 ORDER BY rel_path", kEntryColumns);
  return store.with([&](sql::Connection& c) -> StoreResult<std::vector<SyncEntry>> {
    MO_TRY_ASSIGN(auto st, c.prepare(text));
    MO_TRY(st.bind(1, link_id));
    std::vector<SyncEntry> out;
    for (;;) {
      MO_TRY_ASSIGN(bool row, st.step());
      if (!row) break;
      MO_TRY_ASSIGN(SyncEntry e, map_sync_entry(st));
      out.push_back(std::move(e));
    }
    return out;
  });
}

// Pages by key, not by offset: `after` is the full rel_path of the last row received, prefix
// included, or empty for the first page. The lock is released between pages, yet rows added or
// removed meanwhile do not shift the position of the next one.
StoreResult<std::vector<SyncEntry>> list_sync_entries_page(LibraryStore& store, int64_t link_id,
                                                           std::string_view prefix,
                                                           const std::optional<std::string>& after,
                                                           int64_t limit) {
  // The first page includes a key equal to the prefix itself; later pages use a strict comparison
  // so that the last row already received is not returned again.
  static const std::string first_page = fmt::format(
      "SELECT {} FROM sync_entries WHERE link_id = ?1 AND rel_path >= ?2 AND rel_path < ?3 "
      "ORDER BY rel_path LIMIT ?4",
      kEntryColumns);
  static const std::string next_page = fmt::format(
      "SELECT {} FROM sync_entries WHERE link_id = ?1 AND rel_path > ?2 AND rel_path < ?3 "
      "ORDER BY rel_path LIMIT ?4",
      kEntryColumns);
  // Every key with the prefix sorts below the prefix with its last byte raised.
  std::string upper(prefix);
  // This forms the exclusive upper bound: the prefix "ab/" gives "ab0", so "ab/x" falls inside the
  // range and "ab0" outside. The prefix must have at least one byte.
  upper.back() = static_cast<char>(static_cast<unsigned char>(upper.back()) + 1);
  return store.with([&](sql::Connection& c) -> StoreResult<std::vector<SyncEntry>> {
    MO_TRY_ASSIGN(auto st, c.prepare(after ? next_page : first_page));
    MO_TRY(st.bind_all(link_id, after ? std::string_view(*after) : prefix, std::string_view(upper),
                       limit));
    std::vector<SyncEntry> out;
    for (;;) {
      MO_TRY_ASSIGN(bool row, st.step());
      if (!row) break;
      MO_TRY_ASSIGN(SyncEntry e, map_sync_entry(st));
      out.push_back(std::move(e));
    }
    return out;
  });
}

Result<Unit, std::string> upsert_sync_entry(LibraryStore& store, Clock& clock, int64_t link_id,
                                            std::string_view rel_path, int64_t size, int64_t mtime,
                                            const std::optional<std::string>& sha256,
                                            const std::optional<std::string>& remote_etag,
                                            std::string_view state) {
  // The clock is read before the lock: a clock never waits on the store.
  int64_t now = clock.unix_now();
  // The store's error leaves here as display text, so callers cannot tell its kinds apart.
  auto r = store.with([&](sql::Connection& c) {
    return upsert_entry_on(c, link_id, rel_path, size, mtime, sha256, remote_etag, state, now);
  });
  if (!r) return fail(r.error().display());
  return Unit{};
}

StoreResult<Unit> delete_sync_entry(LibraryStore& store, int64_t link_id,
                                    std::string_view rel_path) {
  return store.with([&](sql::Connection& c) -> StoreResult<Unit> {
    MO_TRY_ASSIGN(auto st,
                  c.prepare("DELETE FROM sync_entries WHERE link_id = ?1 AND rel_path = ?2"));
    MO_TRY(st.bind_all(link_id, rel_path));
    MO_TRY(st.run());
    return Unit{};
  });
}

// Size, modification time and hash come from the given entry, but its own path, state and etag are
// not used: the key is built from rel_path, the state is the serialized record, and the etag is
// stored as NULL.
Result<Unit, std::string> save_pdf_record(LibraryStore& store, Clock& clock, int64_t link_id,
                                          std::string_view rel_path, const SyncEntry& entry,
                                          const sync::PdfRecord& record) {
  return upsert_sync_entry(store, clock, link_id, pdf_entry_key(rel_path), entry.size, entry.mtime,
                           entry.sha256, std::nullopt, sync::serialize_pdf_record(record));
}

// Returns false, without calling `change`, when there is no row for the PDF or its state cannot be
// read as a record. `change` runs while the store's lock is held, so it must be short and must not
// call a store operation, which would wait for the same lock.
StoreResult<bool> update_pdf_record(LibraryStore& store, Clock& clock, int64_t link_id,
                                    std::string_view rel_path,
                                    const std::function<void(sync::PdfRecord&)>& change) {
  const std::string key = pdf_entry_key(rel_path);
  int64_t now = clock.unix_now();
  return store.with([&](sql::Connection& c) -> StoreResult<bool> {
    // Reading and writing under one hold of the lock keeps another writer from changing the record
    // in between and having its change overwritten.
    MO_TRY_ASSIGN(auto row, get_entry_on(c, link_id, key));
    if (!row) return false;
    auto record = sync::deserialize_pdf_record(row->state);
    if (!record) return false;
    change(*record);
    MO_TRY(upsert_entry_on(c, link_id, key, row->size, row->mtime, row->sha256, std::nullopt,
                           sync::serialize_pdf_record(*record), now));
    return true;
  });
}

// Like save_pdf_record, but with the file's details taken from a scan, whose unsigned size is
// clamped to fit the column.
Result<Unit, std::string> save_scanned_pdf_record(LibraryStore& store, Clock& clock,
                                                  int64_t link_id, const sync::ScannedFile& file,
                                                  const sync::PdfRecord& record) {
  return upsert_sync_entry(store, clock, link_id, pdf_entry_key(file.path), size_as_i64(file.size),
                           file.mtime, file.sha256, std::nullopt,
                           sync::serialize_pdf_record(record));
}

// Moves records to the paths in `carried` and removes those in `gone`, in one transaction. The
// deletions run last, so a path that is also a target in `carried` must not be in `gone`, or its
// new row would be removed. An old path is not cleared by the move itself: it goes only if listed
// in `gone`, and is overwritten if another record moves onto it.
Result<Unit, std::string> carry_pdf_records(LibraryStore& store, Clock& clock, int64_t link_id,
                                            const std::vector<CarriedPdfRecord>& carried,
                                            const std::vector<std::string>& gone) {
  int64_t now = clock.unix_now();
  auto r = store.with([&](sql::Connection& c) -> StoreResult<Unit> {
    MO_TRY_ASSIGN(auto tx, sql::Transaction::begin(c));
    // Every record as it is now (a user's action may have changed it since
    // the pass read the entries), all read before any is written: two PDFs
    // that swapped names each take the other's.
    std::vector<std::string> states;
    states.reserve(carried.size());
    for (const CarriedPdfRecord& m : carried) {
      MO_TRY_ASSIGN(auto source, get_entry_on(c, link_id, pdf_entry_key(m.from)));
      std::optional<sync::PdfRecord> current;
      // The caller's copy of the record is the fallback when the old row is missing or its state
      // cannot be read.
      if (source)
        if (auto read = sync::deserialize_pdf_record(source->state)) current = std::move(*read);
      // One state is pushed for each carried record, in order, since the writing loop pairs them
      // by index. With a.pdf and b.pdf swapped, states[0] holds what a.pdf had and is written to
      // b.pdf, and states[1] the reverse.
      states.push_back(sync::serialize_pdf_record(current ? *current : m.record));
    }
    for (size_t i = 0; i < carried.size(); ++i) {
      const sync::ScannedFile& file = carried[i].file;
      MO_TRY(upsert_entry_on(c, link_id, pdf_entry_key(file.path), size_as_i64(file.size),
                             file.mtime, file.sha256, std::nullopt, states[i], now));
    }
    MO_TRY_ASSIGN(auto del, c.prepare("DELETE FROM sync_entries WHERE link_id = ?1 AND rel_path = ?2"));
    for (const std::string& path : gone) {
      MO_TRY(del.bind_all(link_id, pdf_entry_key(path)));
      MO_TRY(del.run());
      // The statement is prepared once and used for each path; SQLite refuses new bindings on a
      // statement that has been stepped and not reset.
      MO_TRY(del.reset());
    }
    MO_TRY(tx.commit());
    return Unit{};
  });
  if (!r) return fail(r.error().display());
  return Unit{};
}

}  // namespace mo::store
