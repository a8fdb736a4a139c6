#include <gtest/gtest.h>

#include <functional>

#include "core/base/crypto.h"
#include "core/api/curl_transport.h"
#include "core/base/test_hook.h"
#include "core/base/url.h"
#include "core/app/watchers.h"
#include "core/engine/engine.h"
#include "core/engine/pdf_actions.h"
#include "core/sync/folder_watch.h"
#include "support/http_fixture.h"
#include "support/mock_answers.h"
#include "support/unreadable.h"
#include "engine_fixture.h"
#include "import_fixture.h"

using namespace mo;
using namespace mo::engine;
using mo::testing::ImportHarness;
using mo::testing::test_pdf;
using sync::PdfRecord;
using sync::PdfState;
namespace fs = std::filesystem;

namespace {

// The record a PDF identified by its file name as `arxiv_id` has.
PdfRecord queued_from_name(const std::string& arxiv_id) {
  PdfRecord r;
  r.state = PdfState::Queued;
  r.ident = "arxiv:" + arxiv_id;
  r.source = sync::IdSource::file_name();
  return r;
}

// Marks the PDF as the service accepted it, as the import requests do.
void mark_sent(ImportHarness& t, const std::string& path, int64_t paper_id) {
  ASSERT_TRUE(store::update_pdf_record(*t.h.core->store, *t.h.core->clock, t.link, path,
                                       [&](PdfRecord& r) {
                                         r.sent = true;
                                         r.paper_id = paper_id;
                                       }));
}

// Types an identifier for each PDF (none of them has one the reader finds),
// sends them, and marks each sent as the service's paper 100, 101, ….
void typed_and_sent(ImportHarness& t, const std::vector<std::string>& paths) {
  ASSERT_TRUE(t.run());
  for (size_t i = 0; i < paths.size(); ++i)
    ASSERT_TRUE(sync_set_identifier_blocking(*t.h.core, t.link, paths[i], "10.1000/typed." + std::to_string(i)));
  ASSERT_TRUE(t.run());
  for (size_t i = 0; i < paths.size(); ++i) mark_sent(t, paths[i], 100 + static_cast<int64_t>(i));
}

}  // namespace

TEST(ImportPass, EmptyFolderScansAndAsksNothing) {
  ImportHarness t;
  auto rx = t.h.core->sync->link_updates->subscribe();
  ASSERT_TRUE(store::kv_set(*t.h.core->store, "sync.pending." + std::to_string(t.link), "{}"));
  auto report = t.run();
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, UpReport{});
  EXPECT_EQ(json::to_compact(up_report_json(*report)),
            "{\"found\":0,\"new\":0,\"changed\":0,\"matched\":0,\"sent\":0,\"added\":0,"
            "\"already_in_library\":0,\"failed\":0,\"waiting_for_allowance\":0,\"needs_help\":0,"
            "\"pending\":null,\"skipped\":[]}");
  EXPECT_EQ(mo::testing::take_statuses(rx),
            std::vector<sync::LinkStatus>{sync::LinkStatus::syncing(sync::SyncStage::Scanning, 0, 0)});
  auto kv = [&](const char* kind) { return *store::kv_get(*t.h.core->store, store::sync_key(kind, t.link)); };
  EXPECT_EQ(kv("skipped"), "[]");
  EXPECT_FALSE(kv("pending"));
  EXPECT_EQ(t.h.http->calls(), 0u);
  EXPECT_TRUE(t.requests->requests().empty());
}

TEST(ImportPass, MovedAndCopiedPdfsKeepTheirRecordsAndAreNotReadAgain) {
  ImportHarness t;
  t.put("2301.00002.pdf", test_pdf("one"));
  ASSERT_TRUE(t.run());
  ASSERT_EQ(t.requests->requests().size(), 1u);
  mark_sent(t, "2301.00002.pdf", 42);
  const PdfRecord sent = t.records().at("2301.00002.pdf");
  EXPECT_EQ(t.identifier->count(), 1u);

  // Renamed, and a copy put beside it.
  fs::create_directories(t.folder / "sub");
  fs::rename(t.folder / "2301.00002.pdf", t.folder / "sub/renamed.pdf");
  fs::copy_file(t.folder / "sub/renamed.pdf", t.folder / "copy.pdf");
  auto report = t.run();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->found, 2u);
  EXPECT_EQ(report->new_files, 2u);
  EXPECT_EQ(t.identifier->count(), 1u);
  EXPECT_EQ(t.records(), (std::map<std::string, PdfRecord>{{"copy.pdf", sent}, {"sub/renamed.pdf", sent}}));
  // Both are sent already: no project read, nothing handed to the requests.
  EXPECT_EQ(t.requests->requests().size(), 1u);
  EXPECT_EQ(t.h.http->calls(), 1u);
}

