#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <set>
#include <thread>
#include <tuple>
#include <string>
#include <vector>

#include "core/app/jobs.h"
#include "core/base/test_hook.h"
#include "core/offline/search.h"
#include "core/store/bundles.h"
#include "core/store/deferred_work.h"
#include "core/store/fulltext.h"
#include "core/store/kv.h"
#include "core/store/papers.h"
#include "core/store/store.h"
#include "reference/old_schemas.h"
#include "support/temp_dir.h"

using namespace mo;
using namespace mo::store;
using mo::testing::TempDir;

namespace {

std::set<std::string> schema_names(sql::Connection& c, const char* type) {
  auto st = c.prepare("SELECT name FROM sqlite_master WHERE type = ?1");
  EXPECT_TRUE(st.has_value());
  EXPECT_TRUE(st->bind(1, type));
  std::set<std::string> out;
  while (*st->step()) out.insert(*st->get_text(0));
  return out;
}

int64_t user_version(LibraryStore& s) {
  return *s.with([](sql::Connection& c) { return c.pragma_i64("user_version"); });
}

// The work an upgrade leaves for after the opening, run to its end here.
void finish_rebuild(LibraryStore& s) {
  for (int i = 0; i < 1000; ++i) {
    auto step = deferred_work_step(s, 4096);
    ASSERT_TRUE(step) << step.error().display();
    if (step->state == DeferredStep::State::Done) return;
    ASSERT_EQ(step->state, DeferredStep::State::Working);
  }
  FAIL() << "the work after the upgrade did not end";
}

// What the store's first checkpoint found: the database file as it stood,
// and whether a write from another thread got through meanwhile.
std::string g_db_path;
StorePtr g_store;
int g_checkpoints = 0;
std::string g_db_at_checkpoint;
bool g_write_beside_checkpoint = false;

void look_at_the_first_checkpoint(std::string_view point) {
  if (point != kHookCheckpoint || g_checkpoints++ > 0) return;
  g_db_at_checkpoint = mo::testing::read_file(g_db_path);
  auto beside = std::async(std::launch::async, [] {
    return g_store->with([](sql::Connection& c) {
      return c.exec("INSERT INTO filler VALUES (randomblob(100))");
    });
  });
  // Held by the lock, it would go through only once this returns.
  g_write_beside_checkpoint =
      beside.wait_for(std::chrono::seconds(20)) == std::future_status::ready &&
      beside.get().has_value();
}

}  // namespace

// A write that leaves the journal past 1,000 pages writes it back into the
// file, as SQLite's own automatic checkpoint did, but once the store's
// lock is released: its commit only appends to the journal, so a save,
// a removal or a step waiting for the lock never waits for the copy into
// the file and the disk's sync. Writes that leave it shorter leave it.
TEST(Store, ALongJournalIsWrittenBackOutsideTheLockAfterTheWriteThatMadeIt) {
  TempDir dir;
  auto opened = open_store(dir / "data");
  ASSERT_TRUE(opened);
  g_store = *opened;
  LibraryStore& s = **opened;
  g_db_path = (dir / "data" / "morsella.db").string();
  auto write = [&](int64_t bytes) {
    return s.with([&](sql::Connection& c) {
      return c.exec("INSERT INTO filler VALUES (randomblob(" + std::to_string(bytes) + "))");
    });
  };
  ASSERT_TRUE(s.with([](sql::Connection& c) { return c.exec("CREATE TABLE filler(x BLOB)"); }));
  ASSERT_TRUE(s.checkpoint());
  g_checkpoints = 0;
  g_db_at_checkpoint.clear();
  g_write_beside_checkpoint = false;
  set_test_hook_handler(&look_at_the_first_checkpoint);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(write(10000));
  EXPECT_EQ(g_checkpoints, 0) << "a short journal was written back";

  const std::string before = mo::testing::read_file(g_db_path);
  // Some 6 MB in one commit: 1,500 pages of 4 kB.
  bool file_after_commit_unchanged = false;
  ASSERT_TRUE(s.with([&](sql::Connection& c) -> sql::SqlResult<Unit> {
    MO_TRY(c.exec("INSERT INTO filler VALUES (randomblob(6000000))"));
    file_after_commit_unchanged = mo::testing::read_file(g_db_path) == before;
    return Unit{};
  }));
  set_test_hook_handler(nullptr);
  EXPECT_TRUE(file_after_commit_unchanged) << "the commit wrote the journal back";
  EXPECT_EQ(g_checkpoints, 1);
  EXPECT_TRUE(g_db_at_checkpoint == before) << "written back before the checkpoint";
  EXPECT_TRUE(g_write_beside_checkpoint) << "a write waited for the checkpoint";
  EXPECT_GT(std::filesystem::file_size(g_db_path), std::uintmax_t{6000000})
      << "the journal was not written back";
  auto rows = s.read([](sql::Connection& c) -> sql::SqlResult<int64_t> {
    MO_TRY_ASSIGN(auto st, c.prepare("SELECT count(*) FROM filler"));
    MO_TRY(st.step());
    return st.get_i64(0);
  });
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, 22);
  g_store.reset();
}

