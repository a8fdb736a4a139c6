/*
 * Covers the life of a linked folder: the checks before a link is created, changing its options,
 * requesting a sync and removing it. A new folder is resolved to its real path and compared with
 * the existing links and the application's own data folder before a row is stored. The later tests
 * check the side effects of these calls, namely watchers, passes and leftover entries. Error
 * sentences are compared word for word, so rewording one means changing it here as well.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/app/readiness.h"
#include "core/engine/links.h"
#include "core/engine/link_errors.h"
#include "core/store/kv.h"
#include "engine_fixture.h"

using namespace mo;
using namespace mo::engine;
using mo::testing::CoreHarness;
using mo::testing::eventually;
namespace fs = std::filesystem;

namespace {

// Adding PDFs is on, mirroring and files are off; the watcher test depends on the first of these.
constexpr sync::LinkOptions kPdfs{true, false, false};

const char* kUnreadable = "That folder does not exist or cannot be read.";
const char* kAlready = "That folder is already linked to a project.";
const char* kContains = "That folder contains a folder that is already linked.";
const char* kInside = "That folder is inside a folder that is already linked.";
const char* kOwn = "That is where Morsella keeps its own files.";
const char* kNotLinked = "That folder is not linked.";

}  // namespace

TEST(LinkErrors, EveryVariantHasItsCodeAndSentence) {
  using E = sync::LinkError;
  struct Row {
    E error;
    const char* code;
    const char* message;
  };
  // The values carried by the errors, such as "ENOENT", "database is locked" or a link's id, must
  // not reach the message.
  const Row rows[] = {
      {E::folder_unreadable("ENOENT"), "invalid_argument", kUnreadable},
      {E::not_a_folder(), "invalid_argument", "That is not a folder."},
      {E::already_linked(1), "invalid_argument", kAlready},
      {E::contains_linked(1), "invalid_argument", kContains},
      {E::inside_linked(1), "invalid_argument", kInside},
      {E::own_data_folder(), "invalid_argument", kOwn},
      {E::not_linked(4), "not_found", kNotLinked},
      {E::store("database is locked"), "failed", "The sync settings could not be saved."},
      {E::bad_identifier(), "invalid_argument", "That is not an arXiv identifier or a DOI."},
      {E::pdf_not_in_folder(), "not_found", "That PDF is not in the folder."},
  };
  for (const Row& r : rows) {
    // Both conversions have to agree for each of these errors.
    EXPECT_EQ(pdf_command_error(r.error), app::command_error(r.code, r.message));
    EXPECT_EQ(link_command_error(r.error), app::command_error(r.code, r.message));
  }
}

// The rows run in order against one core and build on the two links made first, so moving a row
// can change its result.
TEST(SyncLinks, FolderChecksInOrder) {
  CoreHarness h;
  app::Core& core = *h.core;
  const fs::path root = h.dir.path();
  // `data` is the core's own data folder. `papers` is deliberately not created yet, as one row
  // expects it to be missing.
  for (const char* d : {"papers2", "linked/inner/deep", "plain", "data/sub"}) fs::create_directories(root / d);
  mo::testing::write_file(root / "a-file", "x");
  fs::create_symlink(root / "plain", root / "to-plain");
  fs::create_symlink(root / "linked", root / "to-linked");
  ASSERT_TRUE(create_link(core, 1, (root / "papers2").string(), kPdfs));
  ASSERT_TRUE(create_link(core, 1, (root / "linked").string(), kPdfs));

  struct Row {
    std::string folder;
    int64_t project;
    const char* error;  // nullptr: linked
  };
  // A lone 0xE9 byte is not valid UTF-8. The folder is really created, so the refusal comes from
  // its name and not from its absence.
  const std::string bad_utf8 = std::string("caf\xe9");
  fs::create_directories(root / bad_utf8);
  // Where several checks could refuse, the row shows which wins. The root holds both linked
  // folders and the data folder, and the data folder is reported; project 0 with a missing folder
  // reports the id. Trailing slashes, "//." and a symlink must all lead back to the same linked
  // folder.
  const Row rows[] = {
      {(root / "to-plain").string(), 1, nullptr},  // stored as its target
      {(root / "papers").string(), 1, kUnreadable},
      {(root / "linked").string() + "/", 1, kAlready},
      {(root / "linked").string() + "//.", 1, kAlready},
      {(root / "to-linked").string(), 1, kAlready},
      {root.string(), 1, kOwn},  // the data folder's parent
      {(root / "data").string(), 1, kOwn},
      {(root / "data/sub").string(), 1, kOwn},
      {(root / "linked/inner").string(), 1, kInside},
      {(root / "a-file").string(), 1, "That is not a folder."},
      {"", 1, kUnreadable},
      {(root / "missing").string(), 0, "That is not a valid id."},
      {(root / bad_utf8).string(), 1, kUnreadable},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.folder);
    auto made = create_link(core, r.project, r.folder, kPdfs);
    if (!r.error) {
      ASSERT_TRUE(made) << made.error().message;
      // The link keeps the real target and not the symlink's path; otherwise one folder could be
      // linked under two names.
      EXPECT_EQ(made->folder, fs::canonical(root / "plain").string());
      EXPECT_EQ(made->project_id, 1);
      EXPECT_EQ(made->options, kPdfs);
      EXPECT_EQ(made->created_at, mo::testing::kCoreStart);
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().message, r.error);
    }
  }
  // "papers" does not start with the linked "papers2".
  fs::create_directories(root / "papers");
  // A comparison of plain text would take "papers" for a parent of "papers2" and refuse it; the
  // check has to respect path components.
  EXPECT_TRUE(create_link(core, 1, (root / "papers").string(), kPdfs));
  // A parent of a linked folder (the data folder is a sibling, not inside).
  fs::create_directories(root / "outer/linked2");
  ASSERT_TRUE(create_link(core, 1, (root / "outer/linked2").string(), kPdfs));
  auto parent = create_link(core, 1, (root / "outer").string(), kPdfs);
  ASSERT_FALSE(parent);
  EXPECT_EQ(parent.error().message, kContains);
}

// Each of the 20 folders contains or lies inside each of the others, so whichever is linked first
// rules out the rest. This holds only if checking and storing happen as one step.
TEST(SyncLinks, ConcurrentNestedCreatesMakeOneLink) {
  CoreHarness h;
  fs::path folder = h.dir / "n";
  std::vector<fs::path> folders;
  for (int i = 0; i < 20; ++i) {
    folders.push_back(folder);
    folder /= "n";
  }
  // Creating the deepest folder creates the ones above it too.
  fs::create_directories(folders.back());
  std::atomic<int> made{0};
  std::vector<std::jthread> threads;
  for (const fs::path& f : folders)
    threads.emplace_back([&, f] {
      if (create_link(*h.core, 1, f.string(), kPdfs)) ++made;
    });
  // Destroying a `jthread` joins it, so the count is final after this line.
  threads.clear();
  EXPECT_EQ(made.load(), 1);
  auto links = list_links(*h.core);
  ASSERT_TRUE(links);
  EXPECT_EQ(links->size(), 1u);
}

// Removal goes by link id: it clears the link's sync entries and its key-value entries except
// `files_unavail`, and must leave those of other links alone.
TEST(SyncLinks, RemovingLeavesOnlyTheFilesUnavailabilityRecord) {
  CoreHarness h;
  app::Core& core = *h.core;
  fs::create_directories(h.dir / "f");
  auto link = create_link(core, 3, (h.dir / "f").string(), kPdfs);
  ASSERT_TRUE(link);
  int64_t id = link->id;
  auto& store = *core.store;
  for (const char* kind : {"status", "allowance", "pending", "skipped", "mirror", "files", "files_unavail"})
    ASSERT_TRUE(store::kv_set(store, store::sync_key(kind, id), "{}"));
  ASSERT_TRUE(store::kv_set(store, store::sync_key("status", id + 1), "{}"));  // another link's
  ASSERT_TRUE(store::upsert_sync_entry(store, *core.clock, id, "pdf:a.pdf", 1, 1, std::nullopt,
                                       std::nullopt, "{}"));
  // Fetched before the removal, to be compared with what the same id gives afterwards.
  auto run = core.link_runs.get(id);

  ASSERT_TRUE(remove_link(core, id));
  std::vector<std::string> left;
  // Reads the table directly, so that a leftover of a kind this test does not list would show up
  // as well.
  store.with([&](sql::Connection& c) {
    auto st = c.prepare("SELECT key FROM kv WHERE key LIKE 'sync.%' ORDER BY key");
    while (st && *st->step()) left.push_back(*st->get_text(0));
    return 0;
  });
  EXPECT_EQ(left, (std::vector<std::string>{"sync.files_unavail." + std::to_string(id),
                                            "sync.status." + std::to_string(id + 1)}));
  EXPECT_TRUE(store::list_sync_entries(store, id)->empty());
  EXPECT_NE(core.link_runs.get(id), run);  // the old entry was dropped

  // Gone for every operation that takes the id.
  EXPECT_EQ(remove_link(core, id).error().message, kNotLinked);
  EXPECT_EQ(link_status(core, id).error().message, kNotLinked);
  EXPECT_EQ(link_folder(core, id).error().message, kNotLinked);
  EXPECT_EQ(request_sync(core, id).error().message, kNotLinked);
  EXPECT_EQ(set_link_options(core, id, {}).error().message, kNotLinked);
  // Zero and negative ids are refused as invalid, which is a different error from an id that is
  // not linked.
  for (int64_t bad : {0, -1}) {
    EXPECT_EQ(remove_link(core, bad).error(), app::invalid_id_error());
    EXPECT_EQ(request_sync(core, bad).error(), app::invalid_id_error());
  }
}

TEST(SyncLinks, ChangingOptionsKeepsCreatedAt) {
  CoreHarness h;
  app::Core& core = *h.core;
  fs::create_directories(h.dir / "f");
  auto link = create_link(core, 1, (h.dir / "f").string(), kPdfs);
  ASSERT_TRUE(link);
  // Moves the clock between creating and changing, so that the two times can be told apart:
  // `updated_at` must be 90 seconds later while `created_at` stays.
  h.clock->advance(std::chrono::seconds(90));
  // The given options replace the whole set, so adding PDFs is switched off here as the other two
  // go on.
  auto changed = set_link_options(core, link->id, {false, true, true});
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->options, (sync::LinkOptions{false, true, true}));
  EXPECT_EQ(changed->created_at, mo::testing::kCoreStart);
  auto rows = store::list_sync_link_rows(*core.store);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->front().updated_at, mo::testing::kCoreStart + 90);
  EXPECT_EQ(rows->front().options_json, "{\"add_pdfs\":false,\"mirror\":true,\"files\":true}");
  EXPECT_EQ(link_status(core, link->id), sync::LinkStatus::idle());
  EXPECT_EQ(link_folder(core, link->id), fs::canonical(h.dir / "f").string());
}

TEST(SyncLinks, RequestSyncWithNoLinksStillWakesTheGate) {
  CoreHarness h;
  auto ids = request_sync(*h.core);
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
  // No link was ever created in this test, so the wake-up can only come from the request itself.
  EXPECT_TRUE(h.core->sync_wake.try_take());
}

// The expected number of passes is a running total: one for each link created, two more for a
// request covering both, and one for the changed options, 1 + 1 + 2 + 1 = 5.
TEST(SyncLinks, OperationsKeepWatchersAndStartPasses) {
  CoreHarness h;
  h.sign_in();
  app::Core& core = *h.core;
  fs::create_directories(h.dir / "a");
  fs::create_directories(h.dir / "b");
  auto a = create_link(core, 1, (h.dir / "a").string(), kPdfs);
  ASSERT_TRUE(a);
  EXPECT_TRUE(h.engine->wait_for_calls(1));  // the first pass starts at once
  EXPECT_TRUE(h.watchers->watching(a->folder));
  auto b = create_link(core, 2, (h.dir / "b").string(), {false, true, false});
  ASSERT_TRUE(b);
  EXPECT_TRUE(h.engine->wait_for_calls(2));

  auto ids = request_sync(core);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<int64_t>{a->id, b->id}));
  EXPECT_TRUE(h.engine->wait_for_calls(4));
  ASSERT_TRUE(set_link_options(core, a->id, {false, true, false}));
  EXPECT_TRUE(h.engine->wait_for_calls(5));
  // A watch may end a little after the call returns, so its end is polled for, while a new watch
  // is expected at once. Folders are watched only while adding PDFs is on.
  EXPECT_TRUE(eventually([&] { return !h.watchers->watching(a->folder); }));
  ASSERT_TRUE(set_link_options(core, a->id, kPdfs));
  EXPECT_TRUE(h.watchers->watching(a->folder));
  ASSERT_TRUE(remove_link(core, a->id));
  EXPECT_TRUE(eventually([&] { return !h.watchers->watching(a->folder); }));
}
