// What the core's job runner and background tasks call of the offline library:
// the four long operations behind the jobs.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/offline/errors.h"

namespace mo::offline {

// How one paper job asks for the paper to be saved.
struct PaperSaveRequest {
  int64_t job_id = 0;
  // The projects that hold the paper, handed on from a save_paper job.
  std::optional<std::vector<int64_t>> project_ids;
  bool refresh = false;   // a refresh_paper job
  bool pdf_only = false;  // a retry_pdf job
  bool operator==(const PaperSaveRequest&) const = default;
};

// The offline library's operations as the core runs them. Every call blocks
// the calling thread (a job-runner thread, never the GTK thread) until it is
// done. The long ones take the caller's stop token and end early with
// `Stopped` when it is requested, so stopping the program never waits for a
// whole download; work that finished anyway reports its own outcome.
class OfflineOps {
 public:
  virtual ~OfflineOps() = default;

  // Saves, refreshes or only re-fetches the PDF of one paper's bundle and
  // records it in the store. A paper the user cancelled ends with `Cancelled`.
  virtual OfflineResult<Unit> save_paper(int64_t paper_id, const PaperSaveRequest& request,
                                         std::stop_token stop) = 0;
  // Stores the project with its papers' metadata and notes and queues a
  // save_paper job per paper. `keep` is the job's own optional flag.
  virtual OfflineResult<Unit> save_project(int64_t project_id, std::optional<bool> keep,
                                           int64_t job_id, std::stop_token stop) = 0;
  // Compares one saved paper with the service and queues a refresh_paper job
  // when a part of it changed. An API failure arrives as `Api`.
  virtual OfflineResult<Unit> check_freshness(int64_t paper_id, std::stop_token stop) = 0;
  // Queues a save_project job (without `keep`) for every kept project, in
  // ascending id order; equal jobs already queued or running are not added.
  virtual OfflineResult<Unit> queue_kept_projects() = 0;
};

}  // namespace mo::offline
