// Killing the program in the middle of a cleanup: a cancel, an overflow of
// the storage limit, a cancelled running save and a removal each run in the
// helper program (tests/hold), which holds at a point of the cleanup and is
// killed there with SIGKILL. The core is then opened again on the same data
// folder and runs what is queued: no paper may be ready with a file missing,
// a paper whose rows went must stay gone, and no folder or file may be left
// that nothing records.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/core_fixture.h"
#include "core/api/curl_transport.h"
#include "core/app/job_runner.h"
#include "core/app/jobs.h"
#include "core/mock/mock_site.h"
#include "core/offline/ops_impl.h"
#include "core/offline/paths.h"
#include "core/offline/save.h"
#include "core/offline/writer.h"
#include "core/store/bundles.h"
#include "core/store/kv.h"
#include "support/held_process.h"

using namespace mo;
using namespace mo::offline;
using app::Job;
using app::JobState;
using mo::testing::CoreHarness;
using mo::testing::HeldProcess;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kPaper = 1;

// A core over `h`'s data folder that saves against the mock site for real.
void open_core_on(CoreHarness& h, const mock::MockSite& site) {
  h.clock->set_auto_advance(true);  // the client's pacing waits on the clock
  app::CoreConfig config = h.config();
  config.environment = app::test_mock_environment(site.base_url());
  config.api_settings = api::ApiSettings::test_mock();
  config.http = api::make_curl_transport();
  config.allow_plain_http = true;
  config.offline_ops = make_library_offline_ops;
  h.open_with(config);
  h.sign_in();
}

void close_core(CoreHarness& h) {
  h.core->shutdown();
  h.core.reset();
}

void exec(store::LibraryStore& db, const std::string& sql) {
  auto r = db.with([&](sql::Connection& c) { return c.exec(sql); });
  ASSERT_TRUE(r) << r.error().message;
}

int64_t count(store::LibraryStore& db, const std::string& sql) {
  auto r = db.with([&](sql::Connection& c) -> sql::SqlResult<int64_t> {
    MO_TRY_ASSIGN(auto st, c.prepare(sql));
    MO_TRY(st.step());
    return st.get_i64(0);
  });
  EXPECT_TRUE(r);
  return r ? *r : -1;
}

// Every regular file under `dir`, relative to it with "/" separators.
std::set<std::string> files_under(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec))
    if (it->is_regular_file()) out.insert(fs::relative(it->path(), dir).generic_string());
  return out;
}

// What a restart must find, whatever point the kill came at: every bundle
// folder has its record, and a ready paper has exactly its recorded files.
void expect_library_whole(app::Core& core) {
  const fs::path papers = core.offline->offline_root / "papers";
  auto ids = store::list_bundle_paper_ids(*core.store);
  ASSERT_TRUE(ids);
  std::set<int64_t> recorded(ids->begin(), ids->end());
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(papers, ec))
    EXPECT_TRUE(recorded.contains(std::stoll(entry.path().filename().string())))
        << "a folder without a record: " << entry.path();
  for (int64_t id : recorded) {
    auto row = store::get_bundle(*core.store, id);
    ASSERT_TRUE(row && *row);
    if ((*row)->state != store::BundleState::Ready) continue;
    const fs::path dir = bundle_dir(core.offline->offline_root, id);
    auto rows = store::list_bundle_files(*core.store, id);
    ASSERT_TRUE(rows);
    std::set<std::string> listed;
    for (const auto& f : *rows) {
      listed.insert(f.rel_path);
      std::error_code size_ec;
      auto size = fs::file_size(dir / f.rel_path, size_ec);
      EXPECT_FALSE(size_ec) << "ready paper " << id << " misses " << f.rel_path;
      if (!size_ec) {
        EXPECT_EQ(static_cast<int64_t>(size), f.size) << f.rel_path;
      }
    }
    EXPECT_EQ(files_under(dir), listed) << "ready paper " << id;
  }
}

struct Scenario {
  const char* name;
  const char* command;
  // Puts the saved paper into the state the cleanup starts from.
  void (*prepare)(app::Core& core);
  bool keeps_paper_row;  // an overflow keeps the paper's record
};

void unfinished_with_a_job(app::Core& core, const char* steps) {
  exec(*core.store, std::string("UPDATE bundles SET state = 'saving', steps_done = '") + steps +
                        "' WHERE paper_id = 1");
  ASSERT_TRUE(app::enqueue_job(*core.offline, Job::save_paper(kPaper)));
}

