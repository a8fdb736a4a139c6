/*
 * Runs the project mirror against a loopback server and checks three results: the tree under
 * Morsella, the entries kept for the link and the returned report. A test first sets the stage by
 * changing the server's answers, the linked folder or the stored entries, then runs the mirror
 * alone or inside a whole pass. Several tests run it twice, because only the second run shows what
 * the first one remembered. That memory lies in entries: "mp:" plus a paper id holds the folder
 * name given to the paper, and "m:" plus a path below the mirror root stands for one written file.
 */
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/base/crypto.h"
#include "core/base/fd.h"
#include "core/mock/mock_api.h"
#include "core/app/watchers.h"
#include "core/engine/links.h"
#include "core/store/sync_links.h"
#include "core/sync/mirror_file.h"
#include "engine/mirror_fixture.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using mo::engine::StageError;
using mo::sync::MirrorReport;
using mo::testing::kPaper1Folder;
using mo::testing::kPaper2Folder;
using mo::testing::MirrorHarness;
using mo::testing::MockProject;
using mo::testing::read_file;
using mo::testing::ReceivedRequest;
using mo::testing::Response;
using mo::testing::write_file;

namespace {

// Equal inode numbers show that two paths are one hard-linked file, which comparing bytes cannot.
// A failed stat marks the test as failed and yields 0 from the zeroed struct, as ASSERT cannot be
// used in a function that returns a value.
ino_t inode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// Gives the path relative to the mirror root, the form in which files_with_times() reports it.
std::string papers(const std::string& folder, const std::string& file) {
  return "Papers/" + folder + "/" + file;
}

// An entry of the link as an earlier run would have left it.
void put_entry(MirrorHarness& m, const std::string& key, const std::string& state) {
  // ASSERT leaves only this helper: after a failed insert the calling test is marked failed but
  // runs on.
  ASSERT_TRUE(mo::store::upsert_sync_entry(m.db(), *m.h.clock, m.link_id, key, 0, 0, std::nullopt,
                                           std::nullopt, state));
}

// On a failed stage this records the failure and returns an empty report, so the caller's checks
// go on without reading a missing value. Papers that could not be saved do not fail the stage;
// they are listed in the report.
MirrorReport mirrored(MirrorHarness& m) {
  auto r = m.mirror_once();
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : MirrorReport{};
}

TEST(ProjectMirror, MockProjectMirrored) {
  MirrorHarness m;
  MirrorReport r = mirrored(m);
  const fs::path paper = m.mirror() / "Papers" / kPaper1Folder;
  EXPECT_FALSE(read_file(paper / "paper.md").empty());
  EXPECT_EQ(read_file(paper / "paper.md"), read_file(m.bundle(1) / "paper.md"));
  EXPECT_EQ(read_file(paper / "meta.json"), read_file(m.bundle(1) / "meta.json"));
  EXPECT_EQ(read_file(paper / "figures/fig1.png"), mo::mock::mock_figure_png());
  // The figure shares its inode with the saved bundle, so on one file system it is linked and
  // costs no data write. The disk-full test counts on this when it numbers the writes.
  EXPECT_EQ(inode(paper / "figures/fig1.png"), inode(m.bundle(1) / "figures/fig1.png"));
  EXPECT_FALSE(fs::exists(paper / "manifest.json"));  // only the paper's own files are mirrored
  EXPECT_EQ(read_file(m.mirror() / "references.bib"), mo::mock::mock_export_text());
  EXPECT_EQ(r.papers, 1u);
  EXPECT_TRUE(r.bibliography);
  // The whole text can be compared because synced_at is taken from the harness clock; both
  // readings must give the same second.
  EXPECT_EQ(m.kv("sync.mirror." + std::to_string(m.link_id)),
            R"({"papers":1,"synced_at":)" + std::to_string(m.h.clock->unix_now()) + "}");
}

TEST(ProjectMirror, WorkedExampleThenAllUnchanged) {
  MirrorHarness m;
  m.project([](MockProject& p) {
    p.papers = {1, 2};
    // The body ends in two newlines and the file must end in one: trailing white space is cut
    // before the final newline is added.
    p.notes = {{"Reading list", "- Lovelace first\n\n"}};
  });
  MirrorReport r = mirrored(m);
  // The list must be in byte order because files_with_times() returns a sorted map: "N" comes
  // before "P", and the lower-case "r" comes last. Two papers with three files each, one note and
  // the bibliography make the 8 files_written expected below.
  const std::vector<std::string> tree = {
      "Notes/Reading list.md",
      papers(kPaper1Folder, "figures/fig1.png"),
      papers(kPaper1Folder, "meta.json"),
      papers(kPaper1Folder, "paper.md"),
      papers(kPaper2Folder, "figures/fig1.png"),
      papers(kPaper2Folder, "meta.json"),
      papers(kPaper2Folder, "paper.md"),
      "references.bib",
  };
  std::vector<std::string> found;
  for (const auto& [rel, t] : m.files_with_times()) found.push_back(rel);
  EXPECT_EQ(found, tree);
  EXPECT_EQ(read_file(m.mirror() / "Notes/Reading list.md"), "# Reading list\n\n- Lovelace first\n");
  EXPECT_EQ(mo::json::to_compact(mo::sync::mirror_report_json(r)),
            R"({"papers":2,"files_written":8,"files_replaced":0,"files_unchanged":0,)"
            R"("edited_copies":[],"papers_removed":[],"notes":1,"bibliography":true,)"
            R"("not_saved":[],"warnings":[]})");
  // The first 12 characters are exactly {"papers":2, and so leave out the time that follows.
  EXPECT_EQ(m.kv("sync.mirror." + std::to_string(m.link_id))->substr(0, 12), R"({"papers":2,)");

  // Taken between the runs: equal modification times afterwards show that no file was written
  // again, not even with the same bytes, which the counts alone would not prove.
  auto times = m.files_with_times();
  auto keys = m.entry_keys();
  MirrorReport again = mirrored(m);
  EXPECT_EQ(again.files_unchanged, 8u);
  EXPECT_EQ(again.files_written + again.files_replaced, 0u);
  EXPECT_EQ(again.papers, 2u);
  EXPECT_EQ(m.files_with_times(), times);
  EXPECT_EQ(m.entry_keys(), keys);
}

TEST(ProjectMirror, OneFailedSaveIsReportedAndTheRestMirrored) {
  MirrorHarness m;
  m.project([](MockProject& p) {
    p.papers = {1, 2};
    // Status 500 costs only this paper, while the 401 in the next test ends the whole stage.
    p.paper_status[2] = 500;
  });
  MirrorReport r = mirrored(m);
  ASSERT_EQ(r.not_saved.size(), 1u);
  // Each pair is the paper's id and the error text, which must carry the HTTP status.
  EXPECT_EQ(r.not_saved[0].first, 2);
  EXPECT_NE(r.not_saved[0].second.find("500"), std::string::npos) << r.not_saved[0].second;
  EXPECT_EQ(r.papers, 1u);
  EXPECT_TRUE(fs::exists(m.mirror() / "Papers" / kPaper1Folder / "meta.json"));
  EXPECT_FALSE(fs::exists(m.mirror() / "Papers" / kPaper2Folder));
  // In the JSON the pair becomes an array, with the id as a number and not as a string.
  EXPECT_EQ(mo::json::to_compact(mo::sync::mirror_report_json(r)["not_saved"][0][0]), "2");
}

TEST(ProjectMirror, SignedOutDuringSavesPausesWithOnlyTheRoot) {
  MirrorHarness m;
  // A 401 means that the user is signed out, so saving further papers is pointless and the pass
  // pauses instead of reporting a failed paper.
  m.project([](MockProject& p) { p.paper_status[1] = 401; });
  auto report = m.pass();
  EXPECT_EQ(report.outcome, mo::app::RunOutcome::paused(mo::sync::PauseReason::SignedOut));
  // The root folder is made before the papers are saved, so it exists but holds nothing when the
  // stage ends early.
  EXPECT_TRUE(fs::is_directory(m.mirror()));
  EXPECT_TRUE(fs::is_empty(m.mirror()));
  EXPECT_EQ(m.kv("sync.status." + std::to_string(m.link_id)),
            R"({"state":"paused","reason":"signed_out"})");
  // The mirror's own record is written only for a run that got through; a paused one must not look
  // like a sync.
  EXPECT_FALSE(m.kv("sync.mirror." + std::to_string(m.link_id)));
}

TEST(ProjectMirror, EqualNamesAreNumberedAndUnknownFoldersLeftAlone) {
  MirrorHarness m;
  m.project([](MockProject& p) {
    p.papers = {1, 2};
    // Title and surname now match those of paper 1, so both papers ask for the same folder name.
    p.title_authors[2] = {"Mock paper on Rayleigh scattering", "C. Author"};
  });
  // A folder the mirror never wrote, at the name the first paper would get.
  fs::create_directories(m.mirror() / "Papers" / kPaper1Folder);
  write_file(m.mirror() / "Papers" / kPaper1Folder / "mine.txt", "mine");
  mirrored(m);
  EXPECT_EQ(fs::directory_iterator(m.mirror() / "Papers" / kPaper1Folder)->path().filename(),
            "mine.txt");
  // The user's folder holds the plain name, so paper 1 gets "(2)" and paper 2 gets "(3)". A folder
  // without an entry counts as the user's and is neither filled nor renamed.
  const std::string second = std::string(kPaper1Folder) + " (2)";
  const std::string third = std::string(kPaper1Folder) + " (3)";
  EXPECT_TRUE(fs::exists(m.mirror() / "Papers" / second / "meta.json"));
  EXPECT_TRUE(fs::exists(m.mirror() / "Papers" / third / "meta.json"));
  auto e1 = *mo::store::get_sync_entry(m.db(), m.link_id, "mp:1");
  auto e2 = *mo::store::get_sync_entry(m.db(), m.link_id, "mp:2");
  ASSERT_TRUE(e1 && e2);
  // The numbered name is stored as the entry's state, so a later run can look it up and need not
  // number again.
  EXPECT_EQ(e1->state, second);
  EXPECT_EQ(e2->state, third);
}

TEST(ProjectMirror, PaperThatLeftGoesToRemovedWithItsEntries) {
  MirrorHarness m;
  m.project([](MockProject& p) { p.papers = {1, 2}; });
  mirrored(m);
  m.project([](MockProject& p) { p.papers = {1}; });
  MirrorReport r = mirrored(m);
  // The folder is moved to Removed, not deleted, and is reported by its name alone, without
  // "Papers/".
  EXPECT_EQ(r.papers_removed, std::vector<std::string>{kPaper2Folder});
  EXPECT_FALSE(fs::exists(m.mirror() / "Papers" / kPaper2Folder));
  EXPECT_TRUE(fs::exists(m.mirror() / "Removed/Papers" / kPaper2Folder / "meta.json"));
  for (const std::string& key : m.entry_keys()) {
    EXPECT_NE(key, "mp:2");
    // The slash at the end keeps the check to this folder; without it a name such as the same one
    // with " (2)" would match too.
    EXPECT_FALSE(key.starts_with(std::string("m:Papers/") + kPaper2Folder + "/")) << key;
  }
  EXPECT_EQ(r.papers, 1u);
}

TEST(ProjectMirror, RenamedOrDeletedPaperFolderIsWrittenAgainUnderItsName) {
  MirrorHarness m;
  mirrored(m);
  // After the rename, the name in the paper's entry no longer exists on disk. The mirror writes
  // that name afresh and does not follow the folder or count the paper as gone.
  fs::rename(m.mirror() / "Papers" / kPaper1Folder, m.mirror() / "Papers/My name for it");
  MirrorReport r = mirrored(m);
  EXPECT_TRUE(fs::exists(m.mirror() / "Papers" / kPaper1Folder / "meta.json"));
  EXPECT_TRUE(fs::exists(m.mirror() / "Papers/My name for it/meta.json"));
  // The three are paper.md, meta.json and the figure; the bibliography is still in place and is
  // not counted as written.
  EXPECT_EQ(r.files_written, 3u);
  EXPECT_TRUE(r.papers_removed.empty());
  EXPECT_TRUE(r.edited_copies.empty());

  fs::remove_all(m.mirror() / "Papers" / kPaper1Folder);
  r = mirrored(m);
  EXPECT_EQ(r.files_written, 3u);
  EXPECT_TRUE(fs::exists(m.mirror() / "Papers" / kPaper1Folder / "paper.md"));
}

TEST(ProjectMirror, NotesUntitledAndDeparted) {
  MirrorHarness m;
  // U+3000 is the wide ideographic space. A title made only of such spaces counts as blank, so
  // trimming must know more than ASCII spaces.
  m.project([](MockProject& p) { p.notes = {{"Reading list", "one"}, {"  \u3000 ", "two  \n"}}; });
  MirrorReport r = mirrored(m);
  EXPECT_EQ(r.notes, 2u);
  EXPECT_EQ(read_file(m.mirror() / "Notes/Untitled note.md"), "# Untitled note\n\ntwo\n");

  // An empty title leads to the same file name and heading as the blank one, so this note stays
  // unchanged while "Reading list" departs.
  m.project([](MockProject& p) { p.notes = {{"", "two  \n"}}; });
  r = mirrored(m);
  EXPECT_EQ(r.notes, 1u);
  EXPECT_EQ(r.files_unchanged, 5u);  // three paper files, the untitled note, the BibTeX
  EXPECT_FALSE(fs::exists(m.mirror() / "Notes/Reading list.md"));
  EXPECT_EQ(read_file(m.mirror() / "Removed/Notes/Reading list.md"), "# Reading list\n\none\n");
  EXPECT_FALSE(mo::store::get_sync_entry(m.db(), m.link_id, "m:Notes/Reading list.md")->has_value());

  // The entry goes even when the file is gone already.
  m.project([](MockProject& p) { p.notes = {}; });
  // The file is deleted before the run that sees the note gone, so there is nothing to move to
  // Removed, yet the entry must still be dropped.
  fs::remove(m.mirror() / "Notes/Untitled note.md");
  mirrored(m);
  EXPECT_FALSE(mo::store::get_sync_entry(m.db(), m.link_id, "m:Notes/Untitled note.md")->has_value());
}

TEST(ProjectMirror, NoBibtexLeavesNoBibliography) {
  MirrorHarness m;
  // The server refuses the export. That is no failure of the stage, as mirrored() would report
  // one; the report only says that there is no bibliography.
  m.project([](MockProject& p) { p.bibtex = false; });
  MirrorReport r = mirrored(m);
  EXPECT_FALSE(r.bibliography);
  EXPECT_FALSE(fs::exists(m.mirror() / "references.bib"));
}

TEST(ProjectMirror, MirrorRootThatCannotBeUsed) {
  {
    MirrorHarness m;
    write_file(m.mirror(), "a file where the folder goes");
    auto r = m.mirror_once();
    ASSERT_FALSE(r);
    // The text after the colon is the system's message for EEXIST, as a plain file already has the
    // name.
    EXPECT_EQ(r.error(), StageError::failed("cannot create Morsella: File exists"));
  }
  {
    MirrorHarness m;
    fs::create_directories(m.h.dir / "elsewhere");
    // The target lies beside the linked folder, not in it. Writing through the link would put
    // files where the user never asked for them, so the stage must fail and leave the target
    // empty.
    fs::create_directory_symlink(m.h.dir / "elsewhere", m.mirror());
    auto r = m.mirror_once();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), StageError::failed("Morsella cannot be used: a symlink on the path "
                                            "leads outside the root"));
    EXPECT_TRUE(fs::is_empty(m.h.dir / "elsewhere"));
  }
}

