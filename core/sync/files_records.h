// The per-link records of the project files sync in the settings table:
// when and why the project's Files area was last found unavailable, the
// report of the link's last project files pass, and the files of the Files
// folder found in places the walk refuses.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/json_writer.h"
#include "core/store/store.h"
#include "core/sync/files_report.h"
#include "core/sync/refused_places.h"

namespace mo::sync {

// "sync.files_unavail.{link_id}": ["not_in_plan",1767225600], the reason and
// the Unix time it was recorded.
std::string files_unavailable_key(int64_t link_id);
// "sync.files.{link_id}": the last FilesReport as compact JSON.
std::string files_report_key(int64_t link_id);

// "sync.files_found.{link_id}": the known files missing from their paths
// whose deletion on the service waits because a look found them in a place
// the walk refuses, each with the file found there (its path below the
// Files folder in hexadecimal bytes, its device, inode and birth time):
// [["x.txt","636166e92f782e747874",2049,131077,1767607200123456789]].
std::string files_found_key(int64_t link_id);

// "sync.files_ids.{link_id}": who each file of the Files folder was when a
// pass last saw it at its path (its device, inode and birth time), by path,
// kept while its entry lasts: [["notes/x.txt",2049,131077,1767607200123456789]].
// A known file moved into a refused place and edited there before any
// pass saw it there is still known by it, across restarts.
std::string files_ids_key(int64_t link_id);
// "sync.files_placed.{link_id}": the same for the files a pass put in
// place itself (downloads, conflict copies) since that record was last
// written, each before its entry said it was synced; folded into it later.
std::string files_placed_key(int64_t link_id);
// "sync.files_seen.{link_id}": when the last pass's walk began (the first
// record, with an empty path), and, for each known file missing from its
// path since, when a walk last saw it there, all in nanoseconds of the
// file system's clock: [["",1767607200123456789],["x.txt",1767600000000000000]].
// A file made in a refused place after that time may be the missing file,
// saved anew under another name.
std::string files_seen_key(int64_t link_id);

// By the file's path.
using FileIdentities = std::map<std::string, FileIdentity>;

// Writes a record of identities entry by entry, in path order.
class FileIdentitiesWriter {
 public:
  FileIdentitiesWriter();
  void add(std::string_view path, const FileIdentity& who);
  // The record's text; the writer is done with.
  std::string finish();

 private:
  std::string text_;
  json::CompactWriter out_{text_};
  bool first_ = true;
};
std::string serialize_file_identities(const FileIdentities& ids);
// None unless it is exactly such a list (paths once each).
std::optional<FileIdentities> parse_file_identities(std::string_view text);

// When the last walk began, and when each known file missing from its path
// was last seen there.
struct FilesSeen {
  int64_t walked_at = 0;  // 0: no walk yet
  std::map<std::string, int64_t> missing;
  bool operator==(const FilesSeen&) const = default;
};
std::string serialize_files_seen(const FilesSeen& seen);
// None unless it is exactly such a list (paths once each, the walk first).
std::optional<FilesSeen> parse_files_seen(std::string_view text);

// By the known file's path.
using FoundFiles = std::map<std::string, FoundFile>;
std::string serialize_found_files(const FoundFiles& found);
// None unless it is exactly such a list (paths once each).
std::optional<FoundFiles> parse_found_files(std::string_view text);
// Empty when the record is missing or does not read (nothing is then held
// but what a look finds again).
FoundFiles load_found_files(store::LibraryStore& store, std::string_view key);
// Writes the record, or removes it when `found` is empty. A store error is
// dropped: the next pass writes again.
void save_found_files(store::LibraryStore& store, std::string_view key, const FoundFiles& found);

struct FilesUnavailableRecord {
  FilesUnavailableReason reason = FilesUnavailableReason::NotInPlan;
  int64_t recorded_at = 0;  // Unix seconds
  bool operator==(const FilesUnavailableRecord&) const = default;
};

std::string serialize_files_unavailable(const FilesUnavailableRecord& record);
// Exactly a two-element array of a reason string and a signed 64-bit integer,
// whitespace allowed around the tokens; anything else is none.
std::optional<FilesUnavailableRecord> parse_files_unavailable(std::string_view text);

// The record under `key`; none when it is missing, the store cannot read it
// or it does not parse, so the caller asks the service again.
std::optional<FilesUnavailableRecord> load_files_unavailable(store::LibraryStore& store,
                                                             std::string_view key);

// Whether a record made at `recorded_at` still stands at `now`: younger than
// `recheck_secs`. A record from the future (the clock was set back) stands
// until the clock is `recheck_secs` past it. Never overflows.
bool files_unavailable_is_recent(int64_t recorded_at, int64_t now, int64_t recheck_secs);

// Stores the report under `key`. A store error is dropped: the previous
// report stays, and the next pass writes again.
void save_files_report(store::LibraryStore& store, std::string_view key, const FilesReport& report);

// Records that the link's Files area is unavailable now (the clock's Unix
// time), stores the empty unavailable report as the link's last report and
// returns it. Store errors are dropped; the report is returned all the same.
FilesReport mark_files_unavailable(store::LibraryStore& store, Clock& clock, int64_t link_id,
                                   FilesUnavailableReason reason);

}  // namespace mo::sync
