/*
 * Checks that the set of folder watchers follows the links in the store. reconcile_folder_watchers
 * compares the two, starts what is missing and drops what is no longer wanted, so each test
 * changes links or folders and then calls it again. A change signalled by a watcher leads to a
 * pass in the engine. All but the last test use fake watchers driven by hand; the last writes real
 * files and uses inotify.
 */
#include <gtest/gtest.h>

#include "core/app/watchers.h"
#include "core/base/sqlite.h"
#include "core/sync/folder_watch.h"
#include "core_fixture.h"

using namespace mo;
using namespace mo::app;
using mo::testing::CoreHarness;

namespace {

// Writes the row directly, so no watcher changes until the test reconciles.
void set_options(Core& core, int64_t link, sync::LinkOptions o) {
  auto r = core.store->with([&](sql::Connection& c) -> sql::SqlResult<Unit> {
    MO_TRY_ASSIGN(auto st, c.prepare("UPDATE sync_links SET options_json = ?2 WHERE id = ?1"));
    MO_TRY(st.bind_all(link, sync::serialize_link_options(o)));
    return st.run();
  });
  ASSERT_TRUE(r);
}

void remove_link(Core& core, int64_t link) {
  auto r = core.store->with([&](sql::Connection& c) -> sql::SqlResult<Unit> {
    MO_TRY_ASSIGN(auto st, c.prepare("DELETE FROM sync_links WHERE id = ?1"));
    MO_TRY(st.bind(1, link));
    return st.run();
  });
  ASSERT_TRUE(r);
}

// The map is shared with other threads' work on the core, so even its size is read under its
// mutex.
size_t entries(Core& core) {
  std::lock_guard g(core.folder_watchers_mu);
  return core.folder_watchers.size();
}

}  // namespace

TEST(FolderWatchers, OnlyLinksThatBringFilesInAreWatchedOnce) {
  CoreHarness h;
  Core& core = *h.core;
  auto pdfs = h.dir / "pdfs";
  auto mirror = h.dir / "mirror";
  auto files = h.dir / "files";
  int64_t a = h.add_link(pdfs, {.add_pdfs = true, .mirror = false, .files = false});
  h.add_link(mirror, {.add_pdfs = false, .mirror = true, .files = false});
  int64_t c = h.add_link(files, {.add_pdfs = false, .mirror = true, .files = true});
  reconcile_folder_watchers(core);
  // The second call must find both folders already watched and start nothing, hence two starts
  // below.
  reconcile_folder_watchers(core);
  auto starts = h.watchers->starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].folder, pdfs);
  EXPECT_EQ(starts[1].folder, files);
  EXPECT_EQ(starts[0].settings, (sync::WatchSettings{{"Morsella"}, Millis(2000), Millis(30'000),
                                                    Millis(500)}));
  EXPECT_FALSE(h.watchers->watching(mirror));

  // Mirror only now: the watcher goes; files again: a new one.
  set_options(core, c, {.add_pdfs = false, .mirror = true, .files = false});
  reconcile_folder_watchers(core);
  EXPECT_FALSE(h.watchers->watching(files));
  set_options(core, c, {.add_pdfs = false, .mirror = false, .files = true});
  reconcile_folder_watchers(core);
  EXPECT_TRUE(h.watchers->watching(files));
  // starts() keeps the whole history: the first two and the new one for files.
  EXPECT_EQ(h.watchers->starts().size(), 3u);

  remove_link(core, a);
  reconcile_folder_watchers(core);
  EXPECT_FALSE(h.watchers->watching(pdfs));
  EXPECT_EQ(entries(core), 1u);
}

