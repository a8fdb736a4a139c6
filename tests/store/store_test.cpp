#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/store/kv.h"
#include "core/store/store.h"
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

}  // namespace

TEST(Store, NewFileGetsTheWholeSchema) {
  TempDir dir;
  auto store = open_store(dir / "data");
  ASSERT_TRUE(store) << store.error().display();
  EXPECT_EQ(user_version(**store), 3);
  (*store)->with([](sql::Connection& c) {
    auto tables = schema_names(c, "table");
    for (const char* t : {"papers", "bundles", "bundle_files", "projects", "project_papers",
                          "notes", "jobs", "kv", "sync_links", "sync_entries", "paper_fts"})
      EXPECT_TRUE(tables.count(t)) << t;
    auto indexes = schema_names(c, "index");
    for (const char* i : {"project_papers_paper", "notes_project", "jobs_state"})
      EXPECT_TRUE(indexes.count(i)) << i;
    // The full-text table really is FTS5 with the diacritic-folding tokenizer.
    ASSERT_TRUE(c.exec("INSERT INTO paper_fts(title, body, paper_id) VALUES ('Café', 'x', 1)"));
    auto st = c.prepare("SELECT paper_id FROM paper_fts WHERE paper_fts MATCH 'cafe'");
    ASSERT_TRUE(st);
    EXPECT_TRUE(*st->step());

  });
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "offline"));
}

TEST(Store, ReopeningAtVersionThreeRunsNothing) {
  TempDir dir;
  { ASSERT_TRUE(open_store(dir.path())); }
  auto again = open_store(dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(user_version(**again), 3);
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
  EXPECT_EQ(user_version(**store), 3);
  (*store)->with([](sql::Connection& c) {
    auto st = c.prepare("SELECT title FROM papers WHERE id = 7");
    EXPECT_TRUE(*st->step());
    EXPECT_EQ(*st->get_text(0), "Kept");

  });
  EXPECT_EQ(*kv_get(**store, "a"), std::optional<std::string>("b"));
}

TEST(Store, NewerSchemaIsRefusedAndTheFileLeftAlone) {
  TempDir dir;
  auto path = dir / "morsella.db";
  {
    auto c = sql::Connection::open(path.string());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec("CREATE TABLE future(x); PRAGMA user_version = 5;"));
  }
  std::string before = mo::testing::read_file(path);
  auto store = open_store(dir.path());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error(), StoreError::newer_schema(5, 3));
  EXPECT_EQ(store.error().display(),
            "the database is from a newer version of the app (schema 5, this app knows 3)");
  EXPECT_EQ(mo::testing::read_file(path), before);
  EXPECT_FALSE(std::filesystem::exists(dir / "morsella.db-wal"));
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
