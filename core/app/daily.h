// The daily freshness check: about once a day, when the core can sync, every
// saved paper is compared with the service (changed ones get a refresh job)
// and the kept projects are queued again.
#pragma once

#include <cstdint>
#include <stop_token>

#include "core/app/core.h"

namespace mo::app {

inline constexpr Millis kDailyFirstWait{45'000};
inline constexpr Millis kDailyCheckPeriod{3'600'000};
inline constexpr int64_t kDailyIntervalSecs = 86'400;

// The stored time of the last pass; 0 (due at once) when missing or unreadable.
int64_t read_daily_last(store::LibraryStore& store);
// A day or more since `last`. The difference saturates, so a stored value far
// in the past counts as due; a value in the future is not due.
bool daily_pass_due(int64_t now, int64_t last);
// One hourly check: runs the pass when it is due and the core can sync.
// True when a pass ran to its end and was recorded; a pass the program's
// stop cut short writes nothing.
bool daily_check(Core& core, std::stop_token stop = {});
// The task body: the first check 45 s after start, then hourly.
void daily_refresh_task(Core& core, std::stop_token stop);

}  // namespace mo::app
