// Saving a project: against the mock site, and against a test server where
// a test changes the export or the evidence; kept projects.
#include <gtest/gtest.h>

#include "core/app/jobs.h"
#include "core/mock/mock_api.h"
#include "core/mock/mock_site.h"
#include "core/offline/project_save.h"
#include "core/store/bundles.h"
#include "core/store/papers.h"
#include "offline/library_harness.h"

using namespace mo;
using namespace mo::offline;
using app::Job;
using mo::testing::HttpFixture;
using mo::testing::LibraryHarness;
namespace mt = mo::testing;

namespace {

// Decodes the queued jobs in the order the store lists them, so tests can compare the whole queue,
// order included.
std::vector<Job> queued(store::LibraryStore& db) {
  std::vector<Job> out;
  auto rows = app::list_jobs_in_state(db, app::JobState::Queued);
  // ASSERT macros return without a value and cannot be used in this function, hence EXPECT
  // followed by a check before the rows are read.
  EXPECT_TRUE(rows);
  if (rows)
    for (const auto& r : *rows) out.push_back(*app::decode_job(r));
  return out;
}

// Sets only the id and the state, which is enough for a project save to count the paper as done.
void mark_ready(store::LibraryStore& db, int64_t paper_id) {
  store::BundleRow row;
  row.paper_id = paper_id;
  row.state = store::BundleState::Ready;
  ASSERT_TRUE(store::upsert_bundle(db, row, 1));
}

}  // namespace

TEST(ProjectSaveMockSite, StoresTheProjectAndQueuesItsPapers) {
  mock::MockSite site = mock::start_mock_site();
  LibraryHarness h(site.base_url() + "api");
  // The nullopt gives no choice about keeping the project, and a new row then has keep_offline
  // false. The 12 comes back as the first field of the progress event.
  ASSERT_TRUE(save_project_offline(h.lib(), 7, std::nullopt, 12));

  auto project = store::get_project(h.db(), 7);
  ASSERT_TRUE(project && *project);
  EXPECT_EQ((*project)->name, "Mock project");
  EXPECT_EQ((*project)->bibtex, std::string(mock::mock_export_text()));
  EXPECT_EQ((*project)->paper_count, 1);
  EXPECT_EQ((*project)->saved_at, h.clock->unix_now());
  EXPECT_FALSE((*project)->keep_offline);
  EXPECT_EQ(store::list_project_paper_ids(h.db(), 7), std::vector<int64_t>{1});
  EXPECT_TRUE(h.has_paper_row(1));
  // The mock project's one evidence item is a passage, not a note.
  EXPECT_EQ(store::list_project_notes(h.db(), 7), std::vector<store::NoteRow>{});
  // The paper job carries the project it was queued for.
  EXPECT_EQ(queued(h.db()), std::vector<Job>{Job::save_paper(1, std::vector<int64_t>{7})});

  auto events = h.events();
  ASSERT_FALSE(events.empty());
  // The 0 and 1 after the stage are papers already saved and papers queued. The second run below
  // turns them into 1 and 0.
  EXPECT_EQ(events.back(), (app::OfflineProgress{12, std::nullopt, 7,
                                                 app::OfflineStage::ProjectSaved, 0, 1,
                                                 std::nullopt}));

  // Once the paper is saved, another run counts it as done and queues nothing.
  mark_ready(h.db(), 1);
  ASSERT_TRUE(save_project_offline(h.lib(), 7, true, std::nullopt));
  EXPECT_EQ(h.events().back(), (app::OfflineProgress{std::nullopt, std::nullopt, 7,
                                                     app::OfflineStage::ProjectSaved, 1, 0,
                                                     std::nullopt}));
  // This time the save was given true, which is written to the existing row.
  EXPECT_TRUE((*store::get_project(h.db(), 7))->keep_offline);
}