// One paper downloaded twice, both copies needing help: the user types the
// identifier of the one that sorts first and renames it. The renamed file
// is that one, not its twin.
TEST(ImportPass, ARenamedPdfKeepsItsOwnRecordBesideItsTwin) {
  ImportHarness t;
  const std::string twice = test_pdf("a paper downloaded twice");
  t.put("paper (1).pdf", twice);
  t.put("paper.pdf", twice);
  typed_and_sent(t, {"paper (1).pdf"});
  auto before = t.records();
  ASSERT_EQ(before.at("paper.pdf").state, PdfState::NeedsHelp);
  const size_t reads = t.identifier->count();

  fs::rename(t.folder / "paper (1).pdf", t.folder / "Smith 2023.pdf");
  auto report = t.run();
  ASSERT_TRUE(report);
  EXPECT_EQ(t.records(), (std::map<std::string, PdfRecord>{{"Smith 2023.pdf", before.at("paper (1).pdf")},
                                                           {"paper.pdf", before.at("paper.pdf")}}));
  EXPECT_EQ(t.identifier->count(), reads);

  // A third copy of the same bytes is a copy: one of the records comes with it.
  fs::copy_file(t.folder / "paper.pdf", t.folder / "zz.pdf");
  ASSERT_TRUE(t.run());
  auto now = t.records();
  EXPECT_TRUE(now.at("zz.pdf") == now.at("paper.pdf") || now.at("zz.pdf") == now.at("Smith 2023.pdf"));
  EXPECT_EQ(now.at("Smith 2023.pdf"), before.at("paper (1).pdf"));
  EXPECT_EQ(t.identifier->count(), reads);
}

// `mv draft.pdf paper.pdf` over an existing PDF, and two PDFs whose names
// are swapped: each content keeps its own record, and nothing is read or
// sent again.
TEST(ImportPass, APdfMovedOntoATakenNameOrSwappedKeepsItsRecord) {
  ImportHarness t;
  // Sizes differ, so no file can pass for unchanged by size and time.
  t.put("draft.pdf", test_pdf("a draft"));
  t.put("paper.pdf", test_pdf("the paper as it was"));
  t.put("x.pdf", test_pdf("x"));
  t.put("y.pdf", test_pdf("the y paper"));
  typed_and_sent(t, {"draft.pdf", "paper.pdf", "x.pdf", "y.pdf"});
  const auto before = t.records();
  const size_t reads = t.identifier->count();
  const size_t sends = t.requests->requests().size();

  fs::rename(t.folder / "draft.pdf", t.folder / "paper.pdf");
  fs::rename(t.folder / "x.pdf", t.h.dir / "x.pdf");
  fs::rename(t.folder / "y.pdf", t.folder / "x.pdf");
  fs::rename(t.h.dir / "x.pdf", t.folder / "y.pdf");
  auto report = t.run();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->changed, 3u);
  EXPECT_EQ(t.records(), (std::map<std::string, PdfRecord>{{"paper.pdf", before.at("draft.pdf")},
                                                           {"x.pdf", before.at("y.pdf")},
                                                           {"y.pdf", before.at("x.pdf")}}));
  EXPECT_EQ(t.identifier->count(), reads);
  EXPECT_EQ(t.requests->requests().size(), sends);
}

