#include <gtest/gtest.h>

#include <filesystem>

#include "core/engine/files_transfer.h"
#include "core/store/kv.h"
#include "core/sync/files_records.h"
#include "engine/files_fixture.h"

namespace {

namespace fs = std::filesystem;
using mo::engine::FilesPassContext;
using mo::sync::Conflict;
using mo::sync::FilesReport;
using mo::sync::LocalFile;
using mo::sync::SkippedFile;
using mo::sync::SkipWhy;
using mo::testing::FilesHarness;
using mo::testing::FilesRoute;
using mo::testing::kFilesDay;
using mo::testing::Response;

// Local mtime at 10:00:00.9 on the test day.
constexpr std::pair<int64_t, long> kTenPointNine{kFilesDay + 36'000, 900'000'000};

std::vector<std::string> local_files(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FilesTransfer, NewFilesGoBothWays) {
  FilesHarness f;
  f.write_local("report.pdf", "local bytes");
  f.service.put("deep/new/x.txt", "remote bytes");

  auto report = f.pass_real();
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->uploaded, std::vector<std::string>{"report.pdf"});
  EXPECT_EQ(report->downloaded, std::vector<std::string>{"deep/new/x.txt"});
  EXPECT_EQ(f.service.bytes("report.pdf"), "local bytes");
  EXPECT_EQ(f.service.upload_forms(), (std::vector<std::vector<std::string>>{{"acl", "key", "file"}}));
  EXPECT_EQ(f.service.upload_file_names(), std::vector<std::string>{"report.pdf"});
  // The storage gets the form alone: the sign-in stays with the service.
  auto posts = f.http.requests("/storage/upload");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_FALSE(posts[0].has_header("Authorization"));
  EXPECT_TRUE(posts[0].header("Content-Type").starts_with("multipart/form-data; boundary=moboundary"));
  EXPECT_TRUE(f.http.requests("/api/projects/7/files/upload-url").at(0).has_header("Authorization"));
  EXPECT_EQ(f.read_local("deep/new/x.txt"), "remote bytes");
  // The second listing gave the upload its version.
  auto served = f.service.files().at("report.pdf");
  EXPECT_EQ(f.entry("report.pdf")->remote_etag, "11|" + *served.last_modified);
  EXPECT_EQ(f.entry("deep/new/x.txt")->remote_etag, "12|2026-01-05T09:00:00Z");
  EXPECT_EQ(f.service.count(FilesRoute::List), 2);

  // In step now: the next pass moves nothing and leaves no temporary file.
  auto again = f.pass_real();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->unchanged, 2u);
  EXPECT_TRUE(again->uploaded.empty() && again->downloaded.empty());
  EXPECT_EQ(local_files(f.files_dir()), (std::vector<std::string>{"deep/new/x.txt", "report.pdf"}));
}

