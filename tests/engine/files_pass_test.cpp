#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <set>

#include "core/base/sqlite.h"
#include "core/sync/file_identity.h"
#include "core/sync/files_records.h"
#include "engine/engine_fixture.h"
#include "engine/files_fixture.h"
#include "support/unreadable.h"

namespace {

namespace fs = std::filesystem;
using mo::engine::FileStepError;
using mo::sync::FilesReport;
using mo::sync::LinkStatus;
using mo::sync::SkippedFile;
using mo::sync::SkipWhy;
using mo::testing::FilesHarness;
using mo::testing::FilesRoute;
using mo::testing::FilesListingFlags;

constexpr const char* kLater = "2026-01-05T11:00:00Z";

// Every row of the decision table at once: one path per row, named so the
// pass meets them in row order.
TEST(FilesPass, DecisionTable) {
  FilesHarness f;
  // 01 both changed since the entry
  f.write_local("01-both", "old");
  f.synced_entry("01-both", "old");
  f.write_local("01-both", "local edit");
  f.service.put("01-both", "remote edit", kLater);
  // 02 local changed only
  f.write_local("02-local", "old");
  f.synced_entry("02-local", "old");
  f.write_local("02-local", "local edit");
  f.service.put("02-local", "old");
  // 03 remote changed only
  f.write_local("03-remote", "old");
  f.synced_entry("03-remote", "old");
  f.service.put("03-remote", "remote edit", kLater);
  // 04 neither changed
  f.write_local("04-same", "same", std::pair{1'700'000'000, 5});
  f.synced_entry("04-same", "same");
  f.service.put("04-same", "same");
  // 05 only touched: same bytes, a new time
  f.write_local("05-touched", "same", std::pair{1'700'000'000, 5});
  f.synced_entry("05-touched", "same");
  f.write_local("05-touched", "same", std::pair{1'700'000'100, 7});
  f.service.put("05-touched", "same");
  // 06 both present, no entry
  f.write_local("06-no-entry", "mine");
  f.service.put("06-no-entry", "theirs");
  // 07 deleted on the service, edited here
  f.write_local("07-edited-gone", "old");
  f.synced_entry("07-edited-gone", "old");
  f.write_local("07-edited-gone", "local edit");
  // 08 deleted on the service, unchanged here
  f.write_local("08-gone", "old");
  f.synced_entry("08-gone", "old");
  // 09 new here
  f.write_local("09-new-local", "new");
  // 10 deleted here, changed on the service
  f.synced_entry("10-deleted-changed", "old");
  f.service.put("10-deleted-changed", "remote edit", kLater);
  // 11 deleted here, unchanged on the service
  f.synced_entry("11-deleted", "old");
  f.service.put("11-deleted", "old");
  // 12 new on the service
  f.service.put("12-new-remote", "new");
  // 13 gone on both sides
  f.synced_entry("13-gone-both", "old");

  auto report = f.pass_recorded();
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(f.recorder->calls, (std::vector<std::string>{
                                   "conflict 01-both",
                                   "upload 02-local +remote",
                                   "download 03-remote +local",
                                   "conflict 06-no-entry",
                                   "upload 07-edited-gone",
                                   "trash 08-gone",
                                   "upload 09-new-local",
                                   "download 10-deleted-changed",
                                   "download 12-new-remote",
                               }));
  EXPECT_EQ(report->unchanged, 2u);
  EXPECT_EQ(report->trashed, std::vector<std::string>{"08-gone"});
  EXPECT_EQ(report->deleted_remote, std::vector<std::string>{"11-deleted"});
  EXPECT_EQ(f.service.deletes(), std::vector<std::string>{"11-deleted"});
  EXPECT_FALSE(f.service.bytes("11-deleted"));
  EXPECT_TRUE(report->skipped.empty());

  // The trashed file sits in the trash and its entry is gone, as are the
  // entries of the deletion and of the file gone on both sides.
  EXPECT_FALSE(f.read_local("08-gone"));
  EXPECT_EQ(f.read_local(".trash/08-gone"), "old");
  for (const char* gone : {"08-gone", "11-deleted", "13-gone-both"}) EXPECT_FALSE(f.entry(gone)) << gone;
  // The touched file's entry took the new time, so it is not hashed again.
  EXPECT_EQ(f.entry("05-touched")->mtime, 1'700'000'100LL * 1'000'000'000 + 7);
  EXPECT_EQ(f.entry("04-same")->mtime, 1'700'000'000LL * 1'000'000'000 + 5);

  // The stored report is the one returned.
  EXPECT_EQ(f.kv(mo::sync::files_report_key(f.link_id)), mo::sync::serialize_files_report(*report));
}

TEST(FilesPass, StepAnswersAndUnsafeOrIgnoredRemotePaths) {
  FilesHarness f;
  f.service.put("a//b", "x");
  f.service.put("./c", "x");
  f.service.put("d\\e", "x");
  f.service.put("data.tmp", "x");
  f.service.put("~$a.docx", "x");
  f.service.put("sub/x.part", "x");
  f.service.put("notes/.cache/y", "x");
  f.service.put("plan.docx.proposed", "x");
  f.service.put("ok.txt", "x");
  f.service.put("refused.txt", "x");
  // Entries of ignored names from earlier: cleaned, never a DELETE.
  f.synced_entry("data.tmp", "x");
  f.recorder->fail["refused.txt"] = FileStepError::message("it went wrong");

  auto report = f.pass_recorded();
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(f.recorder->calls, (std::vector<std::string>{"download ok.txt", "download refused.txt"}));
  // "./c" has a hidden part and is left out silently like the others.
  EXPECT_EQ(report->skipped, (std::vector<SkippedFile>{{"a//b", SkipWhy::unsafe_path()},
                                                       {"d\\e", SkipWhy::unsafe_path()},
                                                       {"refused.txt", SkipWhy::refused("it went wrong")}}));
  EXPECT_TRUE(f.service.deletes().empty());
  EXPECT_FALSE(f.entry("data.tmp"));
}

TEST(FilesPass, LocalDeletionIsSentAsDeleteAndA404CountsToo) {
  FilesHarness f;
  fs::create_directories(f.files_dir());
  for (const char* p : {"a.txt", "b.txt", "c.txt"}) {
    f.service.put(p, "x");
    f.synced_entry(p, "x");
  }
  f.service.refuse(FilesRoute::Delete, 404, "Not found", 1, 1);  // b.txt: already gone
  f.service.refuse(FilesRoute::Delete, 409, "locked", 1, 2);      // c.txt: refused

  auto report = f.pass_recorded();
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->deleted_remote, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(report->skipped,
            (std::vector<SkippedFile>{{"c.txt", SkipWhy::refused("refused (HTTP 409): locked")}}));
  EXPECT_EQ(f.entry_paths(), std::vector<std::string>{"c.txt"});
  EXPECT_TRUE(f.recorder->calls.empty());
}

// A sandbox that refuses statx as not permitted (some container runtimes
// do) is walked with fstatat: every file is seen, a new one uploaded, one
// deleted here deleted on the service, and none reported unreadable.
TEST(FilesPass, AWalkWhereStatxIsRefusedSeesEveryFile) {
  FilesHarness f;
  for (const char* p : {"x.txt", "y.txt"}) {
    f.write_local(p, "x");
    f.service.put(p, "x");
    f.synced_entry(p, "x");
  }
  f.write_local("new.txt", "new");
  fs::remove(f.files_dir() / "x.txt");
  mo::sync::set_file_system_view(mo::sync::FileSystemView{.statx_refused = true});
  auto report = f.pass_recorded();
  mo::sync::set_file_system_view(std::nullopt);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_TRUE(report->skipped.empty()) << ::testing::PrintToString(report->skipped);
  EXPECT_EQ(report->deleted_remote, std::vector<std::string>{"x.txt"});
  EXPECT_EQ(report->unchanged, 1u);
  EXPECT_EQ(f.recorder->calls, std::vector<std::string>{"upload new.txt"});
}

// A record of who the files are (or one it takes the place of) holding a
// value of another SQLite type, or text that does not read, is built anew:
// the pass syncs as it would without it.
TEST(FilesPass, ARecordOfAnyTypeOrFormNeverStopsTheSync) {
  for (const char* key : {"sync.files_known.1", "sync.files_ids.1", "sync.files_seen.1", "sync.files_placed.1",
                          "sync.files_found.1"})
    for (const char* value : {"42", "4.5", "'[[\"x.txt\",1,2'", "x'5b5d00'", "''"}) {
      SCOPED_TRACE(std::string(key) + " = " + value);
      FilesHarness f;
      ASSERT_EQ(f.link_id, 1);
      for (const char* p : {"x.txt", "y.txt"}) {
        f.write_local(p, "x");
        f.service.put(p, "x");
        f.synced_entry(p, "x");
      }
      fs::remove(f.files_dir() / "x.txt");
      f.write_local("new.txt", "new");
      auto done = f.db().with([&](mo::sql::Connection& c) {
        return c.exec(fmt::format("INSERT OR REPLACE INTO kv(key, value) VALUES ('{}', {})", key, value));
      });
      ASSERT_TRUE(done);
      auto report = f.pass_recorded();
      ASSERT_TRUE(report) << report.error().message;
      EXPECT_EQ(report->deleted_remote, std::vector<std::string>{"x.txt"});
      EXPECT_EQ(f.recorder->calls, std::vector<std::string>{"upload new.txt"});
      EXPECT_TRUE(f.kv("sync.files_known.1"));
      // And the next pass reads what this one wrote.
      ASSERT_TRUE(f.pass_recorded());
    }
}

TEST(FilesPass, ADeletedFilesFolderIsMadeAgainAndEverythingDownloaded) {
  FilesHarness f;
  for (const char* p : {"a.txt", "sub/b.txt"}) {
    f.write_local(p, "x");
    f.synced_entry(p, "x");
    f.service.put(p, "x");
  }
  fs::remove_all(f.files_dir());

  auto report = f.pass_recorded();
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_TRUE(fs::is_directory(f.files_dir()));
  EXPECT_EQ(f.recorder->calls, (std::vector<std::string>{"download a.txt", "download sub/b.txt"}));
  EXPECT_TRUE(f.service.deletes().empty());
}

TEST(FilesPass, UnseenPrefixesKeepTheServiceCopyAndTheEntry) {
  FilesHarness f;
  // A link the walk does not follow (it points inside the folder, so the
  // service's paths through it can still be placed).
  fs::create_directories(f.files_dir() / "real");
  fs::create_directory_symlink(f.files_dir() / "real", f.files_dir() / "docs");
  f.service.put("docs/a.txt", "x");
  f.synced_entry("docs/a.txt", "x");
  f.service.put("docsx/b.txt", "x");  // not under "docs/"
  f.synced_entry("docsx/b.txt", "x");

  auto report = f.pass_recorded();
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(f.service.deletes(), std::vector<std::string>{"docsx/b.txt"});
  EXPECT_TRUE(f.entry("docs/a.txt"));
  EXPECT_TRUE(f.service.bytes("docs/a.txt"));
  EXPECT_EQ(report->skipped,
            (std::vector<SkippedFile>{{"docs", SkipWhy::symlink()},
                                      {"docs/a.txt", SkipWhy::refused(mo::engine::held_back_text("docs"))}}));
}

// A folder of Files that can be listed but not entered (mode 0644) says
// nothing of what is below it: the service's files there are not deleted
// as if the user had removed them, and they are reported unreadable, not
// unsafe.
TEST(FilesPass, WhatCannotBeEnteredKeepsTheServiceCopy) {
  for (const char* locked : {"d", "d/e"}) {
    SCOPED_TRACE(locked);
    FilesHarness f;
    for (const char* p : {"d/a.txt", "d/e/b.txt", "d/e/g/c.txt"}) {
      f.write_local(p, p);
      f.service.put(p, p);
      f.synced_entry(p, p);
    }
    {
      mo::testing::Unreadable hold({f.files_dir() / locked}, 0644);
      auto report = f.pass_recorded();
      ASSERT_TRUE(report) << report.error().message;
      // Each such path once, as unreadable: nothing about them is unsafe.
      std::set<std::string> paths;
      for (const SkippedFile& s : report->skipped) {
        EXPECT_EQ(s.why, SkipWhy::unreadable()) << s.path;
        EXPECT_TRUE(paths.insert(s.path).second) << s.path;
      }
      EXPECT_TRUE(paths.contains("d/e/b.txt"));
    }
    EXPECT_TRUE(f.service.deletes().empty()) << ::testing::PrintToString(f.service.deletes());
    EXPECT_EQ(f.entry_paths().size(), 3u);
    EXPECT_TRUE(f.recorder->calls.empty()) << ::testing::PrintToString(f.recorder->calls);
  }
}

TEST(FilesPass, ProgressBeforeEveryTenthPath) {
  FilesHarness f;
  for (int i = 0; i < 25; ++i) f.service.put(fmt::format("f{:02}", i), "x");
  auto rx = f.core().sync->link_updates->subscribe();
  auto report = f.pass_recorded();
  ASSERT_TRUE(report) << report.error().message;
  using mo::sync::SyncStage;
  EXPECT_EQ(mo::testing::take_statuses(rx),
            (std::vector<LinkStatus>{LinkStatus::syncing(SyncStage::Files, 0, 0),
                                     LinkStatus::syncing(SyncStage::Files, 0, 25),
                                     LinkStatus::syncing(SyncStage::Files, 10, 25),
                                     LinkStatus::syncing(SyncStage::Files, 20, 25)}));
}

TEST(FilesPass, ListingFailuresKeepThePreviousReportAndMoveNothing) {
  FilesHarness f;
  const std::string key = mo::sync::files_report_key(f.link_id);
  FilesReport previous;
  previous.unchanged = 3;
  mo::sync::save_files_report(f.db(), key, previous);
  // A file that a cut listing would have made look deleted on the service.
  f.write_local("z.txt", "x");
  f.synced_entry("z.txt", "x");
  f.service.put("z.txt", "x");

  FilesListingFlags endless;
  endless.endless = true;
  f.service.flags(endless);
  auto cut = f.pass_recorded();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message,
            "the project's files could not be listed in full; they will be checked again at the next sync");
  EXPECT_EQ(f.service.count(FilesRoute::List), 200);
  f.service.flags({});

  f.service.refuse(FilesRoute::List, 500, std::nullopt, 1, f.service.count(FilesRoute::List));
  auto failed = f.pass_recorded();
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().is_signed_out());

  f.service.refuse(FilesRoute::List, 401, std::nullopt, 1, f.service.count(FilesRoute::List));
  auto signed_out = f.pass_recorded();
  ASSERT_FALSE(signed_out);
  EXPECT_TRUE(signed_out.error().is_signed_out());

  EXPECT_TRUE(f.recorder->calls.empty());
  EXPECT_EQ(f.read_local("z.txt"), "x");
  EXPECT_EQ(f.kv(key), mo::sync::serialize_files_report(previous));
}

TEST(FilesPass, UnavailableAreaAndAGoneLinkedFolder) {
  FilesHarness f;
  FilesListingFlags off;
  off.enabled = false;
  f.service.flags(off);
  auto report = f.pass_recorded();
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, FilesReport::unavailable(mo::sync::FilesUnavailableReason::NotInThisEnvironment));
  // Trusted for an hour: no request.
  f.service.flags({});
  ASSERT_TRUE(f.pass_recorded());
  EXPECT_EQ(f.service.count(FilesRoute::List), 1);

  // An upload step that meets "not in plan" ends the pass there.
  f.h.clock->advance(mo::Millis(3'600'000));
  f.write_local("a.txt", "a");
  f.write_local("b.txt", "b");
  f.recorder->unavailable_at_upload = mo::sync::FilesUnavailableReason::NotInPlan;
  report = f.pass_recorded();
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, FilesReport::unavailable(mo::sync::FilesUnavailableReason::NotInPlan));
  EXPECT_EQ(f.recorder->calls, std::vector<std::string>{"upload a.txt"});
  EXPECT_TRUE(f.kv(mo::sync::files_unavailable_key(f.link_id)));

  // A linked folder that is gone is not made again.
  f.h.clock->advance(mo::Millis(3'600'000));
  fs::remove_all(f.linked());
  auto gone = f.pass_recorded();
  ASSERT_FALSE(gone);
  EXPECT_FALSE(fs::exists(f.linked()));
}

}  // namespace
