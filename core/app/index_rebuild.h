// The full-text index's rebuild after an upgrade, as background work: it
// starts once the program has opened, runs in short steps at a low priority
// that give way to searches and saves, and with too little room on the disk
// leaves the old index working, says why in the log and once in a notice,
// and tries again later. Stopped (a quit, a kill) it goes on at the next
// start from the rows already built. The papers' listed categories an
// upgrade left to work out are filled in the same way, before it.
#pragma once

#include <cstdint>
#include <stop_token>

#include "core/app/core.h"
#include "core/app/notice.h"
#include "core/store/fts_rebuild.h"

namespace mo::app {

// Before the first step, so that the window and its first page come first.
inline constexpr Millis kRebuildFirstWait{3'000};
// Between steps: the store's lock is free for saves meanwhile.
inline constexpr Millis kRebuildPause{5};
// How long a step gives way to running searches at most.
inline constexpr Millis kRebuildYieldLimit{250};
// Another try after too little room, or after an error.
inline constexpr Millis kRebuildRoomRetry{600'000};
inline constexpr Millis kRebuildErrorRetry{60'000};

struct RebuildRun {
  enum class Outcome { Done, Stopped, NoRoom, Failed };
  Outcome outcome = Outcome::Done;
  store::FtsRebuildRoom room;  // NoRoom: what was needed and what was free
  std::string error;           // Failed
  int64_t steps = 0;
};

// Runs the rebuild to its end, or until `stop`, too little room or an
// error. With too little room, whether found before it starts, at one of its
// room checks or by a write that filled the disk, a half-built new table is
// dropped so that saves can use its pages.
RebuildRun run_index_rebuild(store::LibraryStore& store, Clock& clock, std::stop_token stop);

// "Search index update waits for disk space", with the room it lacks.
Notice rebuild_room_notice(const store::FtsRebuildRoom& room);

// The background task: works out the listed categories an upgrade left
// (papers.h), then runs the rebuild when one is pending, and retries after
// too little room (one notice per run) or an error.
void index_rebuild_task(Core& core, std::stop_token stop);

}  // namespace mo::app