// Writes of every size from several threads, with reads holding the
// journal from being written back now and then: every write is there, and
// the checkpoint after the last long write leaves the whole journal in the
// file, whatever checkpoints the writes before it skipped or cut short.
TEST(Store, WritesFromManyThreadsBesideReadsAllReachTheFile) {
  TempDir dir;
  auto opened = open_store(dir / "data");
  ASSERT_TRUE(opened);
  LibraryStore& s = **opened;
  const auto db = dir / "data" / "morsella.db";
  ASSERT_TRUE(s.with([](sql::Connection& c) { return c.exec("CREATE TABLE filler(x BLOB)"); }));
  std::atomic<int64_t> written{0};
  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};
  auto count = [&](sql::Connection& c) -> sql::SqlResult<int64_t> {
    MO_TRY_ASSIGN(auto st, c.prepare("SELECT count(*) FROM filler"));
    MO_TRY(st.step());
    return st.get_i64(0);
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w)
    threads.emplace_back([&, w] {
      std::mt19937 rng(100 + w);
      for (int i = 0; i < 40; ++i) {
        // Mostly small; one in eight past the checkpoint's 1,000 pages.
        const int64_t bytes = rng() % 8 == 0 ? 4'500'000 + rng() % 2'000'000 : 1 + rng() % 60'000;
        auto done = s.with([&](sql::Connection& c) {
          return c.exec("INSERT INTO filler VALUES (randomblob(" + std::to_string(bytes) + "))");
        });
        if (done) written += bytes;
        else ++failures;
      }
    });
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&] {
      while (writing) {
        auto held = s.read([&](sql::Connection& c) -> sql::SqlResult<Unit> {
          MO_TRY_ASSIGN(auto tx, sql::Transaction::begin(c));
          MO_TRY(count(c));
          std::this_thread::sleep_for(std::chrono::milliseconds(3));
          return tx.commit();
        });
        if (!held) ++failures;
      }
    });
  for (int w = 0; w < 4; ++w) threads[w].join();
  writing = false;
  for (size_t t = 4; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(failures, 0);
  // The last long write, with no read beside it.
  ASSERT_TRUE(s.with([](sql::Connection& c) {
    return c.exec("INSERT INTO filler VALUES (randomblob(5000000))");
  }));
  written += 5'000'000;
  EXPECT_EQ(*s.read(count), 161);
  EXPECT_GE(std::filesystem::file_size(db), std::uintmax_t(written.load()))
      << "part of the journal was never written back";
  auto c = sql::Connection::open(db.string());
  ASSERT_TRUE(c);
  auto st = c->prepare("PRAGMA integrity_check");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(*st->get_text(0), "ok");
}

