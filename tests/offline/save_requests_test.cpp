// The save requests and library upkeep over a core opened on a temporary
// folder (fake cookie jar, no network needed: these only queue and clean up).
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/core_fixture.h"
#include "core/api/curl_transport.h"
#include "core/app/job_runner.h"
#include "core/app/jobs.h"
#include "core/mock/mock_site.h"
#include "core/offline/ops_impl.h"
#include "core/offline/paper_lock.h"
#include "core/offline/paths.h"
#include "core/offline/save.h"
#include "core/offline/save_requests.h"
#include "core/store/bundles.h"
#include "core/store/fulltext.h"
#include "core/store/kv.h"
#include "core/store/papers.h"

using namespace mo;
using namespace mo::offline;
using app::Job;
using mo::testing::CoreHarness;
using mo::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Each test gets its own core through CoreHarness, with requests called directly on the test's
// thread. Progress events pile up in the receiver until a test drains them.
class SaveRequestsTest : public ::testing::Test {
 protected:
  // The receiver subscribes before a test body runs, so an event sent by the first request is not
  // missed.
  SaveRequestsTest() : progress(h.core->offline->progress->subscribe()) {}

  app::Core& core() { return *h.core; }
  store::LibraryStore& db() { return *h.core->store; }
  fs::path dir(int64_t id) { return bundle_dir(h.core->offline->offline_root, id); }

  // Gives the jobs of one state in the store's order, so comparing with a vector checks order as
  // well as content. The default is Queued: a job that has been claimed no longer shows up unless
  // Running is asked for.
  std::vector<Job> jobs(app::JobState state = app::JobState::Queued) {
    std::vector<Job> out;
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. A failed read marks the test failed and gives an empty list.
    auto rows = app::list_jobs_in_state(db(), state);
    EXPECT_TRUE(rows);
    if (rows)
      for (const auto& r : *rows) out.push_back(*app::decode_job(r));
    return out;
  }
  // A bundle with a folder, a file row, index rows and a paper row.
  void bundle(int64_t id, store::BundleState state, std::optional<std::string> pdf = "ok") {
    // The defaults describe a paper whose PDF is saved. A failed ASSERT in here leaves only this
    // helper, not the test that called it.
    store::PaperRow paper;
    paper.id = id;
    paper.title = "T";
    ASSERT_TRUE(store::upsert_paper(db(), paper));
    store::BundleRow row;
    row.paper_id = id;
    row.state = state;
    row.pdf_status = pdf;
    ASSERT_TRUE(store::upsert_bundle(db(), row, 1));
    fs::create_directories(dir(id) / "figures");
    write_file(dir(id) / "meta.json", "{}");
    // 2 is the byte length of the "{}" just written. "00" is not the digest of those bytes, so a
    // test that checks hashes needs a real one here.
    ASSERT_TRUE(store::upsert_bundle_file(db(), id, "meta.json", "meta", 2, "00"));
    ASSERT_TRUE(store::reindex_paper_fts(db(), id, "T", "", "", {}));
  }
  // True only when the folder, the bundle row, the file rows and the paper row have all
  // disappeared. The star unwraps the store's result, taken as a success, and the ! tests the
  // optional row inside it.
  bool gone(int64_t id) {
    return !fs::exists(dir(id)) && !*store::get_bundle(db(), id) &&
           store::list_bundle_files(db(), id)->empty() && !*store::get_paper(db(), id);
  }
  // Empties the receiver and drops events of other stages, so each call counts only what was sent
  // since the call before. Tests also call it just to reset the count.
  std::vector<app::OfflineProgress> removed_events() {
    std::vector<app::OfflineProgress> out;
    while (auto e = progress.try_recv())
      if (e->stage == app::OfflineStage::Removed) out.push_back(*e);
    return out;
  }

  CoreHarness h;
  // Must stay declared after h: members are built in declaration order, and the subscription
  // reaches through h.core.
  Broadcast<app::OfflineProgress>::Receiver progress;
};

const app::CommandError kInvalidId{"invalid_argument", "That is not a valid id."};

}  // namespace