// A watcher that could not start leaves no entry behind, and so the next call tries the folder
// again.
TEST(FolderWatchers, MissingFolderIsPickedUpLater) {
  CoreHarness h;
  auto folder = h.dir / "later";
  h.watchers->refuse(folder, sync::WatchError::not_a_directory());
  h.add_link(folder, {.add_pdfs = true, .mirror = false, .files = false});
  reconcile_folder_watchers(*h.core);
  EXPECT_EQ(entries(*h.core), 0u);
  h.watchers->allow(folder);
  reconcile_folder_watchers(*h.core);
  EXPECT_TRUE(h.watchers->watching(folder));
}

TEST(FolderWatchers, ChangesStartRunsAndAnEndedTaskIsReplaced) {
  CoreHarness h;
  h.sign_in();
  Core& core = *h.core;
  auto folder = h.dir / "pdfs";
  int64_t link = h.add_link(folder, {.add_pdfs = true, .mirror = false, .files = false});
  reconcile_folder_watchers(core);
  ASSERT_TRUE(h.watchers->signal(folder, sync::WatchSignal::changed()));
  ASSERT_TRUE(h.engine->wait_for_calls(1));
  EXPECT_EQ(h.engine->calls()[0].link_id, link);

  // The folder went away: the task ends, the next call starts afresh.
  ASSERT_TRUE(h.watchers->end(folder, sync::WatchSignal::folder_gone()));
  // The handle is copied out under the lock and polled without it, so the map stays free for
  // others during the wait of up to 1000 times 5 ms, or 5 seconds. Reconciling before the task has
  // finished could find it still in place and start no replacement.
  TaskHandle task;
  {
    std::lock_guard g(core.folder_watchers_mu);
    task = core.folder_watchers.at(link).task;
  }
  for (int i = 0; i < 1000 && !task.finished(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(task.finished());
  reconcile_folder_watchers(core);
  EXPECT_EQ(h.watchers->starts().size(), 2u);
  EXPECT_TRUE(h.watchers->watching(folder));
  ASSERT_TRUE(h.watchers->signal(folder, sync::WatchSignal::changed()));
  ASSERT_TRUE(h.engine->wait_for_calls(2));

  // At exit every watch task is joined and every watcher dropped.
  core.shutdown();
  EXPECT_EQ(core.running_tasks(), 0u);
  EXPECT_EQ(h.watchers->running(), 0u);
  EXPECT_EQ(entries(core), 0u);
}

TEST(FolderWatchers, AWriteIntoALinkedFolderStartsOneRunAndNoneOnceTheLinkIsRemoved) {
  // The harness is created unopened, so that the real watcher can be put into the configuration
  // first.
  CoreHarness h(false);
  auto config = h.config();
  config.folder_watcher = sync::make_inotify_folder_watcher();
  h.open_with(std::move(config));
  h.sign_in();
  auto folder = h.dir / "papers";
  // The folder must exist before reconciling, as a watcher is refused for a missing one.
  std::filesystem::create_directories(folder);
  int64_t link = h.add_link(folder, {.add_pdfs = true, .mirror = false, .files = false});
  reconcile_folder_watchers(*h.core);

  mo::testing::write_file(folder / "2301.00001.pdf", "%PDF-1.4");
  ASSERT_TRUE(h.engine->wait_for_calls(1));
  EXPECT_EQ(h.engine->calls()[0].link_id, link);
  // The burst settled once: no second run follows.
  EXPECT_FALSE(h.engine->wait_for_calls(2, std::chrono::milliseconds(2500)));

  // The link removed: writes into its folder start nothing, well past the
  // watcher's quiet period.
  remove_link(*h.core, link);
  reconcile_folder_watchers(*h.core);
  EXPECT_EQ(entries(*h.core), 0u);
  mo::testing::write_file(folder / "2301.00002.pdf", "%PDF-1.4");
  mo::testing::write_file(folder / "2301.00001.pdf", "%PDF-1.4 again");
  // wait_for_calls counts from the start of the test, so 2 stands for one run beyond the first.
  EXPECT_FALSE(h.engine->wait_for_calls(2, std::chrono::milliseconds(6000)));
}