// Twins (one paper downloaded twice) describe one paper: what the user
// typed on one of them, the paper id and the sent mark, never give way to
// the plain record of the other, whatever their names sort like and
// whatever happens to the other in the same pass.
TEST(ImportPass, WhatTheUserTypedOnATwinIsKept) {
  const std::string twice = test_pdf("a paper downloaded twice");
  const std::string annotated = test_pdf("a paper downloaded twice, with my notes");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> act;
    std::string typed_at;  // where the typed record must be after the pass
  };
  const Case cases[] = {
      {"duplicate deleted, the typed one renamed",
       [](const fs::path& f) {
         fs::remove(f / "paper (1).pdf");
         fs::rename(f / "paper.pdf", f / "survey 2023.pdf");
       },
       "survey 2023.pdf"},
      {"duplicate edited, the typed one renamed",
       [&](const fs::path& f) {
         mo::testing::write_file(f / "paper (1).pdf", annotated);
         fs::rename(f / "paper.pdf", f / "survey 2023.pdf");
       },
       "survey 2023.pdf"},
      {"the typed one deleted, the duplicate kept",
       [](const fs::path& f) { fs::remove(f / "paper.pdf"); }, "paper (1).pdf"},
      {"the typed one deleted, the duplicate renamed",
       [](const fs::path& f) {
         fs::remove(f / "paper.pdf");
         fs::rename(f / "paper (1).pdf", f / "kept.pdf");
       },
       "kept.pdf"},
      {"both renamed",
       [](const fs::path& f) {
         fs::rename(f / "paper.pdf", f / "b.pdf");
         fs::rename(f / "paper (1).pdf", f / "a.pdf");
       },
       ""},  // checked below: each keeps its own, by size and time
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImportHarness t;
    t.put("paper.pdf", twice);
    t.put("paper (1).pdf", twice);
    fs::last_write_time(t.folder / "paper (1).pdf", fs::last_write_time(t.folder / "paper.pdf") + std::chrono::seconds(5));
    typed_and_sent(t, {"paper.pdf"});
    const auto before = t.records();
    ASSERT_TRUE(before.at("paper.pdf").manual);
    ASSERT_EQ(before.at("paper (1).pdf").state, PdfState::NeedsHelp);
    const size_t reads = t.identifier->count();

    c.act(t.folder);
    ASSERT_TRUE(t.run());
    const auto after = t.records();
    if (!c.typed_at.empty()) {
      ASSERT_TRUE(after.contains(c.typed_at));
      EXPECT_EQ(after.at(c.typed_at), before.at("paper.pdf"));
      EXPECT_EQ(t.row(c.typed_at)->sha256, crypto::sha256_hex(twice));
    } else {
      EXPECT_EQ(after.at("b.pdf"), before.at("paper.pdf"));
      EXPECT_EQ(after.at("a.pdf"), before.at("paper (1).pdf"));
    }
    size_t typed = 0;
    for (const auto& [path, r] : after) typed += r.manual ? 1 : 0;
    EXPECT_EQ(typed, 1u);
    EXPECT_FALSE(after.contains("paper.pdf") && !fs::exists(t.folder / "paper.pdf"));
    // The twin's content is never read again; an edited file is.
    EXPECT_EQ(t.identifier->count(), reads + (c.name == std::string("duplicate edited, the typed one renamed") ? 1 : 0));
  }
}

// The typed one of two twins is deleted while its twin, named after an
// arXiv id, was sent under that id. Found by the random sync test (seed
// 102, long run): the twin kept its own record and the typed identifier was
// gone. What the user typed weighs more than what the service made of the
// twin: the twin takes it.
TEST(ImportPass, ATypedPdfDeletedBesideASentTwinLeavesItsIdentifierToTheTwin) {
  ImportHarness t;
  const std::string twice = test_pdf("one paper, two names");
  t.put("2301.00005.pdf", twice);
  t.put("mystery.pdf", twice);
  typed_and_sent(t, {"mystery.pdf"});
  mark_sent(t, "2301.00005.pdf", 77);
  const auto before = t.records();
  ASSERT_TRUE(before.at("2301.00005.pdf").sent);
  ASSERT_TRUE(before.at("mystery.pdf").manual);

  fs::remove(t.folder / "mystery.pdf");
  ASSERT_TRUE(t.run());
  EXPECT_EQ(t.records(), (std::map<std::string, PdfRecord>{{"2301.00005.pdf", before.at("mystery.pdf")}}));
}

