#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>

#include "core/base/crypto.h"
#include "core/engine/files_transfer.h"
#include "core/store/kv.h"
#include "core/sync/files_records.h"
#include "engine/files_fixture.h"
#include "support/held_process.h"

namespace {

namespace fs = std::filesystem;
using mo::sync::FilesReport;
using mo::sync::FilesUnavailableReason;
using mo::sync::SkippedFile;
using mo::sync::SkipWhy;
using mo::testing::FilesHarness;
using mo::testing::FilesRoute;
using mo::testing::FilesService;
using mo::testing::HeldProcess;
using mo::testing::kFilesNow;
using mo::testing::Response;

std::vector<std::string> temp_files(const fs::path& root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.path().filename().string().starts_with(".mo-download-")) out.push_back(e.path().filename());
  return out;
}

// `rel` as the last exchange left it ("as last synced", its record listed
// with `listed`), then saved here as "mine" at `saved_at`: the local half of
// a conflict, the service's change set up by each test.
void changed_here(FilesHarness& f, const std::string& rel, int64_t saved_at = kFilesNow + 3600,
                  const std::optional<std::string>& listed = std::string(FilesService::kDefaultTime)) {
  f.write_local(rel, "as last synced", std::pair<int64_t, long>{kFilesNow - 7200, 0});
  f.synced_entry(rel, "as last synced", listed);
  f.write_local(rel, "mine", std::pair<int64_t, long>{saved_at, 0});
}

TEST(FilesFaults, ServerRefusingMidRun) {
  FilesHarness f;
  const std::string report_key = mo::sync::files_report_key(f.link_id);
  for (int i = 1; i <= 5; ++i) f.write_local("f" + std::to_string(i), "x");

  // Not in the plan from the third upload on: the pass stops there.
  f.service.refuse(FilesRoute::UploadUrl, 403, "upgrade", 1, 2);
  auto stopped = f.pass_real();
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_EQ(*stopped, FilesReport::unavailable(FilesUnavailableReason::NotInPlan));
  EXPECT_EQ(f.service.count(FilesRoute::UploadUrl), 3);
  EXPECT_EQ(f.kv(report_key), mo::sync::serialize_files_report(*stopped));
  auto record = mo::sync::load_files_unavailable(f.db(), mo::sync::files_unavailable_key(f.link_id));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->reason, FilesUnavailableReason::NotInPlan);
  EXPECT_EQ(record->recorded_at, f.h.clock->unix_now());
  ASSERT_TRUE(mo::store::kv_delete(f.db(), mo::sync::files_unavailable_key(f.link_id)));

  // Over a limit: that file is skipped with the detail and the rest go on;
  // the storage refusing a post is a skipped file too. f1 and f2 went up
  // before the stop, which left them without a version: they come back.
  f.service.refuse(FilesRoute::UploadUrl, 413, "too big for the project", 1, 3);
  f.service.refuse(FilesRoute::Storage, 403, std::nullopt, 1, f.service.count(FilesRoute::Storage));
  auto report = f.pass_real();
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->downloaded, (std::vector<std::string>{"f1", "f2"}));
  EXPECT_EQ(report->uploaded, std::vector<std::string>{"f5"});
  EXPECT_EQ(report->skipped,
            (std::vector<SkippedFile>{{"f3", SkipWhy::refused("too big for the project")},
                                      {"f4", SkipWhy::refused("the upload failed: HTTP 403")}}));
  // The presigned address is a credential: it is in no report.
  EXPECT_EQ(f.kv(report_key)->find(FilesService::kToken), std::string::npos);
  EXPECT_EQ(f.kv(report_key), mo::sync::serialize_files_report(*report));

  // Signed out: the pass ends and the last report stays.
  f.write_local("f6", "x");
  f.service.refuse(FilesRoute::UploadUrl, 401, std::nullopt, 0, f.service.count(FilesRoute::UploadUrl));
  auto signed_out = f.pass_real();
  ASSERT_FALSE(signed_out);
  EXPECT_TRUE(signed_out.error().is_signed_out());
  EXPECT_EQ(f.kv(report_key), mo::sync::serialize_files_report(*report));
}

