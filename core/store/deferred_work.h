// The work an upgrade leaves for after the opening, in one place.
//
// A library that has a version already opens without the part of its
// migrations that grows with the library (store.h, LaterWork): the opening
// lists that work as jobs in one record, the kv entry "store.deferred_work",
// and one step function does a bounded piece of whichever job comes first
// and commits it together with the record. Anything may stop it at any
// moment (a quit, a kill, a full disk): the next step reads the record and
// goes on from there. Nothing else decides whether work is left.
//
// The jobs, in the order they run:
//   - a migration run whole (one statement, such as the listing's index);
//     it writes its version when it has run;
//   - the papers' listed categories, worked out from their records;
//   - the row map: the full-text rows already there mapped to their papers
//     (the rows' papers sit after their text, so this reads the text once);
//   - the full-text table rebuilt to its newest definition: the new table
//     is built beside the old one, while searches read the old one and
//     saves write both (new rows take rowids above every row already
//     there, so a later step copies them; a removal deletes the paper's
//     entries from the row map, and a trigger on the map deletes the same
//     rows from the new table), then the two are swapped by renaming (the
//     rows saves wrote since the copy's end copied first, in the same
//     transaction), the
//     old one emptied in steps and dropped, and the version written. The
//     new table's segments are merged by steps of their own, between the
//     steps of the copy, rather than in lumps at the commits that copy.
// A migration that comes after the rebuild's keeps its place after it, as
// versions only go up. Every step that moves rows moves at most a budget
// of bytes (or one row, when a row alone is larger), so a save, a removal
// or a listing waiting for the store waits for one small step at most; the
// journal is checkpointed after each step outside the store's lock.
//
// A full-text table that does not count the rows it holds (a damaged
// file) makes the copy disagree with it: the build is made again once,
// then the job stops for good, the old table answering as before.
//
// Where each part lives: the record's text, reading and writing it and the
// look at it (deferred_record), the record held against the library's
// tables, made again from them and planned (deferred_plan), each job's
// bounded piece (deferred_jobs), the reserve on the disk and the room the
// rest needs (deferred_room), and one step: its transaction, giving way to
// a write, the count at the copy's end and the checkpoint after it
// (deferred_work.cpp). The loop over the steps is the app's
// (core/app/deferred_work_task.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/store.h"