TEST(ProjectSaveServer, NotesAndAMissingExport) {
  HttpFixture http;
  mt::serve_mock_paper(http);
  LibraryHarness h(http.base_url());
  // Only the exact kind "note" counts, so "Note" with a capital is passed over. Items 1 and 3
  // remain and are numbered 0 and 1 among the notes, not by their place in the evidence. Item 3
  // has neither title nor body and is stored with empty strings.
  http.reply("/projects/7/evidence", 200, R"({"items":[
      {"id":1,"kind":"note","title":"First","body_md":"one"},
      {"id":2,"kind":"passage","text":"quoted"},
      {"id":3,"kind":"note"},
      {"id":4,"kind":"Note","title":"not a note"}],"next_cursor":null,"total":4})",
             {}, "application/json");
  // A row saved earlier keeps its BibTeX when the export is gone (404).
  store::ProjectRow earlier;
  earlier.id = 7;
  earlier.name = "Old";
  earlier.bibtex = "@old{}";
  ASSERT_TRUE(store::upsert_project(h.db(), earlier));
  http.reply("/projects/7/export", 404, R"({"detail":"Not found"})", {}, "application/json");

  ASSERT_TRUE(save_project_offline(h.lib(), 7, std::nullopt, std::nullopt));
  auto project = *store::get_project(h.db(), 7);
  // The name is taken from the site again; only the BibTeX falls back to the stored row.
  EXPECT_EQ(project->name, "Mock project");
  EXPECT_EQ(project->bibtex, "@old{}");
  EXPECT_EQ(store::list_project_notes(h.db(), 7),
            (std::vector<store::NoteRow>{{7, 0, "First", "one"}, {7, 1, "", ""}}));
  EXPECT_EQ(http.requests("/projects/7/export")[0].target, "/projects/7/export?format=bibtex");

  // A failed read changes nothing in the store.
  http.reply("/projects/7/evidence", 500, "", {}, "text/plain");
  ASSERT_TRUE(store::replace_project_notes(h.db(), 7, {}));
  // The call asks for keep_offline true, so finding it still false shows that the project row was
  // not written before the evidence had been read.
  EXPECT_FALSE(save_project_offline(h.lib(), 7, true, std::nullopt));
  EXPECT_FALSE((*store::get_project(h.db(), 7))->keep_offline);
}

TEST(ProjectSaveServer, ExportThatIsNotTextEndsTheSave) {
  HttpFixture http;
  mt::serve_mock_paper(http);
  LibraryHarness h(http.base_url());
  // The bytes "@", "a" and "{" stand at 0, 1 and 2, so the invalid one is at byte 3, the position
  // the error reports.
  http.reply("/projects/7/export", 200, "@a{\xff}", {}, "text/plain");
  auto r = save_project_offline(h.lib(), 7, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "unexpected response from /projects/7/export: invalid utf-8 sequence at byte 3");
  // The outer result is the store read, the inner optional the row. No row means the text was
  // checked before anything was saved for the project.
  EXPECT_FALSE(*store::get_project(h.db(), 7));
}

TEST(KeptProjects, QueuedInIdOrderOncePerRun) {
  HttpFixture http;
  LibraryHarness h(http.base_url());
  // Stored out of order on purpose, with 9 not kept: the queue must come out as 2, 5.
  for (int64_t id : {5, 2, 9}) {
    store::ProjectRow row;
    row.id = id;
    ASSERT_TRUE(store::upsert_project(h.db(), row));
    ASSERT_TRUE(store::set_project_keep_offline(h.db(), id, id != 9));
  }
  EXPECT_EQ(queue_kept_projects(h.lib()), 2u);
  EXPECT_EQ(queued(h.db()), (std::vector<Job>{Job::save_project(2), Job::save_project(5)}));
  // Both jobs are still waiting, so a second run adds nothing and returns zero.
  EXPECT_EQ(queue_kept_projects(h.lib()), 0u);
  EXPECT_EQ(queued(h.db()).size(), 2u);
}
