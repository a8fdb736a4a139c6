// Writing a saved paper's files: every file goes through one writer that
// checks the storage cap, confines the path to the bundle folder, replaces
// the file in one rename and records its size and SHA-256 in the store. Also
// the bookkeeping of a save's finished steps and quiet removal of files and
// whole bundle folders.
//
// Everything here blocks the calling thread on disk and store work; a save
// runs on a task thread of its own, never on the GTK thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/events.h"
#include "core/base/clock.h"
#include "core/base/json.h"
#include "core/offline/cancel_set.h"
#include "core/offline/errors.h"
#include "core/store/bundles.h"
#include "core/store/store.h"

namespace mo::offline {

// The bundle one save writes into and the room it has: the store that
// records its files, the paper's bundle folder, the bytes every other
// paper's bundle takes (measured once when the save starts) and the cap.
struct BundleTarget {
  store::LibraryStore& store;
  std::filesystem::path dir;
  int64_t paper_id = 0;
  uint64_t others_bytes = 0;
  uint64_t cap = 0;
};

// Bytes left under the cap: cap minus the other papers' bytes and this
// paper's recorded bytes (read afresh, so files written earlier in the same
// save count); 0 once they reach the cap. The sums saturate rather than wrap.
OfflineResult<uint64_t> storage_room_left(const BundleTarget& t);

// CapExceeded(cap) when `new_bytes` on top of the other papers' bytes and
// this paper's recorded bytes would pass the cap; reaching it exactly is
// allowed. A file about to be replaced still counts with its old size.
OfflineResult<Unit> check_storage_cap(const BundleTarget& t, uint64_t new_bytes);

// Writes `bytes` as `rel_path` under the bundle folder and records it with
// `kind`, its size and SHA-256. In order: the cap (nothing touched on
// refusal), the path (UnsafePath), the folders, "<name>.tmp" written and
// renamed over the target (on failure the .tmp is removed and the old file
// and its row stay), then the row. Folders inside the bundle are never
// reached through a symbolic link.
OfflineResult<Unit> write_bundle_file(const BundleTarget& t, std::string_view rel_path,
                                      std::string_view kind, std::string_view bytes);

// `value` pretty-printed (two spaces, keys in byte order, no final newline)
// and written with write_bundle_file.
OfflineResult<Unit> write_bundle_json(const BundleTarget& t, std::string_view rel_path,
                                      std::string_view kind, const json::SortedJson& value);

// Removes one file (a symbolic link itself, never what it points to);
// every failure, a missing file included, is ignored. Callers that must know
// look again.
void remove_bundle_file(const std::filesystem::path& path);

// Removes a folder with everything in it without following any symbolic
// link inside it (a link is removed, its target left alone). Failures are
// ignored; true when nothing is left at `path`.
bool remove_bundle_tree(const std::filesystem::path& path);
// Reached after each entry a folder removal took away (for kill tests).
inline constexpr std::string_view kHookTreeEntryRemoved = "offline.tree.entry_removed";

// The save steps, in the order a save runs them.
inline constexpr std::string_view kSaveSteps[] = {
    "meta", "transcript", "figures", "pdf", "insights",
    "references", "citations", "evidence", "index", "manifest"};

// Adds `step` to the bundle's finished steps unless already listed, then
// writes the bundle row (also when nothing was added).
OfflineResult<Unit> record_step_done(store::LibraryStore& store, Clock& clock,
                                     store::BundleRow& bundle, std::string_view step);

bool steps_contain(const std::vector<std::string>& steps, std::string_view step);

// The progress stage reported when a step finishes: the stage of the same
// name for meta … evidence, Index for "index", "manifest" and anything else.
app::OfflineStage stage_of_step(std::string_view step);

// Whether the user cancelled the save of this paper.
bool is_cancel_requested(const CancelSet& cancels, int64_t paper_id);

}  // namespace mo::offline