TEST(FilesFaults, AnEditDuringTheDownloadSurvives) {
  FilesHarness f;
  f.write_local("a.txt", "old");
  f.synced_entry("a.txt", "old");
  f.service.put("a.txt", "remote edit", "2026-01-05T11:00:00Z");
  f.service.hook([&](FilesRoute route, const std::string&, Response&) {
    if (route == FilesRoute::Object) f.write_local("a.txt", "my edit meanwhile");
    return false;
  });
  auto report = f.pass_real();
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(f.read_local("a.txt"), "my edit meanwhile");
  EXPECT_EQ(report->skipped, (std::vector<SkippedFile>{
                                 {"a.txt", SkipWhy::refused("changed while syncing; tried again next time")}}));
  EXPECT_TRUE(report->downloaded.empty());
  EXPECT_TRUE(temp_files(f.files_dir()).empty());
}

TEST(FilesFaults, AFileAppearingWhereNoneWasExpectedIsKept) {
  FilesHarness f;
  f.service.put("new.txt", "remote");
  f.service.hook([&](FilesRoute route, const std::string&, Response&) {
    if (route == FilesRoute::Object) f.write_local("new.txt", "made meanwhile");
    return false;
  });
  auto report = f.pass_real();
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(f.read_local("new.txt"), "made meanwhile");
  EXPECT_EQ(report->skipped, (std::vector<SkippedFile>{
                                 {"new.txt", SkipWhy::refused("changed while syncing; tried again next time")}}));
  EXPECT_TRUE(temp_files(f.files_dir()).empty());
}

TEST(FilesFaults, AFailedFetchLeavesNothingBehind) {
  FilesHarness f;
  f.service.put("a.txt", "remote");
  f.service.refuse(FilesRoute::Object, 500);
  auto report = f.pass_real();
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->skipped,
            (std::vector<SkippedFile>{{"a.txt", SkipWhy::refused("the download failed: HTTP 500")}}));
  EXPECT_TRUE(temp_files(f.files_dir()).empty());
  EXPECT_FALSE(f.read_local("a.txt"));
}