// 0 is the nearest value below the valid range and -5 a plainly negative one. Nobody is signed in,
// so getting this error and not "signed_out" shows that the id is checked before the session.
TEST_F(SaveRequestsTest, IdsBelowOneAreInvalidEvenSignedOut) {
  for (int64_t id : {0, -5}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(request_save_paper(core(), id).error(), kInvalidId);
    EXPECT_EQ(request_save_project(core(), id, true).error(), kInvalidId);
    EXPECT_EQ(retry_paper_save(core(), id).error(), kInvalidId);
    EXPECT_EQ(cancel_paper_save(core(), id).error(), kInvalidId);
    EXPECT_EQ(remove_saved_paper(core(), id).error(), kInvalidId);
    EXPECT_EQ(set_keep_project(core(), id, false).error(), kInvalidId);
  }
  EXPECT_TRUE(jobs().empty());
}

TEST_F(SaveRequestsTest, SavingNeedsASessionButRetryingDoesNot) {
  auto refused = request_save_paper(core(), 42);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            (app::CommandError{"signed_out",
                               "Sign in to Morsella to save papers for offline reading."}));
  EXPECT_EQ(request_save_project(core(), 7, false).error().code, "signed_out");
  EXPECT_EQ(set_keep_project(core(), 7, true).error().code, "signed_out");

  // The reply reads id, queued, already saved. No bundle row exists for 42, and the retry then
  // queues a full save.
  EXPECT_EQ(retry_paper_save(core(), 42), (SaveReply{42, true, false}));
  EXPECT_EQ(jobs(), std::vector<Job>{Job::save_paper(42)});
  EXPECT_TRUE(core().wanted_now.contains(42));
}

TEST_F(SaveRequestsTest, SaveRequestsQueueOnceAndWakeTheRunner) {
  h.sign_in();
  EXPECT_EQ(request_save_paper(core(), 42), (SaveReply{42, true, false}));
  // try_take uses up the wake signal, so the second one below can only come from the second
  // request. A repeated request queues nothing new but still wakes the runner.
  EXPECT_TRUE(core().job_wake.try_take());
  EXPECT_EQ(request_save_paper(core(), 42), (SaveReply{42, false, false}));
  EXPECT_TRUE(core().job_wake.try_take());
  EXPECT_EQ(jobs(), std::vector<Job>{Job::save_paper(42)});
  EXPECT_TRUE(core().wanted_now.contains(42));

  bundle(43, store::BundleState::Ready);
  EXPECT_EQ(request_save_paper(core(), 43), (SaveReply{43, false, true}));
  // The one job is still the save of 42; the request for the ready paper 43 added none.
  EXPECT_EQ(jobs().size(), 1u);
  EXPECT_EQ(serialize_save_reply(SaveReply{43, false, true}),
            R"({"id":43,"queued":false,"already_saved":true})");
}

// Paper 1 is ready without a PDF, so only the PDF is tried again. Paper 2 has everything and gets
// no job. Paper 3 failed, so it gets a full save even though its PDF status is "ok".
TEST_F(SaveRequestsTest, RetryPicksTheJobByTheBundle) {
  bundle(1, store::BundleState::Ready, "none");
  bundle(2, store::BundleState::Ready, "ok");
  bundle(3, store::BundleState::Failed);
  EXPECT_EQ(retry_paper_save(core(), 1), (SaveReply{1, true, false}));
  EXPECT_EQ(retry_paper_save(core(), 2), (SaveReply{2, false, true}));
  EXPECT_EQ(retry_paper_save(core(), 3), (SaveReply{3, true, false}));
  EXPECT_EQ(jobs(), (std::vector<Job>{Job::retry_pdf(1), Job::save_paper(3)}));
}

TEST_F(SaveRequestsTest, KeepingAProject) {
  h.sign_in();
  EXPECT_EQ(request_save_project(core(), 7, true), (SaveReply{7, true, false}));
  EXPECT_TRUE((*store::get_project(db(), 7))->keep_offline);
  // Asking to keep the project queues two separate jobs, the plain save and the one carrying true;
  // they must not be merged as duplicates.
  EXPECT_EQ(jobs(), (std::vector<Job>{Job::save_project(7), Job::save_project(7, true)}));
  // The set holds paper ids in the tests above, so a project id in it would read as paper 7.
  EXPECT_FALSE(core().wanted_now.contains(7));

  // Clearing the flag works signed out and makes a placeholder row.
  h.sign_out();
  ASSERT_TRUE(set_keep_project(core(), 8, false));
  auto row = *store::get_project(db(), 8);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->name, "");
  EXPECT_FALSE(row->keep_offline);
  // Still the two jobs of project 7: clearing the flag on project 8 queues nothing.
  EXPECT_EQ(jobs().size(), 2u);
}