TEST(ProjectMirror, PaperFolderEntriesReadWithASign) {
  MirrorHarness m;
  auto put = [&](const std::string& key, const std::string& state) { put_entry(m, key, state); };
  // "+1" reads as paper 1, so the name in this entry is used. "1x" and the empty id are no
  // numbers: they must be skipped, not taken for papers that left, which would delete their
  // entries.
  put("mp:+1", "Kept name");
  put("mp:1x", "Not a paper");
  put("mp:", "Nor this");
  mirrored(m);
  EXPECT_TRUE(fs::exists(m.mirror() / "Papers/Kept name/meta.json"));
  EXPECT_FALSE(fs::exists(m.mirror() / "Papers" / kPaper1Folder));
  auto keys = m.entry_keys();
  EXPECT_NE(std::find(keys.begin(), keys.end(), "mp:1x"), keys.end());
  EXPECT_NE(std::find(keys.begin(), keys.end(), "mp:"), keys.end());
}

TEST(ProjectMirror, PrefixDeleteSparesSimilarFolder) {
  MirrorHarness m;
  auto put = [&](const std::string& key, const std::string& state) { put_entry(m, key, state); };
  // Paper 5 left the project; paper 1 is still in it.
  put("mp:5", "A_b 2020 - x");
  put("m:Papers/A_b 2020 - x/meta.json", "managed");
  put("mp:1", "Axb 2020 - x");
  put("m:Papers/Axb 2020 - x/old.json", "managed");
  mirrored(m);
  auto keys = m.entry_keys();
  auto has = [&](const std::string& k) { return std::find(keys.begin(), keys.end(), k) != keys.end(); };
  EXPECT_FALSE(has("mp:5"));
  EXPECT_FALSE(has("m:Papers/A_b 2020 - x/meta.json"));
  EXPECT_TRUE(has("mp:1"));
  // This entry is the real proof, since the run writes no old.json and so could not put the entry
  // back. The two checked next are written by the run itself and show that paper 1 kept its stored
  // name.
  EXPECT_TRUE(has("m:Papers/Axb 2020 - x/old.json"));
  EXPECT_TRUE(has("m:Papers/Axb 2020 - x/meta.json"));
  EXPECT_TRUE(has("m:Papers/Axb 2020 - x/paper.md"));
}

