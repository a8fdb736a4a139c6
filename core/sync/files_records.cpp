/*
 * Keeps two records per link in the store's key-value table: why and when the Files area was found
 * unavailable, and the last report. The unavailable record is a small JSON array written by hand
 * and read back strictly, and its age decides whether it still stands. mark_files_unavailable
 * writes both records for one event.
 */
#include "core/sync/files_records.h"

#include <fmt/format.h>

#include "core/store/kv.h"

namespace mo::sync {

std::string files_unavailable_key(int64_t link_id) {
  return store::sync_key("files_unavail", link_id);
}

std::string files_report_key(int64_t link_id) { return store::sync_key("files", link_id); }

std::string serialize_files_unavailable(const FilesUnavailableRecord& record) {
  // The reason goes between the quotes unescaped, which holds as long as the reason names need no
  // JSON escaping.
  return fmt::format("[\"{}\",{}]", files_unavailable_reason_text(record.reason),
                     record.recorded_at);
}

namespace {

json::JResult<FilesUnavailableRecord> read_unavailable_record(json::Reader& r) {
  MO_TRY(r.begin_array("a tuple of 2 elements"));
  FilesUnavailableRecord record;
  size_t n = 0;
  for (;;) {
    MO_TRY_ASSIGN(bool more, r.next_element());
    if (!more) break;
    // The count of elements read so far decides what the next must be: first the reason, then the
    // time; a third is an error.
    if (n == 0) {
      MO_TRY_ASSIGN(std::string name, r.read_string());
      auto reason = files_unavailable_reason_from_text(name);
      if (!reason) return fail(r.error_here(fmt::format("unknown variant `{}`", name)));
      record.reason = *reason;
    } else if (n == 1) {
      MO_TRY_ASSIGN(record.recorded_at, r.read_i64());
    } else {
      return fail(r.too_many_elements(n + 1));
    }
    ++n;
  }
  // Catches arrays that end early, such as [] or one with a reason and no time.
  if (n != 2) return fail(r.error_here(fmt::format("invalid length {}, expected 2 elements", n)));
  MO_TRY(r.finish());
  return record;
}

}  // namespace

std::optional<FilesUnavailableRecord> parse_files_unavailable(std::string_view text) {
  json::Reader r(text);
  auto record = read_unavailable_record(r);
  if (!record) return std::nullopt;
  return *record;
}

std::optional<FilesUnavailableRecord> load_files_unavailable(store::LibraryStore& store,
                                                             std::string_view key) {
  auto text = store::kv_get(store, key);
  // The outer check is a failed read, the inner one a missing key; both count as no record.
  if (!text || !*text) return std::nullopt;
  return parse_files_unavailable(**text);
}

bool files_unavailable_is_recent(int64_t recorded_at, int64_t now, int64_t recheck_secs) {
  int64_t age = 0;
  // Only a huge gap overflows: far in the future stands, far in the past does not.
  if (__builtin_sub_overflow(now, recorded_at, &age)) return recorded_at > now;
  // With recheck_secs 3600, a record made at 1000 stands at 4599 and no longer at 4600. At 900 its
  // age is -100, so it stands as well.
  return age < recheck_secs;
}

void save_files_report(store::LibraryStore& store, std::string_view key, const FilesReport& report) {
  (void)store::kv_set(store, key, serialize_files_report(report));
}

FilesReport mark_files_unavailable(store::LibraryStore& store, Clock& clock, int64_t link_id,
                                   FilesUnavailableReason reason) {
  FilesUnavailableRecord record{reason, clock.unix_now()};
  (void)store::kv_set(store, files_unavailable_key(link_id), serialize_files_unavailable(record));
  FilesReport report = FilesReport::unavailable(reason);
  save_files_report(store, files_report_key(link_id), report);
  return report;
}

}  // namespace mo::sync
