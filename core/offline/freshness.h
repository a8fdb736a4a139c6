// Whether a saved paper is still current: a cheap look at the service (the
// text source's entity tag, or a one-character text window) that queues a
// refresh when the text changed and a PDF retry when the PDF could not be
// had for a passing reason.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string_view>

#include "core/app/contexts.h"
#include "core/offline/errors.h"

namespace mo::offline {

enum class FreshnessOutcome {
  NotSaved,       // no bundle, or not ready
  NotDue,         // checked less than the re-check interval ago
  Unchanged,      // checked now (a PDF retry may have been queued)
  RefreshQueued,  // the text changed: refresh_paper queued
};

std::string_view freshness_outcome_text(FreshnessOutcome o);

// Checks one saved paper. Only a lost sign-in and a failed text window end
// it with an error; the check changes nothing before its verdict. Its one
// write touches only checked_at and the text's tag, so a save of the same
// paper running meanwhile keeps what it wrote.
OfflineResult<FreshnessOutcome> check_paper_freshness(app::OfflineLibrary& library,
                                                      int64_t paper_id,
                                                      std::stop_token stop = {});

}  // namespace mo::offline