TEST(Store, NewFileGetsTheWholeSchema) {
  TempDir dir;
  auto store = open_store(dir / "data");
  ASSERT_TRUE(store) << store.error().display();
  EXPECT_EQ(user_version(**store), 9);
  (*store)->with([](sql::Connection& c) {
    auto tables = schema_names(c, "table");
    for (const char* t : {"papers", "bundles", "bundle_files", "projects", "project_papers",
                          "notes", "jobs", "kv", "sync_links", "sync_entries", "paper_fts",
                          "paper_fts_rows", "bundle_bytes"})
      EXPECT_TRUE(tables.count(t)) << t;
    auto indexes = schema_names(c, "index");
    for (const char* i : {"project_papers_paper", "notes_project", "jobs_state",
                          "paper_fts_rows_paper", "jobs_paper", "jobs_project", "jobs_active",
                          "jobs_next", "papers_listing"})
      EXPECT_TRUE(indexes.count(i)) << i;
    // The full-text table really is FTS5 with the diacritic-folding tokenizer.
    ASSERT_TRUE(c.exec("INSERT INTO paper_fts(title, body, paper_id) VALUES ('Café', 'x', 1)"));
    auto st = c.prepare("SELECT paper_id FROM paper_fts WHERE paper_fts MATCH 'cafe'");
    ASSERT_TRUE(st);
    EXPECT_TRUE(*st->step());

  });
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "offline"));
}

