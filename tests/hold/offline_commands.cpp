// The offline library's cleanups, for the kill tests: a cancel, a removal
// and the job runner's pass (whose saves clean up after a cancel or an
// overflow of the storage limit).
#include <cstdio>

#include "core/app/job_runner.h"
#include "core/offline/save_requests.h"
#include "hold/hold.h"

MO_HOLD_COMMAND(cancel, "cancel", "PAPER") {
  int64_t paper = mo::hold::paper_id_arg(args, 0);
  if (paper == 0) return 2;
  auto done = mo::offline::cancel_paper_save(core, paper);
  if (!done) std::fprintf(stderr, "%s\n", done.error().message.c_str());
  return done ? 0 : 1;
}

MO_HOLD_COMMAND(remove, "remove", "PAPER") {
  int64_t paper = mo::hold::paper_id_arg(args, 0);
  if (paper == 0) return 2;
  auto done = mo::offline::remove_saved_paper(core, paper);
  if (!done) std::fprintf(stderr, "%s\n", done.error().message.c_str());
  return done ? 0 : 1;
}

// One pass over the queued jobs, whether or not the core could sync.
MO_HOLD_COMMAND(run_jobs, "run-jobs", "") {
  return mo::app::run_job_pass(core) ? 0 : 1;
}

// The user cancels the paper while its save runs: the save meets the mark
// before its next step.
MO_HOLD_COMMAND(cancel_running, "cancel-running", "PAPER") {
  int64_t paper = mo::hold::paper_id_arg(args, 0);
  if (paper == 0) return 2;
  core.offline->cancelled_papers.insert(paper);
  return mo::app::run_job_pass(core) ? 0 : 1;
}
