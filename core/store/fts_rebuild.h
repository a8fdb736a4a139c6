// Bringing the full-text table of an upgraded library to the newest
// definition without holding up the opening: the new table is built beside
// the old one a few hundred rows at a time, each batch its own committed
// transaction, while searches keep reading the old table (which stays whole
// and answers as before) and saves keep writing it. The last step swaps the
// two in one transaction. A kill or a quit at any moment loses at most the
// batch in hand; the next step carries on from the rows the new table holds.
//
// A library from before the row map first has its rows mapped, in the same
// steps, reading each row's paper and section (fulltext.h, the unmapped
// rows), and the migrations left for after the opening that come before
// the rebuild's run, each as one step (store.h); the new table is started
// once the map is whole and they have run.
//
// Saves and removals during the build need nothing of their writers: new
// rows take rowids above every row already there (the row map's
// AUTOINCREMENT), so a later batch copies them; a removal deletes the
// paper's entries from the row map, and a trigger on the map deletes the
// same rows from the new table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/store/store.h"

namespace mo::store {

// The schema version the rebuild brings the library to.
inline constexpr uint32_t kFtsRebuildVersion = 9;

// Test-hook points (core/base/test_hook.h): inside a batch's transaction,
// after its rows are copied (or mapped) and before it commits; inside the
// swap's transaction before it commits; before each checkpoint of the journal
// (the one after the swap has a name of its own).
inline constexpr std::string_view kHookRebuildBatch = "store.fts_rebuild.batch";
inline constexpr std::string_view kHookRebuildMap = "store.fts_rebuild.map";
inline constexpr std::string_view kHookRebuildSwap = "store.fts_rebuild.swap";
inline constexpr std::string_view kHookRebuildCheckpoint = "store.fts_rebuild.checkpoint";
inline constexpr std::string_view kHookRebuildLastCheckpoint = "store.fts_rebuild.last_checkpoint";

// Whether the library's full-text table still waits for its rebuild (or
// its rows for the map).
StoreResult<bool> fts_rebuild_pending(LibraryStore& store);

struct FtsRebuildProgress {
  enum class State {
    Preparing,  // rows were mapped, or a migration before the rebuild's ran;
                // more steps follow
    Building,  // a batch was copied; more steps follow
    Done,      // the new table is in place (or nothing was pending)
    NoRoom,    // the disk filled up: the batch was rolled back
  };
  State state = State::Building;
  // Rows in the new table and in the old one, where the step counted them
  // (the first and the last step); -1 otherwise.
  int64_t copied = 0;
  int64_t total = 0;
};

// One step of the rebuild, on the writing connection under the store's
// lock: maps up to `rows` rows the row map does not know yet, runs a
// migration left for after the opening, starts the new table, copies up to `rows` rows into it, or, once every row is there,
// swaps it in and sets the schema version. Each step ends with a passive
// checkpoint, so the journal stays the size of a batch.
StoreResult<FtsRebuildProgress> fts_rebuild_step(LibraryStore& store, int64_t rows);

// Drops a half-built new table, giving its pages back to the file for
// saves to reuse (the next rebuild starts over).
StoreResult<Unit> fts_rebuild_discard(LibraryStore& store);

// The room the rest of the rebuild needs on the library's file system, and
// what is free there (free pages inside the file count as free).
struct FtsRebuildRoom {
  int64_t needed = 0;
  int64_t available = 0;
  bool enough() const { return available >= needed; }
};
StoreResult<FtsRebuildRoom> fts_rebuild_room(LibraryStore& store);

}  // namespace mo::store