// The upload step alone, on a context with the given limits.
TEST(FilesTransfer, LimitsAreTestedBeforeAnyTraffic) {
  struct Case {
    const char* name;
    int64_t max_file_bytes, max_bytes, max_files, used_bytes, file_count;
    std::optional<int64_t> remote_size;  // the service's copy, if any
    uint64_t scanned_size;               // what the walk saw
    std::string bytes;                   // what the file holds when read
    std::optional<SkipWhy> skipped;      // none: uploaded
  };
  const std::string twelve(12, 'x');
  const Case cases[] = {
      {"equal to the file limit", 12, 0, 0, 0, 0, std::nullopt, 12, twelve, std::nullopt},
      {"over the file limit", 11, 0, 0, 0, 0, std::nullopt, 12, twelve, SkipWhy::too_large(12, 11)},
      {"100-10+12 within 102", 0, 102, 0, 100, 5, 10, 12, twelve, std::nullopt},
      {"100-10+12 over 101", 0, 101, 0, 100, 5, 10, 12, twelve, SkipWhy::project_full()},
      {"a new file at the count limit", 0, 0, 5, 0, 5, std::nullopt, 12, twelve, SkipWhy::project_full()},
      {"a changed file at the count limit", 0, 0, 5, 0, 5, 3, 12, twelve, std::nullopt},
      {"grown after the scan", 10, 0, 0, 0, 0, std::nullopt, 5, std::string(20, 'y'),
       SkipWhy::too_large(20, 10)},
  };
  FilesHarness f;
  fs::create_directories(f.files_dir());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.write_local("f.bin", c.bytes);
    FilesPassContext ctx;
    ctx.root = fs::canonical(f.files_dir());
    ctx.max_file_bytes = c.max_file_bytes;
    ctx.max_bytes = c.max_bytes;
    ctx.max_files = c.max_files;
    ctx.used_bytes = c.used_bytes;
    ctx.file_count = c.file_count;
    std::optional<mo::api::RemoteFile> remote;
    if (c.remote_size) remote = mo::api::RemoteFile{"f.bin", *c.remote_size, std::nullopt};
    const int calls_before = f.service.count(FilesRoute::UploadUrl);
    auto stop = mo::engine::upload_project_file(f.core(), ctx, f.link, "f.bin",
                                                LocalFile{c.scanned_size, 1}, remote);
    ASSERT_TRUE(stop) << stop.error().text;
    EXPECT_FALSE(*stop);
    if (c.skipped) {
      EXPECT_EQ(ctx.report.skipped, (std::vector<SkippedFile>{{"f.bin", *c.skipped}}));
      EXPECT_EQ(f.service.count(FilesRoute::UploadUrl), calls_before);
      EXPECT_TRUE(ctx.report.uploaded.empty());
    } else {
      EXPECT_TRUE(ctx.report.skipped.empty());
      EXPECT_EQ(ctx.report.uploaded, std::vector<std::string>{"f.bin"});
      EXPECT_EQ(ctx.used_bytes, std::max<int64_t>(c.used_bytes - c.remote_size.value_or(0), 0) + 12);
      EXPECT_EQ(ctx.file_count, c.file_count + (c.remote_size ? 0 : 1));
      // Written with no remote version until the pass reads it back.
      EXPECT_EQ(f.entry("f.bin")->remote_etag, std::nullopt);
    }
  }
}

TEST(FilesTransfer, BothSidesChangedKeepsBothVersionsOnBothSides) {
  FilesHarness f;
  // Remote 10:00:00 against local 10:00:00.9: the same second, the service's wins.
  f.write_local("report.pdf", "mine", kTenPointNine);
  f.service.put("report.pdf", "theirs", "2026-01-05T10:00:00Z");
  // No time on the service: the local one keeps the path.
  f.write_local("Makefile", "mine", kTenPointNine);
  f.service.put("Makefile", "theirs", std::nullopt);
  f.write_local("notes/a.txt", "mine", kTenPointNine);
  f.service.put("notes/a.txt", "theirs", "2026-01-05T11:00:00+01:00");  // 10:00 UTC
  // Equal bytes: nothing to settle.
  f.write_local("same.txt", "same");
  f.service.put("same.txt", "same");

  auto report = f.pass_real();
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->conflicts,
            (std::vector<Conflict>{{"Makefile", "Makefile (conflict office 2026-01-05)"},
                                   {"notes/a.txt", "notes/a (conflict office 2026-01-05).txt"},
                                   {"report.pdf", "report (conflict office 2026-01-05).pdf"}}));
  EXPECT_EQ(report->unchanged, 1u);
  EXPECT_TRUE(report->skipped.empty());

  EXPECT_EQ(f.read_local("report.pdf"), "theirs");
  EXPECT_EQ(f.read_local("report (conflict office 2026-01-05).pdf"), "mine");
  EXPECT_EQ(f.service.bytes("report (conflict office 2026-01-05).pdf"), "mine");
  EXPECT_EQ(f.service.bytes("report.pdf"), "theirs");

  EXPECT_EQ(f.read_local("Makefile"), "mine");
  EXPECT_EQ(f.service.bytes("Makefile"), "mine");
  EXPECT_EQ(f.read_local("Makefile (conflict office 2026-01-05)"), "theirs");
  EXPECT_EQ(f.service.bytes("Makefile (conflict office 2026-01-05)"), "theirs");

  EXPECT_EQ(f.read_local("notes/a.txt"), "theirs");
  EXPECT_EQ(f.service.bytes("notes/a (conflict office 2026-01-05).txt"), "mine");
  EXPECT_FALSE(f.read_local("same (conflict office 2026-01-05).txt"));

  // The next pass finds everything in step.
  auto again = f.pass_real();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(again->conflicts.empty() && again->uploaded.empty() && again->downloaded.empty());

  // A second conflict the same day takes the next number.
  f.write_local("report.pdf", "mine again", kTenPointNine);
  f.service.put("report.pdf", "theirs again", "2026-01-05T10:30:00Z");
  auto second = f.pass_real();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->conflicts,
            (std::vector<Conflict>{{"report.pdf", "report (conflict office 2026-01-05) (2).pdf"}}));
  EXPECT_EQ(f.read_local("report (conflict office 2026-01-05) (2).pdf"), "mine again");
}