// A body sent without its length ends where the connection closes, and so
// does a body cut short: a gateway that cuts it does so at the same byte
// every time. Such a body is never taken for the file, whatever the listing
// gives (a size, or none) and however often the same bytes come: nothing is
// placed or recorded, the file is skipped, and the pass that gets the body
// with its length takes it. In a conflict, the service's version is then
// kept whole, not as the cut half.
TEST(FilesFaults, ABodyWhoseEndIsNotMarkedIsNeverTaken) {
  struct Case {
    const char* name;
    bool size_listed;
    bool every_time;  // else only the first fetch is cut, the next ones come whole
    bool conflict;
  };
  const Case cases[] = {
      {"size listed, cut once", true, false, false},
      {"no size listed, cut once", false, false, false},
      {"no size listed, cut at the same byte every time", false, true, false},
      {"a conflict, no size listed, cut at the same byte every time", false, true, true},
  };
  std::string whole;
  for (int i = 0; whole.size() < 144'000; ++i) whole += fmt::format("line {:06}\n", i);
  const std::string cut = whole.substr(0, 65'536);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FilesHarness f;
    if (c.conflict) {
      changed_here(f, "data.csv");
    }
    f.service.put("data.csv", whole, "2026-01-05T09:30:00Z");
    f.service.hook([&](FilesRoute route, const std::string&, Response& res) {
      if (route == FilesRoute::List && !c.size_listed) {
        f.service.listing_without(res, true, false);
        return true;
      }
      if (route != FilesRoute::Object) return false;
      const bool cut_now = c.every_time || f.service.count(FilesRoute::Object) == 1;
      mo::testing::HttpFixture::without_length(res, cut_now ? cut : whole);
      return true;
    });
    const std::string copy = "data (conflict office 2026-01-05).csv";
    for (int i = 0; i < 2; ++i) {
      auto report = f.pass_real();
      ASSERT_TRUE(report) << report.error().message;
      EXPECT_TRUE(report->downloaded.empty());
      EXPECT_TRUE(report->conflicts.empty());
      ASSERT_EQ(report->skipped.size(), 1u);
      EXPECT_EQ(report->skipped[0].path, "data.csv");
      EXPECT_EQ(f.read_local("data.csv"), c.conflict ? std::optional<std::string>("mine") : std::nullopt);
      EXPECT_FALSE(f.read_local(copy));
      EXPECT_EQ(f.service.bytes("data.csv"), whole);
      if (!c.conflict) {
        EXPECT_FALSE(f.entry("data.csv"));
      }
      EXPECT_TRUE(temp_files(f.files_dir()).empty());
    }

    // The body comes with its length: taken whole.
    f.service.hook({});
    auto healed = f.pass_real();
    ASSERT_TRUE(healed) << healed.error().message;
    if (c.conflict) {
      EXPECT_EQ(healed->conflicts, (std::vector<mo::sync::Conflict>{{"data.csv", copy}}));
      EXPECT_EQ(f.read_local("data.csv"), "mine");
      EXPECT_EQ(f.read_local(copy), whole);
      EXPECT_EQ(f.service.bytes(copy), whole);
      EXPECT_EQ(f.service.bytes("data.csv"), "mine");
    } else {
      EXPECT_EQ(healed->downloaded, std::vector<std::string>{"data.csv"});
      EXPECT_EQ(f.read_local("data.csv"), whole);
      EXPECT_EQ(f.entry("data.csv")->sha256, mo::crypto::sha256_hex(whole));
      // The user's edit of the whole file goes up whole.
      const std::string edited = whole + "one more line\n";
      f.write_local("data.csv", edited, std::pair<int64_t, long>{kFilesNow + 3600, 0});
      auto upload = f.pass_real();
      ASSERT_TRUE(upload) << upload.error().message;
      EXPECT_EQ(upload->uploaded, std::vector<std::string>{"data.csv"});
      EXPECT_EQ(f.service.bytes("data.csv"), edited);
    }
  }
}

// The service's version of a conflict wins, and a conflict copy made by an
// earlier pass already holds the local bytes: the user saves the file while
// the service's version is fetched. The save is in no copy: it stays.
TEST(FilesFaults, ASaveDuringAConflictsDownloadStays) {
  FilesHarness f;
  changed_here(f, "notes.txt", kFilesNow - 3600);
  f.write_local("notes (conflict office 2026-01-04).txt", "mine");
  f.service.put("notes.txt", "theirs", "2026-01-05T09:30:00Z");
  f.service.hook([&](FilesRoute route, const std::string& path, Response&) {
    if (route == FilesRoute::Object && path == "notes.txt") f.write_local("notes.txt", "my save meanwhile");
    return false;
  });
  auto report = f.pass_real();
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(f.read_local("notes.txt"), "my save meanwhile");
  EXPECT_EQ(f.service.bytes("notes.txt"), "theirs");
  EXPECT_NE(std::find(report->skipped.begin(), report->skipped.end(),
                      SkippedFile{"notes.txt", SkipWhy::refused("changed while syncing; tried again next time")}),
            report->skipped.end());
  EXPECT_TRUE(temp_files(f.files_dir()).empty());
}

// A storage that takes the upload and loses its reply, and a listing that
// gives no times: both versions have one size, so the listing cannot tell
// them apart. The service's version is removed only when shown to be there
// still; it is not (the upload went in), so its copy stays on both sides.
TEST(FilesFaults, ALostUploadReplyWithoutTimesKeepsTheOtherVersion) {
  FilesHarness f;
  changed_here(f, "notes.txt", kFilesNow + 3600, std::nullopt);
  f.service.put("notes.txt", "them");  // the same size as "mine"
  f.service.hook([&](FilesRoute route, const std::string&, Response& res) {
    if (route != FilesRoute::List) return false;
    f.service.listing_without(res, false, true);
    return true;
  });
  f.service.fail_after_work(FilesRoute::Storage, 0, 1);
  auto report = f.pass_real();
  ASSERT_TRUE(report) << report.error().message;
  const std::string copy = "notes (conflict office 2026-01-05).txt";
  EXPECT_EQ(report->conflicts, (std::vector<mo::sync::Conflict>{{"notes.txt", copy}}));
  EXPECT_EQ(f.service.bytes("notes.txt"), "mine");
  EXPECT_EQ(f.read_local("notes.txt"), "mine");
  EXPECT_EQ(f.read_local(copy), "them");
  EXPECT_EQ(f.service.bytes(copy), "them");
}

// A listing without times gives every version of one size the same version
// text: the other member's change of the same size looks like no change.
// Found by the random sync test (seeds 4 and 2): the local edit went up
// over it, and the local deletion deleted it. The service's bytes are held
// against the last exchange first: both versions stay.
TEST(FilesFaults, AListingWithoutTimesDoesNotHideAChangeOfTheSameSize) {
  for (const bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "deleted here" : "edited here");
    FilesHarness f;
    f.write_local("notes.txt", "base", std::pair<int64_t, long>{kFilesNow - 7200, 0});
    f.synced_entry("notes.txt", "base", std::nullopt);
    f.service.put("notes.txt", "them", std::nullopt);  // the other member's, as long as "base"
    if (deleted)
      fs::remove(f.files_dir() / "notes.txt");
    else
      f.write_local("notes.txt", "mine", std::pair<int64_t, long>{kFilesNow + 3600, 0});
    f.service.hook([&](FilesRoute route, const std::string&, Response& res) {
      if (route != FilesRoute::List) return false;
      f.service.listing_without(res, false, true);
      return true;
    });
    auto report = f.pass_real();
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_TRUE(f.service.deletes().empty());
    std::set<std::string> everywhere;
    for (const auto& [p, file] : f.service.files()) everywhere.insert(file.bytes);
    for (const auto& e : fs::recursive_directory_iterator(f.files_dir()))
      if (e.is_regular_file()) everywhere.insert(mo::testing::read_file(e.path()));
    EXPECT_TRUE(everywhere.contains("them"));
    if (!deleted) {
      EXPECT_TRUE(everywhere.contains("mine"));
      EXPECT_EQ(f.read_local("notes.txt"), "mine");
    } else {
      EXPECT_EQ(f.read_local("notes.txt"), "them");
    }
  }
}

