/*
 * Lists a project's files over a scripted transport, and checks how refusals and JSON replies are
 * turned into errors and records. A listing follows cursors to the end and then compares the
 * number of files with the stated total; on a mismatch it starts again, up to three listings in
 * all. Replies are queued in the order the client will ask for them, and the count of calls shows
 * whether anything was retried or read again. The remaining tests call the mapping and reading
 * functions directly, with no transport involved.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/api/files.h"
#include "support/api_fixture.h"

using namespace mo;
using namespace mo::api;
using mo::testing::FakeCredentials;
using mo::testing::FakeReply;
using mo::testing::FakeTransport;

namespace {

// Builds the replies of a listing. The client and the scripted transport, fake, come from the base
// class, and fake counts its calls over the whole test, so later counts include earlier ones.
class ProjectFilesTest : public mo::testing::ScriptedApiTest {
 protected:
  // A page of files named f{first}..f{first+count-1}.
  static std::string page(int first, int count, std::optional<int> total,
                          std::optional<std::string> next, int used_bytes = 0) {
    std::string files;
    for (int i = first; i < first + count; ++i) {
      if (!files.empty()) files += ",";
      // A file's size equals its number, so a record that was mixed up or misplaced shows in the
      // comparison: file 0 has size 0.
      files += fmt::format(R"({{"path":"docs/f{}.txt","size":{},"last_modified":null}})", i, i);
    }
    // The object is left open here so that total and next_cursor can be added; the last line of
    // the function closes it.
    std::string body = fmt::format(R"({{"files":[{}],"is_member":true,"enabled":true,)"
                                   R"("max_bytes":1000,"max_files":300,"max_file_bytes":10,)"
                                   R"("used_bytes":{})",
                                   files, used_bytes);
    // A missing total is left out of the JSON, not written as null, so the tests cover a reply
    // that does not have the key.
    if (total) body += fmt::format(R"(,"total":{})", *total);
    if (next) body += fmt::format(R"(,"next_cursor":"{}")", *next);
    return body + "}";
  }

  // Three pages of 100, 100 and 50 files stating `total`.
  void serve_250(std::optional<int> total) {
    // The first two pages report 0 used bytes and the last one 77, which shows whose values end up
    // in the result.
    fake->push(FakeReply::json(200, page(0, 100, total, "c1")));
    fake->push(FakeReply::json(200, page(100, 100, total, "c2")));
    fake->push(FakeReply::json(200, page(200, 50, total, std::nullopt, 77)));
  }
};

TEST_F(ProjectFilesTest, ListingFollowsCursorsAndChecksTheTotal) {
  serve_250(250);
  auto list = list_project_files(*client, 12);
  ASSERT_TRUE(list) << list.error().display();
  ASSERT_EQ(list->files.size(), 250u);
  // An exact comparison of the whole record: the null last_modified has to read as no value.
  EXPECT_EQ(list->files[0], (RemoteFile{"docs/f0.txt", 0, std::nullopt}));
  EXPECT_EQ(list->files[249].path, "docs/f249.txt");
  EXPECT_EQ(list->total, 250);
  EXPECT_TRUE(list->is_member);
  EXPECT_TRUE(list->enabled);
  EXPECT_EQ(list->max_files, 300);
  EXPECT_EQ(list->used_bytes, 77);  // the last page's values are kept
  EXPECT_EQ(list->next_cursor, std::nullopt);

  auto sent = fake->sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].request.url, "https://api.test/projects/12/files?limit=100");
  EXPECT_EQ(sent[1].request.url, "https://api.test/projects/12/files?limit=100&cursor=c1");
  EXPECT_EQ(sent[2].request.url, "https://api.test/projects/12/files?limit=100&cursor=c2");
  // The limit goes out with each page, and the first request has no cursor parameter at all.
  EXPECT_EQ(sent[0].request.method, "GET");
}

TEST_F(ProjectFilesTest, ATotalThatNeverMatchesGivesListChangedAfterThreeListings) {
  // Each listing finds 250 files where 251 are stated. Three listings of three pages make the 9
  // calls checked below; a tenth would mean that a fourth listing was begun.
  for (int i = 0; i < 3; ++i) serve_250(251);
  auto list = list_project_files(*client, 12);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), FilesError::list_changed());
  EXPECT_EQ(list.error().display(), "the project's file list changed while it was being read");
  EXPECT_EQ(fake->calls(), 9u);
}

TEST_F(ProjectFilesTest, AListThatSettlesIsReadAgainFromTheStart) {
  // 250 files against a stated 260 make the first listing fail its check. The second finds 100 + 1
  // files and a total of 101, so it is accepted. Nothing of the first may remain, or there would
  // be more than 101 files.
  serve_250(260);  // a file was added while the first listing ran
  fake->push(FakeReply::json(200, page(0, 100, 101, "c1")));
  fake->push(FakeReply::json(200, page(100, 1, 101, std::nullopt)));
  auto list = list_project_files(*client, 12);
  ASSERT_TRUE(list) << list.error().display();
  EXPECT_EQ(list->files.size(), 101u);
  // Three pages of the first listing and two of the second; index 3 below is therefore the first
  // request of the second listing.
  EXPECT_EQ(fake->calls(), 5u);
  // The second listing starts without a cursor.
  EXPECT_EQ(fake->sent()[3].request.url, "https://api.test/projects/12/files?limit=100");
}

TEST_F(ProjectFilesTest, RepeatedCursorIsAnIncompleteListAndMissingTotalSkipsTheCheck) {
  // Both pages name c1 as the next cursor. Following it again would loop, and returning the four
  // files would pass off a broken listing as complete, so this is an error. The evidence and
  // project calls differ: there a repeated cursor simply ends the list.
  fake->push(FakeReply::json(200, page(0, 2, std::nullopt, "c1")));
  fake->push(FakeReply::json(200, page(2, 2, std::nullopt, "c1")));
  auto list = list_project_files(*client, 5);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().kind, FilesError::Kind::ListIncomplete);
  EXPECT_EQ(fake->calls(), 2u);

  // With no total there is nothing to compare, so the two files are accepted after a single
  // listing.
  fake->push(FakeReply::json(200, page(0, 2, std::nullopt, std::nullopt)));
  auto whole = list_project_files(*client, 5);
  ASSERT_TRUE(whole) << whole.error().display();
  EXPECT_EQ(whole->files.size(), 2u);
  EXPECT_EQ(whole->total, std::nullopt);

  // An empty page with nothing in it is an empty, switched-off Files area.
  fake->push(FakeReply::json(200, "{}"));
  auto empty = list_project_files(*client, 5);
  ASSERT_TRUE(empty);
  // With no keys in the reply, the fields keep their defaults, so the result equals a default
  // FilesPage.
  EXPECT_EQ(*empty, FilesPage{});
}

TEST_F(ProjectFilesTest, AFailingPageEndsTheListing) {
  // A refusal on the second page: no partial list, no further pages.
  fake->push(FakeReply::json(200, page(0, 100, 150, "c1")));
  fake->push(FakeReply::json(403, R"({"detail":"upgrade"})"));
  auto refused = list_project_files(*client, 12);
  ASSERT_FALSE(refused);
  // A 403 means that the plan lacks Files, whatever the detail says; "upgrade" does not appear in
  // the error.
  EXPECT_EQ(refused.error(), FilesError::not_in_plan());
  EXPECT_EQ(fake->calls(), 2u);

  // 503 is not retried here: it usually says Files is switched off.
  fake->push(FakeReply::status(503));
  auto off = list_project_files(*client, 12);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), FilesError::not_in_this_environment());
  // Two calls came before, so a third and no more proves that the 503 was not tried again.
  EXPECT_EQ(fake->calls(), 3u);

  // 429 is retried by the client.
  fake->push(FakeReply::status(429).header("Retry-After", "1"));
  fake->push(FakeReply::json(200, page(0, 1, 1, std::nullopt)));
  auto busy = list_project_files(*client, 12);
  ASSERT_TRUE(busy) << busy.error().display();
  // The 429 and the 200 that followed it are two calls, which takes the count from 3 to 5.
  EXPECT_EQ(fake->calls(), 5u);

  fake->push(FakeReply::json(200, R"({"files": [{"size": -1.5}]})"));
  auto odd = list_project_files(*client, 12);
  ASSERT_FALSE(odd);
  // Column 24 is the last character of -1.5: a wrong number is reported where it ends. The
  // reader's error arrives wrapped as an Api error under the request's path.
  EXPECT_EQ(odd.error(),
            FilesError(ApiError::unexpected(
                "/projects/12/files",
                "invalid type: floating point `-1.5`, expected i64 at line 1 column 24")));

  fake->push(FakeReply::error(TransportError::Kind::Connect, "could not connect"), 5);
  auto down = list_project_files(*client, 12);
  ASSERT_FALSE(down);
  // A transport failure is not a refusal by the server, so it stays an ApiError inside the
  // FilesError, where callers can still see that it was the network.
  EXPECT_EQ(down.error().kind, FilesError::Kind::Api);
  EXPECT_EQ(down.error().api.kind, ApiError::Kind::Network);
}

TEST(FilesError, RefusalsMapToTheirTexts) {
  struct Case {
    uint16_t status;
    const char* body;
    FilesError::Kind kind;
    const char* text;
  };
  using K = FilesError::Kind;
  // The status decides first, the detail second. For 403 and 404 the detail is ignored; for 413
  // and the unlisted codes it is appended, and the text simply ends after the colon when there is
  // none. Only 503 changes its kind with the detail: no detail, or one saying that files are not
  // available, means switched off, while any other stays an HTTP error.
  const Case cases[] = {
      {403, "", K::NotInPlan, "project files are not included in this plan"},
      {403, R"({"detail":"anything"})", K::NotInPlan, "project files are not included in this plan"},
      {404, R"({"detail":"gone"})", K::FileNotFound, "file not found"},
      {413, R"({"detail":"too many files"})", K::OverLimit, "over a limit: too many files"},
      {413, "", K::OverLimit, "over a limit: "},
      {503, "", K::NotInThisEnvironment, "project files are not available in this environment"},
      {503, R"({"detail":"Project files are not available here"})", K::NotInThisEnvironment,
       "project files are not available in this environment"},
      {503, R"({"detail":"maintenance"})", K::Api, "HTTP 503 from /files"},
      {503, R"({"detail":"Available soon"})", K::Api, "HTTP 503 from /files"},  // case matters
      {409, R"({"detail":"conflict"})", K::Refused, "refused (HTTP 409): conflict"},
      {400, R"({"detail":[{"msg":"bad path"},{"msg":"too long"}]})", K::Refused,
       "refused (HTTP 400): bad path; too long"},
      {500, "<html>", K::Refused, "refused (HTTP 500): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    FilesError e = files_error_from_status(c.status, c.body);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(display_files_error(e), c.text);
  }
  // The function is given no path, so the error carries the fixed "/files". The whole error is
  // compared here, not just its kind and text.
  EXPECT_EQ(files_error_from_status(503, "{\"detail\":\"maintenance\"}"),
            FilesError(ApiError::http(503, "/files")));
}

TEST(FilesRecords, ReadsUploadAndDownloadReplies) {
  // "b" appears twice in fields, so three entries make a map of two. The unknown key "other" is
  // skipped together with its nested value.
  auto up = deserialize_file_upload(
      R"({"url": "https://store.test/up", "fields": {"b": "2", "a": "1", "b": "3"},
          "path": "docs/x.txt", "expires_in": 900, "other": {"x": [1]}})");
  ASSERT_TRUE(up) << up.error().display();
  EXPECT_EQ(up->url, "https://store.test/up");
  ASSERT_EQ(up->fields.size(), 2u);
  EXPECT_EQ(up->fields.begin()->first, "a");  // held in key order; the last "b" wins
  EXPECT_EQ(up->fields.at("b"), "3");
  EXPECT_EQ(up->path, "docs/x.txt");
  EXPECT_EQ(up->expires_in, 900);

  auto url = deserialize_url(R"({"url": "https://store.test/get?sig=1", "expires_in": 60})");
  ASSERT_TRUE(url) << url.error().display();
  EXPECT_EQ(url->url, "https://store.test/get?sig=1");
  // A record may also arrive as a JSON array, its fields taken by position, so the first element
  // is the url.
  auto arr = deserialize_url(R"(["https://x"])");
  ASSERT_TRUE(arr) << arr.error().display();
  EXPECT_EQ(arr->url, "https://x");
}

TEST(FilesRecords, ReadingErrors) {
  struct Case {
    const char* name;
    // A plain function pointer, so that readers of different record types fit in one table. The
    // lambdas below convert to it only as long as they capture nothing.
    std::string (*read)(std::string_view);
    const char* text;
    const char* error;
  };
  // Success is folded into the text "ok", so the table can state with the same comparison that an
  // input is accepted.
  auto url = [](std::string_view t) {
    auto r = deserialize_url(t);
    return r ? std::string("ok") : r.error().display();
  };
  auto upload = [](std::string_view t) {
    auto r = deserialize_file_upload(t);
    return r ? std::string("ok") : r.error().display();
  };
  auto files = [](std::string_view t) {
    auto r = deserialize_files_page(t);
    return r ? std::string("ok") : r.error().display();
  };
  // A wrong scalar is reported at its last character: in {"url": null} the word ends at column 12.
  // A repeated key is reported before its value is read, at column 19, the colon after the second
  // "url". That rule is for record fields; inside the fields map a repeated key is allowed. Null
  // is accepted for total, next_cursor and last_modified but refused for max_bytes and expires_in.
  const Case cases[] = {
      {"url missing", url, "{}", "missing field `url` at line 1 column 2"},
      {"url missing in array form", url, "[]", "missing field `url` at line 1 column 2"},
      {"url null", url, R"({"url": null})", "invalid type: null, expected a string at line 1 column 12"},
      {"url twice", url, R"({"url": "a", "url": "b"})", "duplicate field `url` at line 1 column 19"},
      {"url not an object", url, "7", "invalid type: integer `7`, expected struct Url at line 1 column 1"},
      {"fields null", upload, R"({"fields": null})",
       "invalid type: null, expected a map at line 1 column 15"},
      {"fields value a number", upload, R"({"fields": {"a": 1}})",
       "invalid type: integer `1`, expected a string at line 1 column 18"},
      {"expires_in null", upload, R"({"expires_in": null})",
       "invalid type: null, expected i64 at line 1 column 19"},
      {"enabled a number", files, R"({"enabled": 1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 13"},
      {"max_bytes null", files, R"({"max_bytes": null})",
       "invalid type: null, expected i64 at line 1 column 18"},
      {"total null", files, R"({"total": null, "next_cursor": null})", "ok"},
      {"last_modified null", files, R"({"files": [{"last_modified": null}]})", "ok"},
      {"file not an object", files, R"({"files": [true]})",
       "invalid type: boolean `true`, expected struct RemoteFile at line 1 column 15"},
      {"page not an object", files, R"("x")",
       "invalid type: string \"x\", expected struct FilesPage at line 1 column 3"},
      {"upload not an object", upload, "null",
       "invalid type: null, expected struct FileUpload at line 1 column 4"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.name;
}

}  // namespace
