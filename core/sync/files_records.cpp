#include "core/sync/files_records.h"

#include <fmt/format.h>

#include "core/base/crypto.h"
#include "core/store/kv.h"

namespace mo::sync {

std::string files_unavailable_key(int64_t link_id) {
  return store::sync_key("files_unavail", link_id);
}

std::string files_report_key(int64_t link_id) { return store::sync_key("files", link_id); }

std::string files_found_key(int64_t link_id) { return store::sync_key("files_found", link_id); }

std::string files_ids_key(int64_t link_id) { return store::sync_key("files_ids", link_id); }

std::string files_placed_key(int64_t link_id) { return store::sync_key("files_placed", link_id); }

std::string files_seen_key(int64_t link_id) { return store::sync_key("files_seen", link_id); }

FileIdentitiesWriter::FileIdentitiesWriter() { out_.raw("["); }

void FileIdentitiesWriter::add(std::string_view path, const FileIdentity& who) {
  out_.raw(first_ ? "[" : ",[");
  first_ = false;
  out_.string(path);
  out_.raw(",");
  out_.integer(who.dev);
  out_.raw(",");
  out_.integer(who.ino);
  out_.raw(",");
  out_.integer(who.born);
  out_.raw("]");
}

std::string FileIdentitiesWriter::finish() {
  out_.raw("]");
  out_.flush();
  return std::move(text_);
}

std::string serialize_file_identities(const FileIdentities& ids) {
  FileIdentitiesWriter w;
  for (const auto& [path, who] : ids) w.add(path, who);
  return w.finish();
}

namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const size_t hi = kHexDigits.find(hex[i]), lo = kHexDigits.find(hex[i + 1]);
    if (hi == std::string_view::npos || lo == std::string_view::npos) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

// A list of records, each an array of exactly `fields` elements: `field(n)`
// reads the nth of a record, `done()` takes the record once it is whole.
template <class Field, class Done>
json::JResult<Unit> read_records(json::Reader& r, std::string_view list_what, std::string_view record_what,
                                 size_t fields, Field&& field, Done&& done) {
  MO_TRY(r.begin_array(list_what));
  for (;;) {
    MO_TRY_ASSIGN(bool more, r.next_element());
    if (!more) break;
    MO_TRY(r.begin_array(record_what));
    size_t n = 0;
    for (;;) {
      MO_TRY_ASSIGN(bool more_fields, r.next_element());
      if (!more_fields) break;
      if (n == fields) return fail(r.too_many_elements(n + 1));
      MO_TRY(field(n));
      ++n;
    }
    if (n != fields) return fail(r.error_here(fmt::format("invalid length {}, expected {} elements", n, fields)));
    MO_TRY(done());
  }
  MO_TRY(r.finish());
  return Unit{};
}

json::JResult<FoundFiles> read_found_files(json::Reader& r) {
  FoundFiles out;
  std::string path, hex;
  FoundFile file;
  auto field = [&](size_t n) -> json::JResult<Unit> {
    if (n == 0) {
      MO_TRY_ASSIGN(path, r.read_string());
    } else if (n == 1) {
      MO_TRY_ASSIGN(hex, r.read_string());
    } else if (n == 2) {
      MO_TRY_ASSIGN(file.dev, r.read_u64());
    } else if (n == 3) {
      MO_TRY_ASSIGN(file.ino, r.read_u64());
    } else {
      MO_TRY_ASSIGN(file.born, r.read_i64());
    }
    return Unit{};
  };
  auto done = [&]() -> json::JResult<Unit> {
    auto raw = from_hex(hex);
    if (!raw || raw->empty()) return fail(r.error_here("not a path in hexadecimal bytes"));
    file.raw = std::move(*raw);
    if (!out.emplace(std::move(path), std::move(file)).second) return fail(r.error_here("a path given twice"));
    file = FoundFile{};
    return Unit{};
  };
  MO_TRY(read_records(r, "a list of found files", "a found file", 5, field, done));
  return out;
}

json::JResult<FileIdentities> read_file_identities(json::Reader& r) {
  FileIdentities out;
  std::string path;
  FileIdentity who;
  auto field = [&](size_t n) -> json::JResult<Unit> {
    if (n == 0) {
      MO_TRY_ASSIGN(path, r.read_string());
    } else if (n == 1) {
      MO_TRY_ASSIGN(who.dev, r.read_u64());
    } else if (n == 2) {
      MO_TRY_ASSIGN(who.ino, r.read_u64());
    } else {
      MO_TRY_ASSIGN(who.born, r.read_i64());
    }
    return Unit{};
  };
  auto done = [&]() -> json::JResult<Unit> {
    // Written in path order: each one goes at the end.
    if (!out.empty() && !(out.rbegin()->first < path)) {
      if (!out.emplace(std::move(path), who).second) return fail(r.error_here("a path given twice"));
    } else {
      out.emplace_hint(out.end(), std::move(path), who);
    }
    return Unit{};
  };
  MO_TRY(read_records(r, "a list of file identities", "a file identity", 4, field, done));
  return out;
}

json::JResult<FilesSeen> read_files_seen(json::Reader& r) {
  FilesSeen out;
  bool first = true;
  std::string path;
  int64_t at = 0;
  auto field = [&](size_t n) -> json::JResult<Unit> {
    if (n == 0) {
      MO_TRY_ASSIGN(path, r.read_string());
    } else {
      MO_TRY_ASSIGN(at, r.read_i64());
    }
    return Unit{};
  };
  auto done = [&]() -> json::JResult<Unit> {
    if (first != path.empty()) return fail(r.error_here("the walk's time first, then paths"));
    if (first)
      out.walked_at = at;
    else if (!out.missing.emplace(std::move(path), at).second)
      return fail(r.error_here("a path given twice"));
    first = false;
    path.clear();
    return Unit{};
  };
  MO_TRY(read_records(r, "a list of times seen", "a time seen", 2, field, done));
  if (first) return fail(r.error_here("no walk's time"));
  return out;
}

}  // namespace