// A folder's name has no extension: the number of a second folder of the
// same name goes at its end, dots or not.
TEST(ProjectMirror, ADottedPaperFolderNameIsNumberedAtItsEnd) {
  MirrorHarness m;
  m.project([](MockProject& p) {
    p.papers = {2, 3};
    p.title_authors[2] = p.title_authors[3] = {"physrevlett.116.061102", "B. Abbott"};
  });
  mirrored(m);
  // Treating ".061102" as an extension would put the number before it, as in "physrevlett.116
  // (2).061102".
  const std::string name = "Abbott n.d. - physrevlett.116.061102";
  EXPECT_TRUE(fs::exists(m.mirror() / "Papers" / name / "meta.json"));
  EXPECT_TRUE(fs::exists(m.mirror() / "Papers" / (name + " (2)") / "meta.json"));
}

// "Morsella" made a link to a folder of the user's: what is in that folder
// is the user's, even a file named like the mirror's temporary files.
TEST(ProjectMirror, TheLeftoverSweepFollowsNoLinkedMirrorRoot) {
  MirrorHarness m;
  fs::create_directories(m.linked() / "My notes/Drafts");
  write_file(m.linked() / "My notes/.mo-tmp-0badf00d", "mine");
  write_file(m.linked() / "My notes/Drafts/.mo-tmp-1234abcd", "mine too");
  // The relative target stays inside the linked folder, unlike the link in the test of unusable
  // roots, so a check for leaving the root would not stop a sweep here.
  fs::create_directory_symlink("My notes", m.mirror());
  // The result does not matter: whether the stage fails or not, the two files must survive.
  static_cast<void>(m.mirror_once());
  EXPECT_EQ(read_file(m.linked() / "My notes/.mo-tmp-0badf00d"), "mine");
  EXPECT_EQ(read_file(m.linked() / "My notes/Drafts/.mo-tmp-1234abcd"), "mine too");
}