TEST(Store, ReopeningAtTheNewestVersionRunsNothing) {
  TempDir dir;
  { ASSERT_TRUE(open_store(dir.path())); }
  auto again = open_store(dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(user_version(**again), 9);
}

TEST(Store, VersionOneFileIsMigratedWithRowsUntouched) {
  TempDir dir;
  auto path = dir / "morsella.db";
  {
    auto c = sql::Connection::open(path.string());
    ASSERT_TRUE(c);
    ASSERT_TRUE(run_migrations(*c, migrations().subspan(0, 1)));
    ASSERT_TRUE(c->exec("INSERT INTO papers(id, title) VALUES (7, 'Kept'); "
                        "INSERT INTO kv(key, value) VALUES ('a', 'b');"));
    EXPECT_EQ(*c->pragma_i64("user_version"), 1);
  }
  auto store = open_store(dir.path());
  ASSERT_TRUE(store) << store.error().display();
  // The listing's index and the full-text table's rebuild are left to the
  // background.
  EXPECT_EQ(user_version(**store), 7);
  finish_rebuild(**store);
  EXPECT_EQ(user_version(**store), 9);
  (*store)->with([](sql::Connection& c) {
    auto st = c.prepare("SELECT title FROM papers WHERE id = 7");
    EXPECT_TRUE(*st->step());
    EXPECT_EQ(*st->get_text(0), "Kept");

  });
  EXPECT_EQ(*kv_get(**store, "a"), std::optional<std::string>("b"));
}

TEST(Store, VersionThreeLibraryIsMigratedAndItsRowsFoundAfterwards) {
  // A library as the previous version left it: full-text rows written with
  // its own statements, bundles with files, queued jobs.
  TempDir dir;
  {
    auto c = sql::Connection::open((dir / "morsella.db").string());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec("PRAGMA foreign_keys = ON"));
    ASSERT_TRUE(run_migrations(*c, migrations().subspan(0, 3)));
    ASSERT_TRUE(c->exec(R"sql(
      INSERT INTO papers(id, title, meta_json) VALUES (1, 'Graph networks', '{"categories":"cs.LG"}'),
                                                      (2, 'Other', 'not json');
      INSERT INTO paper_fts(title, authors, abstract, heading, body, paper_id, section_index,
                            section_start)
        VALUES ('Graph networks', 'Ann', 'On networks.', '', '', 1, -1, 0),
               ('', '', '', 'Intro', 'Networks of graphs and a network of teachers.', 1, 0, 0),
               ('', '', '', 'Tail', 'More text.', 1, 1, 70),
               ('Other', 'Bob', 'Unrelated text about tea.', '', '', 2, -1, 0);
      INSERT INTO bundles(paper_id, state) VALUES (1, 'ready'), (2, 'ready');
      INSERT INTO bundle_files VALUES (1, 'paper.pdf', 'pdf', 700, 'h'), (1, 'f.png', 'figure', 30, 'h'),
                                      (2, 'paper.pdf', 'pdf', 400, 'h');
      INSERT INTO jobs(kind, payload, state, created_at, updated_at)
        VALUES ('save_paper', '{"job":"save_paper","paper_id":2}', 'queued', 1, 1);
    )sql"));
  }
  auto opened = open_store(dir.path());
  ASSERT_TRUE(opened) << opened.error().display();
  LibraryStore& s = **opened;
  EXPECT_EQ(user_version(s), 7);
  // Neither the categories nor the listing's index are worked out inside
  // the opening; the listing reads the records meanwhile.
  auto unfilled = [&] {
    return *s.with([](sql::Connection& c) -> StoreResult<int64_t> {
      MO_TRY_ASSIGN(auto st, c.prepare("SELECT count(*) FROM papers WHERE categories IS NULL"));
      MO_TRY(st.step());
      return st.get_i64(0);
    });
  };
  EXPECT_EQ(unfilled(), 2);
  {
    auto listed = list_offline_library(s);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].categories, "cs.LG");
    EXPECT_EQ((*listed)[1].categories, "");
  }
  auto listing_index = [&] {
    return s.with([](sql::Connection& c) { return schema_names(c, "index").count("papers_listing"); });
  };
  EXPECT_EQ(listing_index(), 0u);
  finish_rebuild(s);
  EXPECT_EQ(user_version(s), 9);
  EXPECT_EQ(listing_index(), 1u);

  // The old rows are found, short prefixes included, and ranked as before.
  auto hits = mo::offline::offline_search_blocking(s, "networks", 20);
  ASSERT_TRUE(hits) << hits.error().display();
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].paper_id, 1);
  EXPECT_EQ(mo::offline::offline_search_blocking(s, "te", 20)->size(), 3u);  // teachers, text, tea

  // Each paper's rows are mapped: removing one paper's rows leaves the other's.
  ASSERT_TRUE(delete_paper_fts(s, 1));
  EXPECT_TRUE(mo::offline::offline_search_blocking(s, "networks", 20)->empty());
  EXPECT_EQ(mo::offline::offline_search_blocking(s, "unrelated", 20)->size(), 1u);
  // New rows never take an old row's rowid.
  ASSERT_TRUE(reindex_paper_fts(s, 3, "New", "", "", {}));
  s.with([](sql::Connection& c) {
    auto st = c.prepare("SELECT rowid FROM paper_fts WHERE paper_id = 3");
    EXPECT_TRUE(*st->step());
    EXPECT_GT(*st->get_i64(0), 4);
    return 0;
  });

  // The byte sums start from the files already there.
  EXPECT_EQ(*other_bundles_size(s, 2), 730);
  EXPECT_EQ(*storage_used_bytes(s), 1130u);
  auto listed = list_offline_library(s);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].bytes, 730);
  EXPECT_TRUE((*listed)[0].has_figures);
  EXPECT_FALSE((*listed)[1].has_figures);
  // The categories were worked out from the records once, after the opening.
  EXPECT_EQ((*listed)[0].categories, "cs.LG");
  EXPECT_EQ((*listed)[1].categories, "");
  EXPECT_EQ(unfilled(), 0);
  const auto record = read_deferred_work(s);
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->unreadable);
  EXPECT_TRUE(record->jobs.empty());

  // The queued job is found by the paper it names.
  EXPECT_EQ(mo::app::jobs_pending_for(s, 2, std::nullopt), (mo::app::JobsPending{true, false}));
}

