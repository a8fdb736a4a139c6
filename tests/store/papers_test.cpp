/*
 * Checks how projects, papers, their ordered links and notes are stored and removed. Project
 * upserts merge a few protected fields, whereas paper upserts and the list replacements overwrite
 * the old state whole. The lists are replaced in a transaction, so a failure midway leaves the
 * earlier list in place. A paper can be removed only after its bundle and its project links are
 * gone, which the last test walks through one reference at a time.
 */
#include <gtest/gtest.h>

#include "core/store/fulltext.h"
#include "core/store/papers.h"
#include "support/store_fixture.h"

using namespace mo::store;
using mo::testing::TempDir;

namespace {

class PapersStoreTest : public mo::testing::StoreTest {
 protected:
  static ProjectRow project(int64_t id) {
    ProjectRow p;
    p.id = id;
    p.name = "Project " + std::to_string(id);
    p.paper_count = 2;
    p.updated_at = 100;
    return p;
  }

  // Fills the optional columns as well, so a later write of a sparser row can show that they are
  // cleared.
  static PaperRow paper(int64_t id) {
    PaperRow p;
    p.id = id;
    p.title = "Title";
    p.authors = "A. Author";
    p.abstract = "Abstract";
    p.arxiv_id = "2401.00001";
    p.doi = "10.1/x";
    p.license = "cc-by";
    p.pdf_url = "https://example.org/p.pdf";
    p.published_date = "2024-01-01";
    p.meta_json = "{}";
    p.updated_at = 5;
    return p;
  }

};

TEST_F(PapersStoreTest, UpsertProjectKeepsBibtexSavedAtAndKeepFlag) {
  ProjectRow first = project(1);
  first.description = "first";
  first.keep_offline = true;
  first.bibtex = "@article{a}";
  first.saved_at = 50;
  ASSERT_TRUE(upsert_project(*store, first));

  // Built to differ in both kinds of field: name, description, paper_count and updated_at must
  // change, while keep_offline, bibtex and saved_at must survive.
  ProjectRow second = project(1);
  second.name = "Renamed";
  second.description = std::nullopt;
  second.keep_offline = false;  // ignored on update
  second.bibtex = std::nullopt;
  second.saved_at = std::nullopt;
  second.paper_count = 9;
  second.updated_at = 200;
  ASSERT_TRUE(upsert_project(*store, second));

  auto got = get_project(*store, 1);
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_TRUE(got->has_value());
  // Starts from the second write and puts back just the three protected fields, so a description
  // that lingered from the first write would fail the comparison.
  ProjectRow want = second;
  want.keep_offline = true;
  want.bibtex = "@article{a}";
  want.saved_at = 50;
  EXPECT_EQ(**got, want);

  // A new value does replace the stored ones.
  second.bibtex = "@book{b}";
  second.saved_at = 300;
  ASSERT_TRUE(upsert_project(*store, second));
  got = get_project(*store, 1);
  EXPECT_EQ((*got)->bibtex, "@book{b}");
  EXPECT_EQ((*got)->saved_at, 300);
  // The second row still says false here, yet the flag stays true. After the first insert it
  // changes only through set_project_keep_offline.
  EXPECT_TRUE((*got)->keep_offline);

  ASSERT_TRUE(set_project_keep_offline(*store, 1, false));
  EXPECT_FALSE((*get_project(*store, 1))->keep_offline);
}

TEST_F(PapersStoreTest, KeepFlagOnMissingProjectIsNotFoundAndInsertsNothing) {
  // Unlike the deletes in this file, which succeed when nothing is there, setting the flag on an
  // unknown project is an error.
  auto r = set_project_keep_offline(*store, 42, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::NotFound);
  EXPECT_EQ(r.error().display(), "not found");
  EXPECT_EQ(count("SELECT count(*) FROM projects"), 0);
}

TEST_F(PapersStoreTest, KeepFlagReadsAnyNonZeroAsTrue) {
  ASSERT_TRUE(upsert_project(*store, project(3)));
  // Raw SQL plants a 7, a value the bool field could not carry, to show that the reader does not
  // compare with 1.
  exec("UPDATE projects SET keep_offline = 7 WHERE id = 3");
  EXPECT_TRUE((*get_project(*store, 3))->keep_offline);
}

TEST_F(PapersStoreTest, ProjectPaperListKeepsFirstPositionOfRepeatedIds) {
  ASSERT_TRUE(upsert_project(*store, project(1)));
  ASSERT_TRUE(upsert_project(*store, project(2)));
  // The 7 at index 0 wins and its repeat at index 2 is dropped, giving 7 at position 0 and 5 at
  // position 1. No papers rows exist in this test, so a link does not require one.
  ASSERT_TRUE(replace_project_papers(*store, 1, {7, 5, 7}));
  EXPECT_EQ(*list_project_paper_ids(*store, 1), (std::vector<int64_t>{7, 5}));
  EXPECT_EQ(count("SELECT position FROM project_papers WHERE project_id = 1 AND paper_id = 5"), 1);

  // A later save with another order replaces the list whole.
  ASSERT_TRUE(replace_project_papers(*store, 1, {9, 8, 7}));
  EXPECT_EQ(*list_project_paper_ids(*store, 1), (std::vector<int64_t>{9, 8, 7}));

  ASSERT_TRUE(replace_project_papers(*store, 2, {7}));
  // The reverse lookup, from paper to projects: paper 7 is last in project 1's list and first in
  // project 2's.
  EXPECT_EQ(*list_paper_project_ids(*store, 7), (std::vector<int64_t>{1, 2}));

  ASSERT_TRUE(replace_project_papers(*store, 1, {}));
  EXPECT_TRUE(list_project_paper_ids(*store, 1)->empty());
  EXPECT_EQ(*list_paper_project_ids(*store, 7), (std::vector<int64_t>{2}));
}

TEST_F(PapersStoreTest, NotesArePositionedByListOrder) {
  ASSERT_TRUE(upsert_project(*store, project(1)));
  // Project id 99 and the positions 40, 2 and -1 are there to be ignored: the stored rows take the
  // id from the call and count positions from 0 in list order.
  std::vector<NoteRow> notes = {
      {99, 40, "first", "one"}, {99, 2, "second", "two"}, {99, -1, "third", ""}};
  ASSERT_TRUE(replace_project_notes(*store, 1, notes));
  auto got = list_project_notes(*store, 1);
  ASSERT_TRUE(got) << got.error().display();
  std::vector<NoteRow> want = {
      {1, 0, "first", "one"}, {1, 1, "second", "two"}, {1, 2, "third", ""}};
  EXPECT_EQ(*got, want);

  ASSERT_TRUE(replace_project_notes(*store, 1, {{0, 0, "only", "x"}}));
  EXPECT_EQ(*list_project_notes(*store, 1), (std::vector<NoteRow>{{1, 0, "only", "x"}}));
}

TEST_F(PapersStoreTest, FailedReplaceKeepsThePreviousLists) {
  ASSERT_TRUE(upsert_project(*store, project(1)));
  ASSERT_TRUE(replace_project_papers(*store, 1, {1, 2}));
  ASSERT_TRUE(replace_project_notes(*store, 1, {{0, 0, "kept", "body"}}));
  // Abort in the middle: after the delete and the first insert have run.
  exec("CREATE TRIGGER no_666 BEFORE INSERT ON project_papers WHEN NEW.paper_id = 666 "
       "BEGIN SELECT RAISE(ABORT, 'paper 666 refused'); END");
  // The trigger lets the first note in and refuses the second, so the notes replacement is also
  // stopped halfway. The RAISE text ends up in the error shown to the caller.
  exec("CREATE TRIGGER no_bad_note BEFORE INSERT ON notes WHEN NEW.title = 'bad' "
       "BEGIN SELECT RAISE(ABORT, 'note refused'); END");

  // Paper 3 goes in before 666 is refused. Reading back {1, 2} shows that both the delete and that
  // first insert were undone.
  auto r = replace_project_papers(*store, 1, {3, 666, 4});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::Sqlite);
  EXPECT_EQ(r.error().display(), "database error: paper 666 refused");
  EXPECT_EQ(*list_project_paper_ids(*store, 1), (std::vector<int64_t>{1, 2}));