TEST(ProjectMirror, LinkedFolderRemovedIsNotRecreated) {
  MirrorHarness m;
  // The paper's save (its first request) takes the linked folder away.
  m.http.on("/api/papers/1", [&](const ReceivedRequest&, Response& res) {
    // The error code overload keeps a failed removal from throwing in the server's handler.
    std::error_code ec;
    fs::remove_all(m.linked(), ec);
    // The normal answer is still sent, so the save itself has no reason to fail and the error
    // comes from the missing folder.
    auto r = *mo::mock::route_mock_api("/api/papers/1", "");
    res.status = r.status;
    res.set_content(r.body, r.content_type);
  });
  auto r = m.mirror_once();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("No such file or directory"), std::string::npos)
      << r.error().message;
  // Creating all parents of the mirror root would bring back a folder that the user removed.
  EXPECT_FALSE(fs::exists(m.linked()));
}

// The last stored status of the link, as JSON text.
std::string status_of(MirrorHarness& m) {
  // A missing status becomes an empty text, so the caller's search fails with a message and not on
  // an empty optional.
  return m.kv("sync.status." + std::to_string(m.link_id)).value_or("");
}

TEST(ProjectMirror, DiskFullThenRecovers) {
  MirrorHarness m;
  // A 1 MiB file system as the linked folder, nearly filled by the user,
  // where one can be mounted; otherwise the writes fail from the second on
  // (the figure is a hard link and needs none).
  bool mounted = ::mount("tmpfs", m.linked().c_str(), "tmpfs", 0, "size=1m") == 0;
  // Declared after the harness and so destroyed before it: the mount is gone before the harness is
  // torn down. MNT_DETACH lets the unmount succeed even while something is still open there.
  struct Unmount {
    fs::path at;
    bool on;
    ~Unmount() {
      if (on) ::umount2(at.c_str(), MNT_DETACH);
    }
  } unmount{m.linked(), mounted};
  int writes = 0;
  mo::sync::MirrorIoHooks fill_up;
  // The hook returns 0 or an errno value. The first call really writes, which lets meta.json
  // through; the second, for paper.md, and later ones report a full disk.
  fill_up.write = [&](int fd, std::string_view bytes) {
    if (++writes >= 2) return ENOSPC;
    int err = 0;
    return mo::write_all(fd, bytes, err) ? 0 : err;
  };
  if (mounted)
    write_file(m.linked() / "filler.bin", std::string(254 * 4096, 'f'));  // two pages left
  else
    mo::sync::set_mirror_io_hooks(&fill_up);

  auto full = m.pass();
  // The hooks point to a local object, so they must be cleared before it goes away, and before the
  // second pass, which has to write.
  mo::sync::set_mirror_io_hooks(nullptr);
  // A failed stage does not change the outcome of the pass; the failure shows in the link's
  // status.
  EXPECT_EQ(full.outcome, mo::app::RunOutcome::completed());
  EXPECT_NE(status_of(m).find(R"("state":"failing","error":"mirror: No space left on device")"),
            std::string::npos)
      << status_of(m);
  const fs::path paper = m.mirror() / "Papers" / kPaper1Folder;
  EXPECT_EQ(read_file(paper / "figures/fig1.png"), mo::mock::mock_figure_png());
  EXPECT_EQ(read_file(paper / "meta.json"), read_file(m.bundle(1) / "meta.json"));
  EXPECT_FALSE(fs::exists(paper / "paper.md"));
  // A file that could not be filled must not leave its temporary file behind, as that would take
  // up space on a full disk.
  for (const auto& e : fs::recursive_directory_iterator(m.mirror()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".mo-tmp-")) << e.path();

  if (mounted) fs::remove(m.linked() / "filler.bin");
  auto recovered = m.pass();
  EXPECT_EQ(recovered.outcome, mo::app::RunOutcome::completed());
  EXPECT_NE(status_of(m).find(R"("state":"up_to_date")"), std::string::npos) << status_of(m);
  EXPECT_EQ(read_file(paper / "paper.md"), read_file(m.bundle(1) / "paper.md"));
  EXPECT_TRUE(fs::exists(m.mirror() / "references.bib"));
  // The page gets the mirror's report with the pass.
  EXPECT_EQ(mo::json::to_compact(recovered.details["mirror"]),
            R"({"papers":1,"files_written":2,"files_replaced":0,"files_unchanged":2,)"
            R"("edited_copies":[],"papers_removed":[],"notes":0,"bibliography":true,)"
            R"("not_saved":[],"warnings":[]})");
}

TEST(ProjectMirror, OwnWritesWakeNoPass) {
  MirrorHarness m(/*watch_folder=*/true);
  // Watched: PDFs put into the folder are added.
  ASSERT_TRUE(mo::engine::sync_set_options_blocking(
      m.db(), *m.h.clock, m.link_id, {.add_pdfs = true, .mirror = true, .files = false}));
  // Called after the options are stored, since whether the folder is watched depends on them.
  mo::app::reconcile_folder_watchers(m.core());

  auto first = m.pass();
  EXPECT_EQ(first.outcome, mo::app::RunOutcome::completed());
  ASSERT_TRUE(fs::exists(m.mirror() / "references.bib"));
  // Everything the pass wrote lies under Morsella: no pass follows once the
  // watcher's quiet period is over.
  EXPECT_FALSE(m.h.engine->wait_for_calls(2, std::chrono::milliseconds(3000)));

  // A PDF outside Morsella does wake a pass. This shows that the watcher was alive, so the silence
  // before it means something.
  write_file(m.linked() / "2301.00001.pdf", "%PDF-1.4");
  ASSERT_TRUE(m.h.engine->wait_for_calls(2));
  EXPECT_EQ(m.h.engine->calls()[1].link_id, m.link_id);
}

}  // namespace