// A conflict copy is uploaded under a name no file of the service holds,
// also when nothing is here under that name: a file the service lists that
// failed to come down this pass, or one whose file here was moved where the
// walk does not sync (its deletion held back). Under that name the copy
// would replace the service's only version of it.
TEST(FilesTransfer, AConflictCopyNeverTakesTheNameOfAServiceFile) {
  const std::string taken = "report (conflict office 2026-01-05).pdf";
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "its file here held in a Latin-1 folder" : "its download refused this pass");
    FilesHarness f;
    f.service.put(taken, "the only copy of an earlier version");
    if (held) {
      f.write_local(taken, "the only copy of an earlier version");
      f.synced_entry(taken, "the only copy of an earlier version");
      fs::create_directories(f.files_dir() / "caf\xe9");
      fs::rename(f.files_dir() / taken, f.files_dir() / "caf\xe9" / taken);
    } else {
      f.service.refuse(FilesRoute::DownloadUrl, 500, std::nullopt, 1, 0);  // the first one, this file's
    }
    f.write_local("report.pdf", "mine", kTenPointNine);
    f.service.put("report.pdf", "theirs", "2026-01-05T10:00:00Z");

    auto report = f.pass_real();
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->conflicts,
              (std::vector<Conflict>{{"report.pdf", "report (conflict office 2026-01-05) (2).pdf"}}));
    EXPECT_EQ(f.service.bytes(taken), "the only copy of an earlier version");
    EXPECT_EQ(f.service.bytes("report (conflict office 2026-01-05) (2).pdf"), "mine");
    EXPECT_EQ(f.service.bytes("report.pdf"), "theirs");
  }
}