  auto n = replace_project_notes(*store, 1, {{0, 0, "new", ""}, {0, 0, "bad", ""}});
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().display(), "database error: note refused");
  EXPECT_EQ(*list_project_notes(*store, 1), (std::vector<NoteRow>{{1, 0, "kept", "body"}}));

  // No transaction was left open: the next replace commits normally.
  ASSERT_TRUE(replace_project_papers(*store, 1, {5}));
  EXPECT_EQ(*list_project_paper_ids(*store, 1), (std::vector<int64_t>{5}));
}

TEST_F(PapersStoreTest, PaperUpsertReplacesEveryColumn) {
  EXPECT_EQ(*get_paper(*store, 1), std::nullopt);
  EXPECT_EQ(*get_project(*store, 1), std::nullopt);

  ASSERT_TRUE(upsert_paper(*store, paper(1)));
  EXPECT_EQ(*get_paper(*store, 1), paper(1));

  // Leaves out authors, abstract, doi and the other optional fields. Equality after the write
  // shows that the old values are gone, unlike bibtex on a project.
  PaperRow bare;
  bare.id = 1;
  bare.title = "Ünïcode title";
  bare.meta_json = R"({"id":1})";
  bare.updated_at = 9;
  ASSERT_TRUE(upsert_paper(*store, bare));
  EXPECT_EQ(*get_paper(*store, 1), bare);
}

