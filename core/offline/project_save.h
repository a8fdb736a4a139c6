// Saving a project for offline reading: the project's record, its BibTeX,
// its paper list and notes go into the store, and a save_paper job is queued
// for each of its papers not saved yet. Kept projects are queued again by
// the core's start-up and daily refresh.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <vector>

#include "core/api/records.h"
#include "core/app/contexts.h"
#include "core/offline/errors.h"
#include "core/store/papers.h"

namespace mo::offline {

// Reads everything from the service first, so a failed read changes nothing
// in the store; then writes the project, its papers, paper list and notes,
// sets the keep flag when one is given, queues the papers' saves and sends
// "project_saved" (done: papers already saved; total: saves queued).
OfflineResult<Unit> save_project_offline(app::OfflineLibrary& library, int64_t project_id,
                                         std::optional<bool> keep,
                                         std::optional<int64_t> job_id,
                                         std::stop_token stop = {});

// The items of kind exactly "note", in order, numbered from 0.
std::vector<store::NoteRow> notes_from_evidence(const std::vector<api::EvidenceItem>& items,
                                                int64_t project_id);

// Queues save_project (without keep) for every kept project in id order;
// gives how many jobs were new.
OfflineResult<uint64_t> queue_kept_projects(app::OfflineLibrary& library);

}  // namespace mo::offline