TEST(Store, AVersionEightLibraryGainsOneLetterPrefixesWithItsRowsKept) {
  // The full-text rows as the previous schema kept them (prefixes of two
  // and three letters), written by the store's own writer.
  TempDir dir;
  std::vector<std::tuple<int64_t, int64_t, int64_t>> rows_before;  // rowid, paper, section
  int64_t pages_before = 0;
  {
    auto c = sql::Connection::open((dir / "morsella.db").string());
    ASSERT_TRUE(c);
    ASSERT_TRUE(make_version_eight_schema(*c));
    auto tx = sql::Transaction::begin(*c);
    ASSERT_TRUE(tx);
    for (int64_t id = 1; id <= 30; ++id) {
      const std::vector<offline::MarkdownSection> sections = {
          {"Intro", "Tensors and temporal teachers teach " + std::to_string(id), 0},
          {"Method", id % 3 ? "Trees of terms." : "Nothing here.", 40}};
      ASSERT_TRUE(insert_paper_fts_rows(*c, id, "Paper " + std::to_string(id), "Tess Tolstoy",
                                        "A study of things.", sections));
    }
    ASSERT_TRUE(delete_paper_fts_rows(*c, 4));  // a gap in the rowids
    ASSERT_TRUE(tx->commit());
    auto st = c->prepare("SELECT rowid, paper_id, section_index FROM paper_fts ORDER BY rowid");
    ASSERT_TRUE(st);
    while (*st->step()) rows_before.emplace_back(*st->get_i64(0), *st->get_i64(1), *st->get_i64(2));
    pages_before = *c->pragma_i64("page_count");
  }
  auto opened = open_store(dir.path());
  ASSERT_TRUE(opened) << opened.error().display();
  LibraryStore& s = **opened;
  EXPECT_EQ(user_version(s), 8);
  finish_rebuild(s);
  EXPECT_EQ(user_version(s), 9);
  s.with([&](sql::Connection& c) {
    auto sql = c.prepare("SELECT sql FROM sqlite_master WHERE name = 'paper_fts'");
    EXPECT_TRUE(*sql->step());
    EXPECT_NE(sql->get_text(0)->find("prefix = '1 2 3'"), std::string::npos);
    std::vector<std::tuple<int64_t, int64_t, int64_t>> rows_after;
    auto st = c.prepare("SELECT rowid, paper_id, section_index FROM paper_fts ORDER BY rowid");
    while (*st->step()) rows_after.emplace_back(*st->get_i64(0), *st->get_i64(1), *st->get_i64(2));
    EXPECT_EQ(rows_after, rows_before);
    // The row map still names every row.
    auto mapped = c.prepare("SELECT count(*) FROM paper_fts f JOIN paper_fts_rows r ON r.id = f.rowid");
    EXPECT_TRUE(*mapped->step());
    EXPECT_EQ(*mapped->get_i64(0), static_cast<int64_t>(rows_before.size()));
    // The new table was built beside the old one, which stayed whole for
    // the searches: the file holds at most one more copy of the index, and
    // the old one's pages are free for the saves that follow.
    auto pages = c.pragma_i64("page_count");
    EXPECT_LE(*pages, pages_before * 5 / 2) << *pages << " pages, " << pages_before << " before";
    return 0;
  });
  // One letter matches as every longer prefix of it does: every row with a
  // word that starts with it (all but the ten "Nothing here." sections).
  auto t = mo::offline::offline_search_blocking(s, "t", 100);
  ASSERT_TRUE(t) << t.error().display();
  EXPECT_EQ(t->size(), rows_before.size() - 10);
  auto tr = mo::offline::offline_search_blocking(s, "Paper 7 t", 100);
  ASSERT_TRUE(tr);
  EXPECT_EQ(tr->size(), 1u);  // its header row (Tess Tolstoy)
  // Re-saving a paper after the upgrade keeps its rows findable by one letter.
  ASSERT_TRUE(reindex_paper_fts(s, 7, "Paper 7", "Ann", "Quiet.", {}));
  EXPECT_TRUE(mo::offline::offline_search_blocking(s, "Paper 7 t", 100)->empty());
  EXPECT_EQ(mo::offline::offline_search_blocking(s, "Paper 7 q", 100)->size(), 1u);
}

TEST(Store, NewerSchemaIsRefusedAndTheFileLeftAlone) {
  TempDir dir;
  auto path = dir / "morsella.db";
  {
    auto c = sql::Connection::open(path.string());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec("CREATE TABLE future(x); PRAGMA user_version = 10;"));
  }
  std::string before = mo::testing::read_file(path);
  auto store = open_store(dir.path());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error(), StoreError::newer_schema(10, 9));
  EXPECT_EQ(store.error().display(),
            "the database is from a newer version of the app (schema 10, this app knows 9)");
  EXPECT_EQ(mo::testing::read_file(path), before);
  EXPECT_FALSE(std::filesystem::exists(dir / "morsella.db-wal"));
}