TEST(FilesTransfer, AFileRewrittenDuringItsUploadGoesUpAgain) {
  FilesHarness f;
  f.write_local("draft.txt", "first");
  f.service.hook([&](FilesRoute route, const std::string&, Response&) {
    if (route == FilesRoute::Storage && f.service.count(FilesRoute::Storage) == 1)
      f.write_local("draft.txt", "the final text", std::pair{kFilesDay + 40'000, 0});
    return false;
  });
  ASSERT_TRUE(f.pass_real());
  EXPECT_EQ(f.service.bytes("draft.txt"), "first");
  auto again = f.pass_real();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->uploaded, std::vector<std::string>{"draft.txt"});
  EXPECT_EQ(f.service.bytes("draft.txt"), "the final text");
}

TEST(FilesTransfer, RemoteTimes) {
  using mo::engine::parse_rfc3339_secs;
  EXPECT_EQ(parse_rfc3339_secs("2026-01-05T10:00:00Z"), kFilesDay + 36'000);
  EXPECT_EQ(parse_rfc3339_secs("2026-01-05t10:00:00.999z"), kFilesDay + 36'000);
  EXPECT_EQ(parse_rfc3339_secs("2026-01-05T11:30:00+01:30"), kFilesDay + 36'000);
  EXPECT_EQ(parse_rfc3339_secs("2026-01-05T08:00:00-02:00"), kFilesDay + 36'000);
  EXPECT_EQ(parse_rfc3339_secs("1969-12-31T23:59:59Z"), -1);
  EXPECT_EQ(parse_rfc3339_secs("2024-02-29T00:00:00Z"), 1'709'164'800);
  for (const char* bad : {"", "2026-01-05", "2026-01-05T10:00:00", "2026-13-05T10:00:00Z",
                          "2025-02-29T00:00:00Z", "2026-01-05T24:00:00Z", "2026-01-05T10:00:00.Z",
                          "2026-01-05T10:00:00+0100", "2026-01-05T10:00:00Zjunk", "Mon, 05 Jan 2026"})
    EXPECT_EQ(parse_rfc3339_secs(bad), std::nullopt) << bad;
}

}  // namespace

// A file whose name is near the file system's limit of 255 bytes still
// gets its conflict copy, and its place in the trash when that name is
// taken there: the stem is cut so the whole name (tag and number whole)
// stays within 200 bytes, and the next pass finds everything in step.
TEST(FilesTransfer, ALongNameGetsCopiesWhoseNamesFit) {
  const std::string stem(246, 'n');
  const std::string name = stem + ".txt";  // 250 bytes
  const std::string cut = stem.substr(0, 200 - std::string(" (conflict office 2026-01-05).txt").size());
  FilesHarness f;
  f.write_local(name, "mine", kTenPointNine);
  f.service.put(name, "theirs", "2026-01-05T10:00:00Z");
  auto report = f.pass_real();
  ASSERT_TRUE(report) << report.error().message;
  const std::string copy = cut + " (conflict office 2026-01-05).txt";
  EXPECT_EQ(report->conflicts, (std::vector<Conflict>{{name, copy}}));
  EXPECT_TRUE(report->skipped.empty()) << ::testing::PrintToString(report->skipped);
  EXPECT_EQ(f.read_local(copy), "mine");
  EXPECT_EQ(f.service.bytes(copy), "mine");
  EXPECT_EQ(f.read_local(name), "theirs");

  // Again the same day: numbered, the number whole.
  f.write_local(name, "mine again", kTenPointNine);
  f.service.put(name, "theirs again", "2026-01-05T10:30:00Z");
  auto second = f.pass_real();
  ASSERT_TRUE(second) << second.error().message;
  const std::string copy2 = cut.substr(0, cut.size() - 4) + " (conflict office 2026-01-05) (2).txt";
  EXPECT_EQ(second->conflicts, (std::vector<Conflict>{{name, copy2}}));
  EXPECT_EQ(f.service.bytes(copy2), "mine again");
  auto settled = f.pass_real();
  ASSERT_TRUE(settled) << settled.error().message;
  EXPECT_TRUE(settled->conflicts.empty() && settled->uploaded.empty() && settled->downloaded.empty() &&
              settled->skipped.empty());

  // Deleted on the service while the trash holds its name already.
  f.write_local(".trash/" + name, "deleted before");
  f.service.remove(name);
  auto trashed = f.pass_real();
  ASSERT_TRUE(trashed) << trashed.error().message;
  EXPECT_EQ(trashed->trashed, std::vector<std::string>{name});
  EXPECT_TRUE(trashed->skipped.empty()) << ::testing::PrintToString(trashed->skipped);
  const std::string dated = stem.substr(0, 200 - std::string(" (deleted 2026-01-05).txt").size()) +
                            " (deleted 2026-01-05).txt";
  EXPECT_EQ(f.read_local(".trash/" + dated), "theirs again");
}