// `cp a.pdf b.pdf` over an existing b.pdf is a copy like one under a new
// name: b takes a's record and is not read.
TEST(ImportPass, ACopyOverAnExistingPdfTakesTheRecordOfWhatWasCopied) {
  ImportHarness t;
  t.put("a.pdf", test_pdf("the paper a"));
  t.put("b.pdf", test_pdf("the paper b, longer"));
  typed_and_sent(t, {"a.pdf", "b.pdf"});
  const auto before = t.records();
  const size_t reads = t.identifier->count();
  fs::copy_file(t.folder / "a.pdf", t.folder / "b.pdf", fs::copy_options::overwrite_existing);
  auto report = t.run();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->changed, 1u);
  EXPECT_EQ(t.records(), (std::map<std::string, PdfRecord>{{"a.pdf", before.at("a.pdf")}, {"b.pdf", before.at("a.pdf")}}));
  EXPECT_EQ(t.identifier->count(), reads);
}

// A folder that can be listed but not entered (mode 0644: what `chmod -R
// 644` leaves), with PDFs one and two levels down; a link to a PDF in a
// folder that cannot be entered; the linked folder itself not searchable.
// Nothing the scan could not look at loses its record.
TEST(ImportPass, WhatCannotBeEnteredKeepsItsRecords) {
  struct Case {
    const char* name;
    std::vector<std::string> locked;
    mode_t mode;
    bool fails;  // the linked folder itself: the pass fails, nothing changes
  };
  const Case cases[] = {
      {"a subfolder listable, not searchable", {"sub"}, 0644, false},
      {"a link into a folder of mode 000", {"hidden"}, 0, false},
      {"the linked folder itself, not searchable", {""}, 0644, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImportHarness t;
    const std::vector<std::string> paths = {"top.pdf", "sub/a.pdf", "sub/two/b.pdf", "hidden/target.pdf"};
    for (const std::string& p : paths) t.put(p, test_pdf(p));
    fs::create_symlink(t.folder / "hidden/target.pdf", t.folder / "link.pdf");
    typed_and_sent(t, {"top.pdf", "sub/a.pdf", "sub/two/b.pdf", "link.pdf"});
    const auto before = t.records();
    ASSERT_EQ(before.size(), 5u);
    std::vector<fs::path> locked;
    for (const std::string& l : c.locked) locked.push_back(l.empty() ? t.folder : t.folder / l);
    {
      mo::testing::Unreadable hold(locked, c.mode);
      auto report = t.run();
      EXPECT_EQ(static_cast<bool>(report), !c.fails);
    }
    EXPECT_EQ(t.records(), before);
    auto again = t.run();
    ASSERT_TRUE(again);
    EXPECT_EQ(t.records(), before);
  }
}

// A PDF moved where the scan cannot look for a pass (made unreadable as it
// was renamed, moved into a folder of mode 000, renamed past the file cap):
// its record waits, and the pass that finds it again gives it back without
// reading it.
TEST(ImportPass, APdfMovedWhereTheScanCannotLookKeepsItsRecord) {
  struct Case {
    const char* name;
    std::string to;
    std::vector<std::string> locked;  // mode 000 during the first pass
    uint64_t cap;                     // files a scan takes during the first pass
  };
  const Case cases[] = {
      {"renamed and made unreadable", "renamed.pdf", {"renamed.pdf"}, 50'000},
      {"moved into a folder of mode 000", "locked/moved.pdf", {"locked"}, 50'000},
      {"renamed past the file cap", "zz-renamed.pdf", {}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImportHarness t;
    t.put("mystery.pdf", test_pdf("a paper with no id in it"));
    t.put("b.pdf", test_pdf("b"));
    t.put("c.pdf", test_pdf("c"));
    fs::create_directories(t.folder / "locked");
    typed_and_sent(t, {"mystery.pdf"});
    const PdfRecord typed = t.records().at("mystery.pdf");
    const size_t reads = t.identifier->count();
    const size_t sends = t.requests->requests().size();

    fs::rename(t.folder / "mystery.pdf", t.folder / c.to);
    t.reopen_with_max_files(c.cap);
    {
      std::vector<fs::path> locked;
      for (const std::string& l : c.locked) locked.push_back(t.folder / l);
      mo::testing::Unreadable hold(locked);
      ASSERT_TRUE(t.run());
    }
    EXPECT_EQ(t.records().at("mystery.pdf"), typed);  // waiting, not gone

    t.reopen_with_max_files(50'000);
    ASSERT_TRUE(t.run());
    auto after = t.records();
    EXPECT_FALSE(after.contains("mystery.pdf"));
    ASSERT_TRUE(after.contains(c.to));
    EXPECT_EQ(after.at(c.to), typed);
    EXPECT_EQ(t.identifier->count(), reads);
    EXPECT_EQ(t.requests->requests().size(), sends);
  }
}

// A PDF whose record holds a typed identifier is swapped with one in a
// folder that is then made unreadable for a pass: its content went where
// the scan cannot look, and its name holds other bytes. Found by the random
// sync test (seed 3): the name's new bytes took its row, and the typed
// identifier was gone. The name shows what its bytes are (the record of the
// other paper, whose bytes they are), and the typed record waits by content
// until its bytes are found again.
TEST(ImportPass, ATypedPdfSwappedIntoAFolderThatCannotBeReadKeepsItsRecord) {
  ImportHarness t;
  t.put("paper.pdf", test_pdf("the typed paper"));
  t.put("locked/other.pdf", test_pdf("another paper, longer"));
  typed_and_sent(t, {"paper.pdf"});
  const auto before = t.records();
  const size_t reads = t.identifier->count();

  fs::rename(t.folder / "paper.pdf", t.h.dir / "aside.pdf");
  fs::rename(t.folder / "locked/other.pdf", t.folder / "paper.pdf");
  fs::rename(t.h.dir / "aside.pdf", t.folder / "locked/other.pdf");
  {
    mo::testing::Unreadable hold({t.folder / "locked"});
    ASSERT_TRUE(t.run());
  }
  EXPECT_EQ(t.records().at("paper.pdf"), before.at("locked/other.pdf"));
  EXPECT_EQ(t.records().at("locked/other.pdf"), before.at("locked/other.pdf"));  // unread

  ASSERT_TRUE(t.run());
  EXPECT_EQ(t.records(), (std::map<std::string, PdfRecord>{{"locked/other.pdf", before.at("paper.pdf")},
                                                           {"paper.pdf", before.at("locked/other.pdf")}}));
  EXPECT_EQ(t.identifier->count(), reads);
}

// What a scan cannot look at for one pass (a subfolder whose mount failed
// or whose rights were taken away, a PDF being written that cannot be read,
// PDFs past the cap) is not gone: its records stay as they were, and when
// the files can be read again nothing is read or sent anew.
TEST(ImportPass, WhatTheScanCannotReadKeepsItsRecords) {
  ImportHarness t;
  const std::vector<std::string> paths = {"a.pdf", "locked.pdf", "sub/b.pdf", "sub/c/d.pdf", "z.pdf"};
  for (const std::string& p : paths) t.put(p, test_pdf(p));
  typed_and_sent(t, paths);
  const auto before = t.records();
  const size_t reads = t.identifier->count();
  const size_t sends = t.requests->requests().size();

  const fs::path locked = t.folder / "locked.pdf";
  fs::last_write_time(locked, fs::last_write_time(locked) + std::chrono::seconds(1));
  {
    mo::testing::Unreadable unreadable({t.folder / "sub", locked});
    auto report = t.run();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->found, 2u);
    // The folder and the PDF it cannot read, and the two PDFs kept inside
    // the folder, each named with it.
    EXPECT_EQ(report->skipped.size(), 4u);
  }
  EXPECT_EQ(t.records(), before);

  t.reopen_with_max_files(2);  // sub/b.pdf, sub/c/d.pdf and z.pdf fall past it
  auto capped = t.run();
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->skipped.size(), 3u);
  EXPECT_EQ(t.records(), before);

  t.reopen_with_max_files(50'000);
  auto whole = t.run();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->found, 5u);
  EXPECT_TRUE(whole->skipped.empty());
  EXPECT_EQ(t.records(), before);
  EXPECT_EQ(t.identifier->count(), reads);
  EXPECT_EQ(t.requests->requests().size(), sends);
}

TEST(ImportPass, ChangedContentIsIdentifiedAgain) {
  ImportHarness t;
  t.put("2301.00002.pdf", test_pdf("one"));
  ASSERT_TRUE(t.run());
  mark_sent(t, "2301.00002.pdf", 42);

  t.put("2301.00002.pdf", test_pdf("a different paper under the same name"));
  auto report = t.run();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->changed, 1u);
  EXPECT_EQ(t.identifier->count(), 2u);
  EXPECT_EQ(t.records().at("2301.00002.pdf"), queued_from_name("2301.00002"));  // no paper, not sent
  EXPECT_EQ(t.requests->requests().size(), 2u);
}

TEST(ImportPass, IdentificationOutcomesBecomeRecords) {
  ImportHarness t;
  const std::string ambiguous = test_pdf("two ids"), none = test_pdf("nothing");
  std::vector<sync::Identifier> two = {{sync::IdKind::Arxiv, "2301.00003", sync::IdSource::on_page(1)},
                                       {sync::IdKind::Doi, "10.1/x", sync::IdSource::info()}};
  t.identifier->answer(ambiguous, sync::IdOutcome::ambiguous(two));
  t.identifier->answer(none, sync::IdOutcome::unidentified());
  t.put("x.pdf", "this is not a PDF");
  t.put("amb.pdf", ambiguous);
  t.put("none.pdf", none);
  auto report = t.run();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->needs_help, 3u);
  auto records = t.records();
  EXPECT_EQ(records.at("x.pdf").why, sync::NeedsHelpWhy::could_not_read(sync::ReadFailure::NotPdf));
  EXPECT_EQ(records.at("amb.pdf").why, sync::NeedsHelpWhy::ambiguous());
  EXPECT_EQ(records.at("amb.pdf").candidates, two);
  EXPECT_EQ(records.at("none.pdf").why, sync::NeedsHelpWhy::unidentified());
  for (auto& [path, r] : records) EXPECT_EQ(r.state, PdfState::NeedsHelp) << path;
  EXPECT_EQ(t.h.http->calls(), 0u);  // nothing to send: no project read

  // An identification that fails altogether is a read failure (io).
  EXPECT_EQ(record_from_identification(Result<sync::PdfIdentification, std::string>(
                fail(std::string("gone")))).why,
            sync::NeedsHelpWhy::could_not_read(sync::ReadFailure::Io));
}

TEST(ImportPass, ProjectPapersAreMatchedAndOneIdentifierGroupsItsPdfs) {
  ImportHarness t;
  const std::string shared = test_pdf("shared");
  t.identifier->answer(shared, sync::IdOutcome::matched({sync::IdKind::Arxiv, "2301.00009", sync::IdSource::xmp()}));
  t.put("2301.00001.pdf", test_pdf("in the project"));  // the mock project's paper 1
  t.put("a.pdf", shared);
  t.put("b/c.pdf", shared + " ");  // other bytes, same identifier
  t.identifier->answer(shared + " ", sync::IdOutcome::matched({sync::IdKind::Arxiv, "2301.00009", sync::IdSource::xmp()}));
  auto report = t.run(true);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->matched, 1u);
  auto records = t.records();
  EXPECT_EQ(records.at("2301.00001.pdf").state, PdfState::Matched);
  EXPECT_EQ(records.at("2301.00001.pdf").paper_id, 1);
  auto requests = t.requests->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].paths, (IdentifierPaths{{"arxiv:2301.00009", {"a.pdf", "b/c.pdf"}}}));
  EXPECT_TRUE(requests[0].confirmed);
  EXPECT_EQ(t.requests->follows(), 1u);
}