TEST_F(SaveRequestsTest, CancellingQueuedSaveRemovesJobAndBundle) {
  bundle(42, store::BundleState::Saving);
  ASSERT_TRUE(app::enqueue_job(*core().offline, Job::save_paper(42)));
  // A second job for the same paper, of another kind. It must survive, so cancelling has to pick
  // by job kind and not by paper id alone.
  ASSERT_TRUE(app::enqueue_job(*core().offline, Job::check_fresh(42)));
  // Drains earlier events so that the count below belongs to the cancel alone.
  removed_events();
  ASSERT_TRUE(cancel_paper_save(core(), 42));
  EXPECT_EQ(jobs(), std::vector<Job>{Job::check_fresh(42)});
  EXPECT_TRUE(gone(42));
  EXPECT_EQ(removed_events().size(), 1u);
  // A mark left behind would make the next save of this paper stop as cancelled.
  EXPECT_FALSE(core().offline->cancelled_papers.contains(42));

  // Nothing queued and a complete copy: nothing changes.
  bundle(43, store::BundleState::Ready);
  ASSERT_TRUE(cancel_paper_save(core(), 43));
  EXPECT_TRUE(*store::get_bundle(db(), 43));
  EXPECT_TRUE(fs::exists(dir(43) / "meta.json"));
  EXPECT_TRUE(removed_events().empty());
}

TEST_F(SaveRequestsTest, CancellingARunningSaveOnlyMarksIt) {
  bundle(42, store::BundleState::Saving);
  ASSERT_TRUE(app::enqueue_job(*core().offline, Job::save_paper(42)));
  // Claiming moves the job to Running while no save is really at work, so nothing here reacts to
  // the mark. The files and the row must stay, since cleaning up is left to the running save.
  ASSERT_TRUE(app::claim_next_job(db(), 1));  // the runner took it
  ASSERT_TRUE(cancel_paper_save(core(), 42));
  EXPECT_TRUE(core().offline->cancelled_papers.contains(42));
  EXPECT_TRUE(fs::exists(dir(42) / "meta.json"));
  EXPECT_TRUE(*store::get_bundle(db(), 42));
  EXPECT_EQ(jobs(app::JobState::Running).size(), 1u);
  EXPECT_TRUE(removed_events().empty());
}

TEST_F(SaveRequestsTest, RemovingAPaper) {
  ASSERT_TRUE(remove_saved_paper(core(), 5));  // never saved
  // Removing a paper that was never saved succeeds and still sends one event. Reading it here also
  // empties the receiver for the next count.
  EXPECT_EQ(removed_events().size(), 1u);
  bundle(6, store::BundleState::Ready);
  ASSERT_TRUE(remove_saved_paper(core(), 6));
  EXPECT_TRUE(gone(6));
  EXPECT_EQ(removed_events().size(), 1u);
}