// Something that is not a file where the database belongs: a pipe would
// hold the opening until something wrote into it; each is refused at once
// with a clear error. A link to a database file still opens.
TEST(Store, ADatabaseThatIsNoFileIsRefusedAtOnce) {
  TempDir dir;
  const auto db = dir / "morsella.db";
  ASSERT_EQ(::mkfifo(db.c_str(), 0600), 0);
  auto opening = std::async(std::launch::async, [&] { return open_store(dir.path()); });
  if (opening.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // Give the pipe a reader, so the opening can end and the test with it.
    ::close(::open(db.c_str(), O_RDONLY | O_NONBLOCK));
    ADD_FAILURE() << "the opening waits on the pipe";
  }
  auto fifo = opening.get();
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().display(), "file error: " + db.string() + " is not a regular file");

  std::filesystem::remove(db);
  std::filesystem::create_directory(db);
  auto folder = open_store(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().display(), "file error: " + db.string() + " is not a regular file");

  std::filesystem::remove(db);
  std::filesystem::create_directory(dir / "elsewhere");
  std::filesystem::create_symlink(dir / "elsewhere/library.db", db);
  EXPECT_TRUE(open_store(dir.path()));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "elsewhere/library.db"));
}

TEST(Store, FailingMigrationLeavesThePreviousVersion) {
  TempDir dir;
  auto c = sql::Connection::open((dir / "morsella.db").string());
  ASSERT_TRUE(c);
  std::vector<Migration> list(migrations().begin(), migrations().end());
  list[1].sql = "CREATE TABLE half_done(x); CREATE TABLE broken(";
  auto r = run_migrations(*c, list);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::Sqlite);
  EXPECT_EQ(r.error().display().rfind("database error: ", 0), 0u);
  EXPECT_EQ(*c->pragma_i64("user_version"), 1);
  auto st = c->prepare("SELECT count(*) FROM sqlite_master WHERE name = 'half_done'");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->get_i64(0), 0);
}

TEST(Store, MigrationListIsChecked) {
  std::vector<Migration> list(migrations().begin(), migrations().end());
  EXPECT_TRUE(check_migration_list(list));
  list[1].version = 3;
  auto r = check_migration_list(list);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "bad migration list: expected migration 2 but found 3 (sync links and entries)");
}

TEST(Store, CascadesFollowTheForeignKeys) {
  TempDir dir;
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  (*store)->with([](sql::Connection& c) {
    EXPECT_TRUE(c.exec(
        "INSERT INTO bundles(paper_id, state) VALUES (1, 'ready');"
        "INSERT INTO bundle_files VALUES (1, 'meta.json', 'meta', 3, 'ab');"
        "INSERT INTO projects(id) VALUES (4);"
        "INSERT INTO project_papers VALUES (4, 1, 0);"
        "INSERT INTO notes(project_id, position) VALUES (4, 0);"
        "INSERT INTO sync_links(project_id, folder, created_at, updated_at) VALUES (4, '/x', 0, 0);"
        "INSERT INTO sync_entries(link_id, rel_path) VALUES (1, 'a.pdf');"
        "DELETE FROM bundles; DELETE FROM projects; DELETE FROM sync_links;"));
    for (const char* t : {"bundle_files", "project_papers", "notes", "sync_entries"}) {
      auto st = c.prepare(std::string("SELECT count(*) FROM ") + t);
      EXPECT_TRUE(*st->step());
      EXPECT_EQ(*st->get_i64(0), 0) << t;
    }
    // A file row without its bundle is refused.
    EXPECT_FALSE(c.exec("INSERT INTO bundle_files VALUES (9, 'x', 'meta', 1, 'ab')"));

  });
}

TEST(Store, ErrorTexts) {
  EXPECT_EQ(StoreError::sqlite("boom").display(), "database error: boom");
  EXPECT_EQ(StoreError::io("No such file").display(), "file error: No such file");
  EXPECT_EQ(StoreError::not_found().display(), "not found");
  EXPECT_EQ(StoreError::newer_schema(4, 3).debug(), "NewerSchema { found: 4, supported: 3 }");
}