namespace mo::store {

inline constexpr std::string_view kKeyDeferredWork = "store.deferred_work";

// Test-hook points (core/base/test_hook.h): inside a step's transaction,
// after its work and before it commits, one per kind of step; before the
// checkpoint after a step (outside the store's lock), and before the one
// after the step that ends the work.
// Inside a step's transaction as it starts, before any work.
inline constexpr std::string_view kHookDeferredBegin = "store.deferred.begin";
inline constexpr std::string_view kHookDeferredWhole = "store.deferred.whole";
inline constexpr std::string_view kHookDeferredCategories = "store.deferred.categories";
inline constexpr std::string_view kHookDeferredMap = "store.deferred.map";
inline constexpr std::string_view kHookDeferredStart = "store.deferred.start";
inline constexpr std::string_view kHookDeferredCopy = "store.deferred.copy";
// Inside a step of the copy that merged the new table's segments.
inline constexpr std::string_view kHookDeferredMerge = "store.deferred.merge";
// Once the copy found nothing left, after its hold and before both tables
// are counted.
inline constexpr std::string_view kHookDeferredCopied = "store.deferred.copied";
// Inside the read transaction that counts both tables once the copy is
// whole, outside the store's lock.
inline constexpr std::string_view kHookDeferredCount = "store.deferred.count";
inline constexpr std::string_view kHookDeferredSwap = "store.deferred.swap";
inline constexpr std::string_view kHookDeferredDrop = "store.deferred.drop";
// Inside the transaction of a step that ends a job, before it commits.
inline constexpr std::string_view kHookDeferredEnd = "store.deferred.end";
inline constexpr std::string_view kHookDeferredCheckpoint = "store.deferred.checkpoint";
inline constexpr std::string_view kHookDeferredLastCheckpoint = "store.deferred.last_checkpoint";

// Where one job stands.
struct DeferredJob {
  // The full-text rebuild's stages (the other jobs stay at Start).
  enum class Stage : uint8_t {
    Start,    // the new table is made
    Copy,     // rows are copied into it, by rowid
    Swap,     // it takes the old one's name
    DropOld,  // the old one is emptied, then dropped and the version written
    Discard,  // the new one is emptied and dropped; then the build starts over
    GiveUp,   // likewise; then the job stops for good
    Clear,    // likewise, for a half-built table an older version left; then
              // the job ends
    Stopped,  // the job gave up: nothing more is done
  };
  uint32_t migration = 0;
  LaterWork work = LaterWork::Whole;
  Stage stage = Stage::Start;
  // Done through (a rowid, a paper id); none: nothing done yet.
  std::optional<int64_t> after;
  // The last id the row map and the categories work through.
  int64_t last = 0;
  // Builds of the new table that did not count as many rows as the old.
  int64_t tries = 0;
  // The row map's: papers removed or saved again meanwhile whose rows not
  // mapped yet were not found at once. The map drops such rows as it meets
  // them (any such row is left from before the paper changed).
  std::vector<int64_t> forget;
};

// The record as it is stored: its jobs in the stored order, or the reason
// it cannot be read (any type, any size, any value). No record: no job.
struct DeferredWorkRecord {
  std::vector<DeferredJob> jobs;
  std::optional<std::string> unreadable;
};

// A look at the work left: the record as it is, read on a reading
// connection. It changes nothing, whatever the record holds: a record that
// does not fit the library is seen as it is, and mended only by the work
// (plan_deferred_work, deferred_work_step).
StoreResult<DeferredWorkRecord> read_deferred_work(LibraryStore& store);

// The planning of the work left, on the writing connection: the record
// checked against the library and made again from what the library shows
// when it cannot be read or does not fit it (a job done already, one listed
// twice, a stage its tables do not show, a count out of its range), once,
// with a line in the log; the marks an earlier version kept carried into it;
// a reserve a kill left given back. The jobs left, in the order they run
// (none when the work is done). The background work plans once as it
// starts; each step checks the record again as it reads it.
StoreResult<std::vector<DeferredJob>> plan_deferred_work(
    LibraryStore& store, std::span<const Migration> list = migrations());

// Gives back the room kept on the disk while the new full-text table is
// built ("morsella.db-room"): whenever the work stops, for good or until
// the next start.
void deferred_work_give_back_reserve(LibraryStore& store);

// Whether the job reads or writes the full text (the long part of the work,
// which waits until the program's window and first page are done).
constexpr bool works_on_full_text(LaterWork w) {
  return w == LaterWork::RowMap || w == LaterWork::FullText;
}

// Whether the job is building the new full-text table (made, or being
// copied into): the part of the work that takes room on the disk.
constexpr bool builds_new_table(const DeferredJob& job) {
  return job.work == LaterWork::FullText &&
         (job.stage == DeferredJob::Stage::Start || job.stage == DeferredJob::Stage::Copy);
}

struct DeferredStep {
  enum class State {
    Working,  // more steps follow
    Done,     // no work is left
    NoRoom,   // the disk filled up: the step was rolled back
    Stopped,  // the job left gave up (see above): nothing more is done
    GaveWay,  // a save, removal or other write waited for the store while
              // the step held it past the time it was given: the step was
              // rolled back, to be taken again
  };
  State state = State::Done;
  LaterWork work = LaterWork::None;  // what the step worked on
  DeferredJob::Stage stage = DeferredJob::Stage::Start;
  int64_t rows = 0;   // rows it moved (copied, mapped, worked out, deleted);
                      // pages, when it merged
  int64_t bytes = 0;  // their bytes: at most the budget, unless rows is 1
  // A step of the copy that merged the new table's segments (by at most
  // the merge budget) rather than copying rows; with GaveWay, one that was
  // merging when it gave way.
  bool merged = false;
  std::chrono::microseconds held{0};  // how long it held the store (its holds together)
  // Of that hold, the time its thread ran or waited for the disk: the hold
  // it would have been on a machine with nothing else to run. A busy
  // machine adds its waits for a processor to `held` only.
  std::chrono::microseconds busy{0};
  // What the next step works on, as the step left the record (None when no
  // work is left): the background loop needs no other look between steps.
  LaterWork next_work = LaterWork::None;
  DeferredJob::Stage next_stage = DeferredJob::Stage::Start;
};

// What a step worked on, in a few words ("copy", "merge", "row map", ...),
// for the benchmarks and tests that tell steps apart.
std::string_view deferred_step_kind(const DeferredStep& step);

// One step of the work left, on the writing connection under the store's
// lock, then a passive checkpoint outside it. The step that finds the copy
// of the full text whole counts both tables on a reading connection after
// its hold, and moves the stage in a second, short one. `budget`: the bytes a step
// may move. `list`: the migrations the library was opened with.
// `merge_budget`: the bytes of pages a step of the copy may merge, when it
// has segments to merge (those steps copy nothing); `budget` when none.
// `give_way_after`: once the step has held the store this long, a write
// waiting for it makes the step give way (GaveWay); none: it never does.
// Some work cannot be cut however small the budget (FTS5 writes a term's
// list of rows whole when it merges segments, SQLite builds an index in one
// statement): at 100,000 papers such a step holds the store for half a
// second, and a save arriving then would wait as long.
StoreResult<DeferredStep> deferred_work_step(
    LibraryStore& store, int64_t budget, std::span<const Migration> list = migrations(),
    std::optional<int64_t> merge_budget = {},
    std::optional<std::chrono::microseconds> give_way_after = {});

// The room the rest of the work needs on the library's file system and what
// is free there (free pages inside the file count as free); `writes` is
// what the rest writes, the free pages left aside.
struct DeferredRoom {
  int64_t needed = 0;
  int64_t available = 0;
  int64_t writes = 0;
  bool enough() const { return available >= needed; }
};
StoreResult<DeferredRoom> deferred_work_room(LibraryStore& store);

// After too little room: a half-built new table is dropped (its pages go
// back to the file for saves to reuse), and the build starts over later.
// One statement, not steps: on a full disk it writes the least to the
// journal, which may have no room to grow.
StoreResult<Unit> deferred_work_make_room(LibraryStore& store);

// For the opening (run_migrations). In the transaction that ran `m`: the
// rest of its work, over the rows already there, becomes a job.
sql::SqlResult<Unit> note_later_work(sql::Connection& c, const Migration& m);
// After the migrations the opening ran (in a library below the newest
// version; the store-wide plan_deferred_work does the same for any library): every
// migration left for after it becomes a job, and the marks an earlier
// version of the program kept for the same work (the kv entries
// "store.fts_unmapped" and "store.categories_unfilled", a half-built
// "paper_fts_next") are carried into the record and go.
sql::SqlResult<Unit> plan_deferred_work(sql::Connection& c, std::span<const Migration> list);

// For the writers of paper_fts: the rows the row map does not know yet,
// rowids in [first, last]; none once the map is whole. A record that cannot
// be read names every rowid, so that a removal looks through them all.
struct UnmappedRows {
  int64_t first = 0;
  int64_t last = 0;
};
sql::SqlResult<std::optional<UnmappedRows>> unmapped_rows(sql::Connection& c);
// The paper's rows not mapped yet could not all be found at once: the map
// drops them as it meets them. When the record names as many papers as it
// may (or cannot be read), nothing is written: the map drops them all the
// same by its own rule (a row of a paper with no bundle, or with mapped rows
// after it), and the record's size costs no removal anything.
sql::SqlResult<Unit> forget_unmapped_rows_of(sql::Connection& c, int64_t paper_id);

}  // namespace mo::store
