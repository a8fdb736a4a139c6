// The sync engine's passes, for the kill tests: one pass of a link run
// straight through the engine, whatever the core's sign-in. PDFs are read by
// the tests' stand-in identifier (arXiv ids from file names).
#include <cstdio>

#include "core/engine/engine.h"
#include "hold/hold.h"
#include "support/fake_identifier.h"

namespace mo::hold {

app::SyncEngineMaker sync_engine_maker() {
  return engine::link_sync_engine_maker(
      engine::built_in_stages(std::make_shared<testing::FakeIdentifier>()));
}

}  // namespace mo::hold

// Prints the pass's outcome ("Completed", …) or the link error.
MO_HOLD_COMMAND(sync_pass, "sync-pass", "LINK") {
  int64_t link = mo::hold::paper_id_arg(args, 0);
  if (link == 0) return 2;
  auto report = core.sync_engine->run_link_pass(link, false, {});
  if (!report) {
    std::fprintf(stderr, "%s\n", report.error().display().c_str());
    return 1;
  }
  std::printf("%s\n", report->outcome.debug().c_str());
  std::fflush(stdout);
  return 0;
}
