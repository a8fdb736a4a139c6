// The per-link records of the project files sync in the settings table:
// when and why the project's Files area was last found unavailable, and the
// report of the link's last project files pass (who each file is has a
// record of its own: known_files.h).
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

namespace mo::sync {

// "sync.files_unavail.{link_id}": ["not_in_plan",1767225600], the reason and
// the Unix time it was recorded.
std::string files_unavailable_key(int64_t link_id);
// "sync.files.{link_id}": the last FilesReport as compact JSON.
std::string files_report_key(int64_t link_id);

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