// The storage takes the local version of a conflict, then its record cannot
// be written (the database locked past its wait, a full disk): the conflict
// copy is the only copy of the service's old version, and stays.
TEST(FilesFaults, ARecordWriteFailingAfterTheUploadKeepsTheOtherVersion) {
  FilesHarness f;
  changed_here(f, "notes.txt");
  f.service.put("notes.txt", "theirs", "2026-01-05T09:30:00Z");
  const std::string when = fmt::format("NEW.rel_path = 'file:notes.txt' AND NEW.sha256 = '{}'",
                                       mo::crypto::sha256_hex("mine"));
  ASSERT_TRUE(f.db().with([&](mo::sql::Connection& c) {
    return c.exec(fmt::format(
        "CREATE TEMP TRIGGER full_insert BEFORE INSERT ON main.sync_entries WHEN {0} "
        "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"
        "CREATE TEMP TRIGGER full_update BEFORE UPDATE ON main.sync_entries WHEN {0} "
        "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;",
        when));
  }));
  auto report = f.pass_real();
  ASSERT_TRUE(report) << report.error().message;
  const std::string copy = "notes (conflict office 2026-01-05).txt";
  EXPECT_EQ(f.service.bytes("notes.txt"), "mine");
  EXPECT_EQ(f.read_local(copy), "theirs");
  ASSERT_EQ(report->skipped.size(), 1u);
  EXPECT_EQ(report->skipped[0].path, "notes.txt");

  // Once the records can be written again, the copy goes up as well.
  ASSERT_TRUE(f.db().with([](mo::sql::Connection& c) {
    return c.exec("DROP TRIGGER temp.full_insert; DROP TRIGGER temp.full_update;");
  }));
  auto healed = f.pass_real();
  ASSERT_TRUE(healed) << healed.error().message;
  EXPECT_EQ(f.service.bytes(copy), "theirs");
  EXPECT_EQ(f.service.bytes("notes.txt"), "mine");
  EXPECT_EQ(f.entry("notes.txt")->sha256, mo::crypto::sha256_hex("mine"));
}