TEST_F(SaveRequestsTest, RemovalWaitsForASaveThatHoldsThePaper) {
  bundle(6, store::BundleState::Saving);
  // The key is made from the library folder and the paper id, so it names the very lock the
  // removal will ask for.
  std::string key = paper_lock_key(core().offline->offline_root, 6);
  // Another save (the folder mirror's, say) is writing the paper.
  PaperLocks::Guard other = paper_locks().lock(key);
  std::optional<CommandResult<Unit>> result;
  // The removal blocks on the lock held by this thread, so it needs a thread of its own. The loop
  // below waits at most 1000 times 5 ms, about five seconds, for it to queue up.
  std::thread remover([&] { result = remove_saved_paper(core(), 6); });
  for (int i = 0; i < 1000 && paper_locks().waiters(key) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // It asked the save to stop and touched nothing yet.
  EXPECT_TRUE(core().offline->cancelled_papers.contains(6));
  EXPECT_TRUE(fs::exists(dir(6) / "meta.json"));
  // Must come before the join: the remover cannot finish while the lock is held.
  other.unlock();
  remover.join();
  ASSERT_TRUE(result && *result);
  EXPECT_TRUE(gone(6));
  // The removal takes its own stop mark back once it is done, so the paper can be saved again.
  EXPECT_FALSE(core().offline->cancelled_papers.contains(6));
  EXPECT_FALSE(paper_locks().is_locked(key));
}

// The save a cleanup waits for sees the stop mark and removes the unfinished
// paper itself, with its own "removed" event: the user asked once, so the
// cleanup that then finds nothing left adds no second event.
TEST_F(SaveRequestsTest, OneRemovedEventWhenTheStoppedSaveRemovedThePaper) {
  using Cleanup = CommandResult<Unit> (*)(app::Core&, int64_t, std::stop_token);
  // Both cleanups share one signature, which lets a single body check them in turn.
  for (Cleanup cleanup : {Cleanup(&remove_saved_paper), Cleanup(&cancel_paper_save)}) {
    // Made afresh on each pass, because the first pass ends with the paper gone.
    bundle(6, store::BundleState::Saving);
    std::string key = paper_lock_key(core().offline->offline_root, 6);
    PaperLocks::Guard save = paper_locks().lock(key);
    std::optional<CommandResult<Unit>> result;
    std::thread cleaner([&] { result = cleanup(core(), 6, {}); });
    for (int i = 0; i < 1000 && paper_locks().waiters(key) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(core().offline->cancelled_papers.contains(6));
    // What a cancelled save of an unfinished paper does before it lets go.
    ASSERT_TRUE(remove_paper_bundle(*core().offline, 6));
    // Plays the stopped save's part by hand, still under the lock: the cleanup must find the paper
    // already gone when it gets its turn.
    app::OfflineProgress removed;
    removed.paper_id = 6;
    removed.stage = app::OfflineStage::Removed;
    core().offline->send_progress(removed);
    save.unlock();
    cleaner.join();
    ASSERT_TRUE(result && *result);
    EXPECT_TRUE(gone(6));
    // The one event is the one sent by hand above; a cleanup that announced the removal too would
    // make it two.
    EXPECT_EQ(removed_events().size(), 1u);
  }
}

TEST_F(SaveRequestsTest, StorageLimit) {
  // 0 is refused and 1, the smallest limit allowed, is accepted. It is stored as decimal text.
  EXPECT_EQ(set_storage_cap(core(), 0).error(),
            (app::CommandError{"invalid_argument", "The storage limit must be more than nothing."}));
  ASSERT_TRUE(set_storage_cap(core(), 1));
  EXPECT_EQ(*store::kv_get(db(), store::kKeyStorageCap), std::optional<std::string>("1"));
}

// The whole road: a save request queues a job, the core's job runner runs it
// through the library's operations against the mock site, the paper is ready.
TEST(OfflineRoad, RequestedSaveIsRunByTheJobRunner) {
  mock::MockSite site = mock::start_mock_site();
  // The core is left closed so that the config can be pointed at the mock site before open_with
  // uses it.
  CoreHarness h(/*open_now=*/false);
  h.clock->set_auto_advance(true);  // the client's pacing waits on the clock
  app::CoreConfig config = h.config();
  config.environment = app::test_mock_environment(site.base_url());
  config.api_settings = api::ApiSettings::test_mock();
  config.http = api::make_curl_transport();
  config.allow_plain_http = true;
  // Plugs in the real library operations, so the runner's step reaches the actual save code.
  config.offline_ops = make_library_offline_ops;
  h.open_with(config);
  h.sign_in();

  ASSERT_EQ(request_save_paper(*h.core, 1), (SaveReply{1, true, false}));
  // The step runs the job to its end before returning, so the results can be read straight away
  // without waiting.
  app::job_runner_step(*h.core);
  auto row = store::get_bundle(*h.core->store, 1);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->state, store::BundleState::Ready);
  auto done = app::list_jobs_in_state(*h.core->store, app::JobState::Done);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->size(), 1u);
  // The same request now gets "already saved", because it reads the Ready state that the run
  // wrote.
  EXPECT_EQ(request_save_paper(*h.core, 1), (SaveReply{1, false, true}));
}