std::string serialize_files_seen(const FilesSeen& seen) {
  json::OrderedJson list = json::OrderedJson::array();
  list.push_back(json::OrderedJson::array({"", seen.walked_at}));
  for (const auto& [path, at] : seen.missing) list.push_back(json::OrderedJson::array({path, at}));
  return json::to_compact(list);
}

std::optional<FilesSeen> parse_files_seen(std::string_view text) {
  json::Reader r(text);
  auto seen = read_files_seen(r);
  if (!seen) return std::nullopt;
  return std::move(*seen);
}

std::optional<FileIdentities> parse_file_identities(std::string_view text) {
  json::Reader r(text);
  auto ids = read_file_identities(r);
  if (!ids) return std::nullopt;
  return std::move(*ids);
}

std::string serialize_found_files(const FoundFiles& found) {
  json::OrderedJson list = json::OrderedJson::array();
  for (const auto& [path, file] : found)
    list.push_back(json::OrderedJson::array({path, crypto::hex_lower(file.raw), file.dev, file.ino, file.born}));
  return json::to_compact(list);
}

std::optional<FoundFiles> parse_found_files(std::string_view text) {
  json::Reader r(text);
  auto found = read_found_files(r);
  if (!found) return std::nullopt;
  return std::move(*found);
}

FoundFiles load_found_files(store::LibraryStore& store, std::string_view key) {
  auto text = store::kv_get(store, key);
  if (!text || !*text) return {};
  return parse_found_files(**text).value_or(FoundFiles{});
}

void save_found_files(store::LibraryStore& store, std::string_view key, const FoundFiles& found) {
  if (found.empty())
    (void)store::kv_delete(store, key);
  else
    (void)store::kv_set(store, key, serialize_found_files(found));
}

std::string serialize_files_unavailable(const FilesUnavailableRecord& record) {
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
  if (!text || !*text) return std::nullopt;
  return parse_files_unavailable(**text);
}

bool files_unavailable_is_recent(int64_t recorded_at, int64_t now, int64_t recheck_secs) {
  int64_t age = 0;
  // Only a huge gap overflows: far in the future stands, far in the past does not.
  if (__builtin_sub_overflow(now, recorded_at, &age)) return recorded_at > now;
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