TEST(ImportPass, FailedProjectReadKeepsTheIdentifications) {
  ImportHarness t;
  t.put("2301.00002.pdf", test_pdf("one"));
  t.h.http->push(mo::testing::FakeReply::json(500, "{}"), 3);
  auto report = t.run();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind, StageError::Kind::Failed);
  EXPECT_NE(report.error().message.find("HTTP 500"), std::string::npos) << report.error().message;
  EXPECT_EQ(t.records().at("2301.00002.pdf"), queued_from_name("2301.00002"));

  // Signed out: the pass pauses instead.
  t.h.sign_out();
  session::clear_cached_credentials(*t.h.core->session);
  auto signed_out = t.run();
  ASSERT_FALSE(signed_out);
  EXPECT_TRUE(signed_out.error().is_signed_out());
}

TEST(ImportPass, FileRewrittenDuringIdentificationIsRecordedAsRead) {
  ImportHarness t;
  const std::string first = test_pdf("as scanned"), second = test_pdf("as read, a little later");
  t.put("2301.00002.pdf", first);
  t.identifier->before_read([&](const fs::path& p) { mo::testing::write_file(p, second); });
  ASSERT_TRUE(t.run());
  auto row = t.row("2301.00002.pdf");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->sha256, crypto::sha256_hex(second));
  EXPECT_EQ(row->size, static_cast<int64_t>(second.size()));

  // A copy of the first bytes is not taken for the identified file.
  t.identifier->before_read({});
  t.put("copy-of-first.pdf", first);
  ASSERT_TRUE(t.run());
  EXPECT_EQ(t.identifier->count(), 2u);
  // And the file itself is not read again.
  ASSERT_TRUE(t.run());
  EXPECT_EQ(t.identifier->count(), 2u);
}