// The local version of a conflict wins and its upload gets no reply: the
// storage took it and the connection dropped, or a gateway answered 504;
// or the storage did not take it, but the service cannot be asked after.
// The service's version may be gone from the service, so its copy stays,
// on both sides, and the conflict is kept; no later pass makes a second
// copy of it.
TEST(FilesFaults, AnUploadWhoseReplyIsLostKeepsBothVersions) {
  struct Case {
    const char* name;
    int lost;     // after storing: 0 drops the connection, else this status
    bool stored;  // else refused with 504 and the listing down for the pass
  };
  for (const Case& c : {Case{"stored, connection dropped", 0, true}, Case{"stored, gateway time-out", 504, true},
                        Case{"not stored, listing down", 504, false}}) {
    SCOPED_TRACE(c.name);
    FilesHarness f;
    changed_here(f, "notes.txt");
    f.service.put("notes.txt", "theirs", "2026-01-05T09:30:00Z");
    std::atomic<bool> listing_down = false;
    if (c.stored) {
      f.service.fail_after_work(FilesRoute::Storage, c.lost, 1);
    } else {
      f.service.refuse(FilesRoute::Storage, c.lost, std::nullopt, 1);
      f.service.hook([&](FilesRoute route, const std::string&, Response& res) {
        if (route == FilesRoute::UploadUrl && f.service.count(FilesRoute::UploadUrl) == 1) listing_down = true;
        if (route != FilesRoute::List || !listing_down) return false;
        res.status = 500;
        return true;
      });
    }
    const std::string copy = "notes (conflict office 2026-01-05).txt";

    auto report = f.pass_real();
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->conflicts, (std::vector<mo::sync::Conflict>{{"notes.txt", copy}}));
    EXPECT_EQ(f.service.bytes("notes.txt"), c.stored ? "mine" : "theirs");
    EXPECT_EQ(f.read_local("notes.txt"), "mine");
    EXPECT_EQ(f.read_local(copy), "theirs");
    EXPECT_EQ(f.service.bytes(copy), "theirs");

    listing_down = false;
    for (int i = 0; i < 2; ++i) {
      auto again = f.pass_real();
      ASSERT_TRUE(again) << again.error().message;
      EXPECT_TRUE(again->conflicts.empty());
    }
    std::vector<std::string> local_names;
    for (const auto& e : fs::directory_iterator(f.files_dir())) local_names.push_back(e.path().filename());
    std::sort(local_names.begin(), local_names.end());
    EXPECT_EQ(local_names, (std::vector<std::string>{copy, "notes.txt"}));
    EXPECT_EQ(f.service.files().size(), 2u);
    EXPECT_EQ(f.service.bytes("notes.txt"), "mine");
    EXPECT_EQ(f.entry("notes.txt")->sha256, mo::crypto::sha256_hex("mine"));
  }
}

// The local version of a conflict wins, and its upload fails: the service's
// version must not be saved as one more copy at every pass.
TEST(FilesFaults, AFailingUploadOfTheWinnerLeavesNoPileOfConflictCopies) {
  const std::vector<std::string> faults = {"outage", "dropped connection"};
  for (const std::string& fault : faults) {
    SCOPED_TRACE(fault);
    FilesHarness f;
    changed_here(f, "notes.txt");
    f.service.put("notes.txt", "theirs", "2026-01-05T09:30:00Z");
    if (fault == "outage") {
      f.service.refuse(FilesRoute::UploadUrl, 503, "the service is down for maintenance");
    } else {
      f.service.hook([](FilesRoute route, const std::string&, Response& res) {
        if (route != FilesRoute::UploadUrl) return false;
        mo::testing::HttpFixture::lie_about_length(res, 200, "{\"url\":", "application/json");
        return true;
      });
    }
    for (int i = 0; i < 3; ++i) {
      auto report = f.pass_real();
      ASSERT_TRUE(report) << report.error().message;
      EXPECT_TRUE(report->conflicts.empty());
    }
    std::vector<std::string> copies;
    for (const auto& e : fs::recursive_directory_iterator(f.files_dir()))
      if (e.path().filename().string().find("(conflict") != std::string::npos)
        copies.push_back(e.path().filename());
    EXPECT_LE(copies.size(), 1u) << ::testing::PrintToString(copies);
    EXPECT_EQ(f.read_local("notes.txt"), "mine");
    EXPECT_EQ(f.service.bytes("notes.txt"), "theirs");
    EXPECT_TRUE(temp_files(f.files_dir()).empty());
  }
}