const Scenario kScenarios[] = {
    {"cancel", "cancel",
     [](app::Core& core) { unfinished_with_a_job(core, "meta,transcript,figures"); }, false},
    {"cancel a running save", "cancel-running",
     [](app::Core& core) { unfinished_with_a_job(core, "meta,transcript,figures"); }, false},
    {"over the storage limit", "run-jobs",
     [](app::Core& core) {
       // Everything but the manifest is done; the manifest no longer fits.
       unfinished_with_a_job(
           core, "meta,transcript,figures,pdf,insights,references,citations,evidence,index");
       ASSERT_TRUE(store::kv_set(*core.store, store::kKeyStorageCap, "1"));
     },
     true},
    {"remove", "remove", [](app::Core&) {}, false},
};

// Before the rows, between the rows and the folder, and inside the folder's
// removal: the three places a kill can find a cleanup.
const std::string_view kPoints[] = {kHookRemovalStart, kHookRemovalRowsGone,
                                    kHookTreeEntryRemoved};

class CleanupKill : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = new mock::MockSite(mock::start_mock_site());
    // One real save of the mock paper, copied for every case.
    saved_ = new CoreHarness(/*open_now=*/false);
    open_core_on(*saved_, *site_);
    ASSERT_TRUE(app::enqueue_job(*saved_->core->offline, Job::save_paper(kPaper)));
    ASSERT_TRUE(app::run_job_pass(*saved_->core));
    auto row = store::get_bundle(*saved_->core->store, kPaper);
    ASSERT_TRUE(row && *row && (*row)->state == store::BundleState::Ready);
    close_core(*saved_);
  }
  static void TearDownTestSuite() {
    delete saved_;
    delete site_;
  }

  static mock::MockSite* site_;
  static CoreHarness* saved_;
};

mock::MockSite* CleanupKill::site_ = nullptr;
CoreHarness* CleanupKill::saved_ = nullptr;

}  // namespace

TEST_F(CleanupKill, ARestartFindsNoHalfRemovedPaper) {
  for (const Scenario& scenario : kScenarios) {
    for (std::string_view point : kPoints) {
      SCOPED_TRACE(std::string(scenario.name) + " killed at " + std::string(point));
      CoreHarness h(/*open_now=*/false);
      fs::copy(saved_->dir / "data", h.dir / "data", fs::copy_options::recursive);
      open_core_on(h, *site_);
      scenario.prepare(*h.core);
      close_core(h);

      HeldProcess child(mo::testing::core_hold_program(),
                        {"--data", (h.dir / "data").string(), "--site", site_->base_url(),
                         "--hold-at", std::string(point), scenario.command, "1"});
      ASSERT_TRUE(child.started());
      ASSERT_TRUE(child.wait_for_line("held at " + std::string(point))) << child.output();
      child.kill();

      open_core_on(h, *site_);
      app::Core& core = *h.core;
      store::LibraryStore& db = *core.store;
      // The open alone leaves no folder without its record.
      expect_library_whole(core);
      const bool rows_went = point != kHookRemovalStart;
      if (rows_went) {
        EXPECT_FALSE(*store::get_bundle(db, kPaper));
        EXPECT_FALSE(fs::exists(bundle_dir(core.offline->offline_root, kPaper)));
        EXPECT_EQ(count(db, "SELECT count(*) FROM paper_fts WHERE paper_id = 1"), 0);
        EXPECT_EQ(count(db, "SELECT count(*) FROM papers WHERE id = 1"),
                  scenario.keeps_paper_row ? 1 : 0);
      }

      // What the next start does: jobs left running go back to the queue
      // and run, resuming any save the kill cut short.
      ASSERT_TRUE(app::requeue_running_jobs(db, core.clock->unix_now()));
      ASSERT_TRUE(app::run_job_pass(core));
      expect_library_whole(core);
      if (rows_went) {
        // Gone for good: nothing brings the paper back.
        EXPECT_FALSE(*store::get_bundle(db, kPaper));
        EXPECT_EQ(count(db, "SELECT count(*) FROM jobs WHERE state IN ('queued', 'running')"),
                  0);
      }
      close_core(h);
    }
  }
}