TEST_F(PapersStoreTest, MistypedRequiredColumnFailsTheWholeRead) {
  ASSERT_TRUE(upsert_project(*store, project(1)));
  ASSERT_TRUE(upsert_paper(*store, paper(1)));
  ASSERT_TRUE(replace_project_notes(*store, 1, {{0, 0, "a", ""}, {0, 0, "b", ""}}));
  // SQLite keeps a blob as a blob even in a text column, so the reader meets a type it does not
  // accept and reports an error instead of converting it.
  exec("UPDATE papers SET title = X'00' WHERE id = 1");
  // Only the second note is spoiled, yet the whole list must fail; returning just the first would
  // hide a lost note.
  exec("UPDATE notes SET body_md = X'01' WHERE position = 1");

  auto p = get_paper(*store, 1);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind, StoreError::Kind::Sqlite);
  auto n = list_project_notes(*store, 1);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, StoreError::Kind::Sqlite);
}

TEST_F(PapersStoreTest, ReadyPapersAreThoseWithExactlyReadyBundles) {
  // The ids go in unsorted and come back ascending. 'Ready' and 'ready ' are left out because the
  // match is exact.
  exec("INSERT INTO bundles(paper_id, state) VALUES (30, 'ready'), (10, 'ready'), "
       "(20, 'saving'), (40, 'Ready'), (50, 'ready ')");
  EXPECT_EQ(*list_ready_paper_ids(*store), (std::vector<int64_t>{10, 30}));
}

TEST_F(PapersStoreTest, RemovalKeepsAPaperThatIsStillReferenced) {
  ASSERT_TRUE(upsert_project(*store, project(1)));
  ASSERT_TRUE(upsert_paper(*store, paper(7)));
  ASSERT_TRUE(replace_project_papers(*store, 1, {7}));
  exec("INSERT INTO bundles(paper_id, state) VALUES (7, 'ready')");
  exec("INSERT INTO bundle_files(paper_id, rel_path, kind, size, sha256) "
       "VALUES (7, 'paper.md', 'markdown', 3, 'abc')");
  ASSERT_TRUE(reindex_paper_fts(*store, 7, "t", "a", "x", std::vector<mo::offline::MarkdownSection>{{"h", "b", 0}}));

  // Listed by a project and with a bundle: stays.
  ASSERT_TRUE(delete_paper_if_unreferenced(*store, 7));
  // Refusing to delete is also reported as success, so only reading the paper back tells whether
  // it was kept.
  EXPECT_TRUE(get_paper(*store, 7)->has_value());

  // The removal order: full-text rows, bundle (files go with it), then the paper.
  ASSERT_TRUE(delete_paper_fts(*store, 7));
  // Takes away the bundle and its file row, which leaves the project link as the only reference.
  ASSERT_TRUE(delete_bundle(*store, 7));
  EXPECT_EQ(count("SELECT count(*) FROM paper_fts WHERE paper_id = 7"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM bundle_files"), 0);

  // Still listed by the project: stays.
  ASSERT_TRUE(delete_paper_if_unreferenced(*store, 7));
  EXPECT_TRUE(get_paper(*store, 7)->has_value());

  // Only a bundle refers to it: stays.
  ASSERT_TRUE(replace_project_papers(*store, 1, {}));
  // The state does not matter for this rule: a failed bundle holds the paper just as a ready one
  // does.
  exec("INSERT INTO bundles(paper_id, state) VALUES (7, 'failed')");
  ASSERT_TRUE(delete_paper_if_unreferenced(*store, 7));
  EXPECT_TRUE(get_paper(*store, 7)->has_value());

  ASSERT_TRUE(delete_bundle(*store, 7));
  // No bundle and no project link remain, so the same call that left the paper alone three times
  // now removes it.
  ASSERT_TRUE(delete_paper_if_unreferenced(*store, 7));
  EXPECT_EQ(*get_paper(*store, 7), std::nullopt);

  // Deleting what is not there succeeds.
  EXPECT_TRUE(delete_paper_fts(*store, 7));
  EXPECT_TRUE(delete_bundle(*store, 7));
  EXPECT_TRUE(delete_paper_if_unreferenced(*store, 7));
}

}  // namespace