// Two runs of the helper program on one data folder: the first is killed,
// the second (or the test's own core) has to heal.
class FilesFaultsKilledMidDownload : public ::testing::Test {
 protected:
  std::unique_ptr<HeldProcess> run(std::vector<std::string> hold) {
    std::vector<std::string> args = {"--data", (dir / "data").string(), "--site", http.base_url()};
    args.insert(args.end(), hold.begin(), hold.end());
    args.insert(args.end(), {"files-pass", (dir / "linked").string(), "7"});
    return std::make_unique<HeldProcess>(mo::testing::core_hold_program(), args);
  }
  std::optional<std::string> local(const std::string& rel) {
    fs::path p = dir / "linked/Files" / rel;
    if (!fs::is_regular_file(p)) return std::nullopt;
    return mo::testing::read_file(p);
  }
  void SetUp() override { fs::create_directories(dir / "linked"); }

  mo::testing::HttpFixture http;
  FilesService service{http, 7};
  mo::testing::TempDir dir;
};

TEST_F(FilesFaultsKilledMidDownload, TheNextPassFetchesTheWholeFile) {
  // In step first.
  service.put("a.bin", std::string(4000, 'a'));
  auto first = run({});
  ASSERT_TRUE(first->wait_for_line("finished")) << first->output();
  ASSERT_EQ(local("a.bin"), std::string(4000, 'a'));

  // The service's copy changes; its body stalls halfway and the pass is killed.
  const std::string fresh(4000, 'b');
  service.put("a.bin", fresh, "2026-01-05T11:00:00Z");
  service.hook([&](FilesRoute route, const std::string&, Response& res) {
    if (route != FilesRoute::Object || service.count(FilesRoute::Object) != 2) return false;
    http.stall_mid_body(res, fresh.size(), fresh.substr(0, 1000));
    return true;
  });
  auto killed = run({});
  ASSERT_TRUE(killed->started());
  bool part_written = mo::testing::eventually([&] {
    for (const auto& e : fs::directory_iterator(dir / "linked/Files"))
      if (e.path().filename().string().ends_with(".part") && fs::file_size(e.path()) > 0) return true;
    return false;
  });
  ASSERT_TRUE(part_written) << killed->output();
  killed->kill();
  http.release_stalls();
  // The old version stayed whole until the rename that never came.
  EXPECT_EQ(local("a.bin"), std::string(4000, 'a'));

  auto healed = run({});
  ASSERT_TRUE(healed->wait_for_line("finished")) << healed->output();
  EXPECT_EQ(healed->wait(), 0) << healed->output();
  EXPECT_EQ(local("a.bin"), fresh);
  EXPECT_NE(healed->output().find(R"("downloaded":["a.bin"])"), std::string::npos) << healed->output();
  EXPECT_TRUE(temp_files(dir / "linked/Files").empty());
  // No address (nor its token) was written anywhere the user can see.
  for (const auto* p : {&killed, &healed}) EXPECT_EQ((*p)->output().find(FilesService::kToken), std::string::npos);
}

TEST_F(FilesFaultsKilledMidDownload, AKillAfterTheRenameHealsWithOneFetch) {
  service.put("a.txt", "remote");
  auto killed = run({"--hold-at", std::string(mo::engine::kHookFileDownloadPlaced)});
  ASSERT_TRUE(killed->wait_for_line("held at " + std::string(mo::engine::kHookFileDownloadPlaced)))
      << killed->output();
  killed->kill();
  ASSERT_EQ(local("a.txt"), "remote");

  auto healed = run({});
  ASSERT_TRUE(healed->wait_for_line("finished")) << healed->output();
  EXPECT_EQ(healed->wait(), 0) << healed->output();
  const std::string& out = healed->output();
  EXPECT_NE(out.find(R"("conflicts":[],"skipped":[],"unchanged":1})"), std::string::npos) << out;
  EXPECT_EQ(service.count(FilesRoute::Object), 2);
  EXPECT_EQ(local("a.txt"), "remote");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "linked/Files")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"a.txt"});
}

}  // namespace