namespace {
fs::path g_vanishing_folder;
void remove_the_folder(std::string_view point) {
  if (point == kHookImportScanned) fs::remove_all(g_vanishing_folder);
}
}  // namespace

TEST(ImportPass, FolderRemovedMidScanKeepsEntries) {
  ImportHarness t;
  const std::string a = test_pdf("a"), b = test_pdf("b");
  t.put("2301.00002.pdf", a);
  t.put("deep/b.pdf", b);
  ASSERT_TRUE(t.run());
  mark_sent(t, "2301.00002.pdf", 42);
  const auto before = t.records();

  g_vanishing_folder = t.folder;
  set_test_hook_handler(&remove_the_folder);
  auto report = t.run();
  set_test_hook_handler(nullptr);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message, "the linked folder disappeared during the scan");
  EXPECT_EQ(t.records(), before);

  // Back again (new file times): nothing is read again and nothing is lost.
  t.put("2301.00002.pdf", a);
  t.put("deep/b.pdf", b);
  auto back = t.run();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->found, 2u);
  EXPECT_EQ(t.identifier->count(), 2u);
  EXPECT_EQ(t.records(), before);
}

// The mock service's project 7 holds arXiv 2301.00001; the core runs with
// the real libcurl client and the real folder watcher, so copying the PDF
// into the linked folder is all it takes.
TEST(ImportPass, MockProjectMatchesDroppedPdf) {
  mo::testing::HttpFixture service;
  service.on("/projects/7", mo::testing::answer_like_mock);
  auto identifier = std::make_shared<mo::testing::FakeIdentifier>();
  auto requests = std::make_shared<mo::testing::FakeImportRequests>();
  mo::testing::CoreHarness h(false);
  app::CoreConfig config = h.config();
  config.environment.api_url = *url::parse(service.base_url());
  config.api_settings = api::ApiSettings::test_mock();
  config.http = api::make_curl_transport();
  config.folder_watcher = sync::make_inotify_folder_watcher();
  EngineStages stages;
  stages.import = std::make_shared<ImportPass>(identifier, requests);
  config.sync_engine = link_sync_engine_maker(stages);
  h.open_with(config);
  h.clock->set_auto_advance(true);
  h.sign_in();

  fs::create_directories(h.dir / "f");
  int64_t link = h.add_link(h.dir / "f", {true, false, false}, 7);
  app::reconcile_folder_watchers(*h.core);
  mo::testing::write_file(h.dir / "2301.00001.pdf", test_pdf("Why the sky is blue"));
  fs::copy_file(h.dir / "2301.00001.pdf", h.dir / "f/2301.00001.pdf");

  auto matched = [&] {
    auto entries = load_pdf_entries(*h.core->store, link);
    return entries.size() == 1 && entries[0].record.state == PdfState::Matched;
  };
  ASSERT_TRUE(mo::testing::eventually(matched));
  auto entries = load_pdf_entries(*h.core->store, link);
  EXPECT_EQ(entries[0].record.paper_id, 1);
  EXPECT_TRUE(requests->requests().empty());  // nothing left to import
  EXPECT_EQ(service.requests("/projects/7").size(), 1u);
}
