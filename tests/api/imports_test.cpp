/*
 * Checks how arXiv lookups and import replies pass between the service and the records the client
 * returns. The ImportsApiTest cases mostly queue a scripted reply on `fake`, call through
 * `client`, then read the request back from `fake->sent()`; a reply has to be queued before the
 * call that consumes it. One case uses the curl transport and a loopback server instead, to see
 * the path as it arrives. The ImportRecords cases leave HTTP out and feed JSON text straight to
 * the readers, comparing records or error text.
 */
#include <gtest/gtest.h>

#include "core/api/curl_transport.h"
#include "core/api/imports.h"
#include "support/api_fixture.h"
#include "support/http_fixture.h"

using namespace mo;
using namespace mo::api;
using mo::testing::FakeCredentials;
using mo::testing::FakeReply;
using mo::testing::FakeTransport;
using mo::testing::HttpFixture;

namespace {

// Adds only a suite name; the `client`, `fake` and `creds` used below are inherited.
class ImportsApiTest : public mo::testing::ScriptedApiTest {};

// Slashes in an id stay separators while the text between them is percent-encoded, so
// "cat/1234567" keeps its slash and "a b" becomes "a%20b". One empty, "." or ".." segment refuses
// the whole id, because URL resolution could turn such a path into a different endpoint.
TEST_F(ImportsApiTest, ArxivIdsBecomeEncodedPathsAndDotPartsAreRefusedUnsent) {
  struct Case {
    const char* id;
    const char* url;  // nullptr: refused before any request
  };
  // Encoding works on UTF-8 bytes, so the two bytes C3 A9 give "%C3%A9". "..." is an ordinary
  // segment, since only one or two dots have a special meaning in a path. "cat//1", "/1234567" and
  // "1234567/" are refused for the empty segment each contains.
  const Case cases[] = {
      {"2301.00001", "https://api.test/papers/arxiv/2301.00001"},
      {"2301.00001v2", "https://api.test/papers/arxiv/2301.00001v2"},
      {"cat/1234567", "https://api.test/papers/arxiv/cat/1234567"},
      {"hep-th/9901001", "https://api.test/papers/arxiv/hep-th/9901001"},
      {"a b", "https://api.test/papers/arxiv/a%20b"},
      {"arXiv:2301.00001", "https://api.test/papers/arxiv/arXiv%3A2301.00001"},
      {"x~y_z", "https://api.test/papers/arxiv/x~y_z"},
      {"a?b#c%d", "https://api.test/papers/arxiv/a%3Fb%23c%25d"},
      {"\xC3\xA9", "https://api.test/papers/arxiv/%C3%A9"},
      {"...", "https://api.test/papers/arxiv/..."},
      {"..", nullptr},
      {".", nullptr},
      {"", nullptr},
      {"../../projects/1", nullptr},
      {"cat/..", nullptr},
      {"cat/./1", nullptr},
      {"cat//1", nullptr},
      {"/1234567", nullptr},
      {"1234567/", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Taken anew for each case because `fake` keeps counting across the loop; the difference shows
    // whether this id caused a request.
    const size_t before = fake->calls();
    // Queued only where a request is expected, so a refused id leaves no unused reply behind for
    // the next case.
    if (c.url) fake->push(FakeReply::json(200, R"({"id": 5, "arxiv_id": "x"})"));
    auto paper = get_paper_by_arxiv_id(*client, c.id);
    if (c.url) {
      ASSERT_TRUE(paper) << paper.error().display();
      EXPECT_EQ(paper->id, 5);
      ASSERT_EQ(fake->calls(), before + 1);
      EXPECT_EQ(fake->sent().back().request.url, c.url);
    } else {
      // The caller sees a refused id as NotFound, the same kind as a missing paper. Only the
      // unchanged call count shows that the answer came without a request.
      ASSERT_FALSE(paper);
      EXPECT_EQ(paper.error().kind, ApiError::Kind::NotFound);
      EXPECT_EQ(fake->calls(), before);
    }
  }
}

// A 404, another HTTP failure and a 200 with an unfitting body stay three different errors. Each
// one carries the request path without the host.
TEST_F(ImportsApiTest, ArxivLookupPassesTheClientsErrorsThrough) {
  fake->push(FakeReply::json(404, R"({"detail":"no such paper"})"));
  auto missing = get_paper_by_arxiv_id(*client, "cat/1234567");
  ASSERT_FALSE(missing);
  // The expected error is built from the path alone; the reply's "detail" text is not passed in.
  EXPECT_EQ(missing.error(), ApiError::not_found("/papers/arxiv/cat/1234567"));

  fake->push(FakeReply::status(500));
  auto broken = get_paper_by_arxiv_id(*client, "2301.00001");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), ApiError::http(500, "/papers/arxiv/2301.00001"));

  // A quoted number is not converted to an integer. The column is the last character of the
  // offending value: the key and colon end at column 6, a space is 7, and "7" with its quotes
  // fills 8 to 10.
  fake->push(FakeReply::json(200, R"({"id": "7"})"));
  auto odd = get_paper_by_arxiv_id(*client, "2301.00001");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(),
            ApiError::unexpected("/papers/arxiv/2301.00001",
                                 "invalid type: string \"7\", expected i64 at line 1 column 10"));
}

TEST_F(ImportsApiTest, ImportStatusReadsTheAccountsImports) {
  // "source" and "plan" match no field and are passed over, nested values included. The second
  // item leaves out several keys to bring out their defaults.
  fake->push(FakeReply::json(200, R"({
    "imports": [
      {"import_id": 9, "project_id": 3, "status": "converted", "identifier": "2301.00001",
       "paper_id": 44, "title": "T", "error": null, "counted": true,
       "created_at": "2024-05-01T10:00:00Z", "source": {"kind": ["x", 1]}},
      {"import_id": 10, "project_id": null, "status": "queued", "identifier": "10.1/x"}
    ],
    "allowance": {"limit": 50, "used": 3, "remaining": 47, "in_progress": 1,
                  "in_progress_limit": 5, "oldest_drops_out_at": "2024-05-02T00:00:00Z"},
    "plan": "free"
  })"));
  auto reply = get_import_status(*client);
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(fake->sent().back().request.url, "https://api.test/papers/imports");
  ASSERT_EQ(reply->imports.size(), 2u);
  // Values stand in declaration order: import_id, project_id, status, identifier, paper_id, title,
  // error, counted, created_at. A new field in the middle of the struct would shift them.
  EXPECT_EQ(reply->imports[0],
            (ImportStatusItem{9, 3, "converted", "2301.00001", 44, "T", std::nullopt, true,
                              "2024-05-01T10:00:00Z"}));
  // The null project_id and the absent paper_id, title and error all end as nullopt, so the record
  // does not tell null from missing. The absent counted and created_at fall back to false and an
  // empty string.
  EXPECT_EQ(reply->imports[1],
            (ImportStatusItem{10, std::nullopt, "queued", "10.1/x", std::nullopt, std::nullopt,
                              std::nullopt, false, ""}));
  EXPECT_EQ(reply->allowance, (Allowance{50, 3, 47, 1, 5, "2024-05-02T00:00:00Z"}));
}

TEST_F(ImportsApiTest, ArxivPathReachesTheLoopbackServiceAsEncoded) {
  // The real transport, to see the arXiv path as the service receives it.
  HttpFixture http;
  // Routes are registered by decoded path, so the reply with id 9 comes back only if the encoded
  // request decodes to exactly "a b:c".
  http.reply("/papers/arxiv/cat/1234567", 200, R"({"id": 8})", {}, "application/json");
  http.reply("/papers/arxiv/a b:c", 200, R"({"id": 9})", {}, "application/json");
  ApiSettings s;
  s.request_spacing = Millis(0);
  ApiClient api(http.base_url(), s, creds, make_system_clock(), make_curl_transport());

  auto old_style = get_paper_by_arxiv_id(api, "cat/1234567");
  ASSERT_TRUE(old_style) << old_style.error().display();
  EXPECT_EQ(old_style->id, 8);
  auto spaced = get_paper_by_arxiv_id(api, "a b:c");
  ASSERT_TRUE(spaced) << spaced.error().display();
  EXPECT_EQ(spaced->id, 9);
  auto seen = http.requests("/papers/arxiv/a b:c");
  ASSERT_EQ(seen.size(), 1u);
  // `target` keeps the path as sent, before decoding. The route match alone would also accept a
  // bare colon, so the raw text is compared to pin down %20 and %3A.
  EXPECT_EQ(seen[0].target, "/papers/arxiv/a%20b%3Ac");
}

// Error text of a whole-text read, or "ok".
template <class F>
std::string outcome(F read, std::string_view text) {
  // The record is dropped on success, so a case expecting "ok" proves only that the text was
  // accepted, not which values were read.
  auto r = read(text);
  return r ? std::string("ok") : r.error().display();
}

// No key is required in these three replies: a missing one leaves its field at the default, so an
// empty object equals a default-constructed record.
TEST(ImportRecords, EmptyRepliesHoldEmptyValues) {
  // The spaces around the object are accepted; only other text after it counts as trailing
  // characters.
  auto reply = deserialize_imports_reply(" {} ");
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(*reply, ImportsReply{});
  EXPECT_TRUE(reply->imports.empty());
  EXPECT_TRUE(reply->skipped.empty());
  EXPECT_EQ(reply->allowance, (Allowance{0, 0, 0, 0, 0, std::nullopt}));

  auto status = deserialize_import_status_reply("{}");
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ImportStatusReply{});

  auto quota = parse_quota("{}");
  ASSERT_TRUE(quota);
  EXPECT_EQ(*quota, Quota{});
}

TEST(ImportRecords, ReadsAFullImportsReply) {
  // The items cover three shapes: an object with a null, an object with an unknown nested key, and
  // an array whose elements fill the fields by position. The allowance is an array of five for six
  // fields, so the last one stays nullopt.
  auto reply = parse_imports_reply(R"({
    "imports": [
      {"identifier": "2301.00001", "status": "queued", "paper_id": null, "counted": true},
      {"identifier": "10.1/x", "status": "failed", "error": "not found", "extra": [1, {"a": null}]},
      ["2302.1", "converted", 7, "A title", null, false]
    ],
    "skipped": ["dup", "bad id"],
    "allowance": [10, 4, 6, 1, 2]
  })",
                                   "/projects/3/imports");
  ASSERT_TRUE(reply) << reply.error().display();
  ASSERT_EQ(reply->imports.size(), 3u);
  EXPECT_EQ(reply->imports[0], (ImportItem{"2301.00001", "queued", std::nullopt, std::nullopt,
                                           std::nullopt, true}));
  // "counted" is absent here and reads as false, the same as an explicit false.
  EXPECT_EQ(reply->imports[1], (ImportItem{"10.1/x", "failed", std::nullopt, std::nullopt,
                                           "not found", false}));
  // By position: identifier, status, paper_id, title, error, counted.
  EXPECT_EQ(reply->imports[2], (ImportItem{"2302.1", "converted", 7, "A title", std::nullopt, false}));
  EXPECT_EQ(reply->skipped, (std::vector<std::string>{"dup", "bad id"}));
  EXPECT_EQ(reply->allowance, (Allowance{10, 4, 6, 1, 2, std::nullopt}));

  // Counts in a quota are optional, unlike those in an allowance. A null "used" becomes nullopt
  // and so stays distinct from a real 0.
  auto quota = parse_quota(
      R"({"detail": "Import limit reached", "limit": 10, "used": null, "remaining": 0,
          "requested": 3, "oldest_drops_out_at": "2024-05-02T00:00:00Z", "plan": {"n": 1}})");
  ASSERT_TRUE(quota) << quota.error().display();
  EXPECT_EQ(*quota, (Quota{"Import limit reached", 10, std::nullopt, 0, 3, "2024-05-02T00:00:00Z"}));
}

TEST(ImportRecords, ReadingErrorsNameWhatWasFoundAndExpected) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing and convert to
    // it.
    std::string (*read)(std::string_view);
    const char* text;
    const char* error;
  };
  // The readers return different record types; reducing each result to a string lets one table
  // hold them all.
  auto imports = [](std::string_view t) { return outcome(deserialize_imports_reply, t); };
  auto status = [](std::string_view t) { return outcome(deserialize_import_status_reply, t); };
  auto quota = [](std::string_view t) { return outcome(parse_quota, t); };
  // A wrong scalar is reported at its last character: in {"used": "3"} the string fills columns 10
  // to 12, hence 12. A repeated key is reported at the colon after it, and an overlong array just
  // before the surplus element, which is 36 for the 7 at column 37. Unknown keys are skipped but
  // still parsed, so the stray brace at column 11 fails the whole reply.
  const Case cases[] = {
      {"allowance count null", imports, R"({"allowance": {"used": null}})",
       "invalid type: null, expected i64 at line 1 column 27"},
      {"allowance null", imports, R"({"allowance": null})",
       "invalid type: null, expected struct Allowance at line 1 column 18"},
      {"quota count null", quota, R"({"used": null})", "ok"},
      {"quota count text", quota, R"({"used": "3"})",
       "invalid type: string \"3\", expected i64 at line 1 column 12"},
      {"quota detail null", quota, R"({"detail": null})",
       "invalid type: null, expected a string at line 1 column 15"},
      {"counted missing", imports, R"({"imports": [{"identifier": "x"}]})", "ok"},
      {"counted number", imports, R"({"imports": [{"counted": 1}]})",
       "invalid type: integer `1`, expected a boolean at line 1 column 26"},
      {"counted null", status, R"({"imports": [{"counted": null}]})",
       "invalid type: null, expected a boolean at line 1 column 29"},
      {"import_id twice", status, "{\"imports\": [{\"import_id\": 1,\n \"import_id\": 2}]}",
       "duplicate field `import_id` at line 2 column 13"},
      {"item not an object", imports, R"({"imports": [7]})",
       "invalid type: integer `7`, expected struct ImportItem at line 1 column 14"},
      {"status item not an object", status, R"({"imports": ["x"]})",
       "invalid type: string \"x\", expected struct ImportStatusItem at line 1 column 16"},
      {"skipped holds a number", imports, R"({"skipped": ["a", 2]})",
       "invalid type: integer `2`, expected a string at line 1 column 19"},
      {"imports null", imports, R"({"imports": null})",
       "invalid type: null, expected a sequence at line 1 column 16"},
      {"reply not an object", imports, "true",
       "invalid type: boolean `true`, expected struct ImportsReply at line 1 column 4"},
      {"quota not an object", quota, R"("x")",
       "invalid type: string \"x\", expected struct Quota at line 1 column 3"},
      {"status reply not an object", status, "1.5",
       "invalid type: floating point `1.5`, expected struct ImportStatusReply at line 1 column 3"},
      {"too many array elements", imports, R"({"allowance": [1, 2, 3, 4, 5, null, 7]})",
       "invalid length 7, expected fewer elements in array at line 1 column 36"},
      {"unknown key skipped deep", status,
       R"({"x": {"imports": [1, {"y": [null, true]}]}, "imports": [{"z": {}}]})", "ok"},
      {"unknown key must be valid", imports, R"({"x": [1, }], "imports": []})",
       "expected value at line 1 column 11"},
      {"trailing text", quota, R"({} x)", "trailing characters at line 1 column 4"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.name;
}

// The path argument ends up in the error's `url`, while the reader's message, position included,
// goes into `text`.
TEST(ImportRecords, UnreadableImportsReplyIsUnexpectedWithThePath) {
  auto r = parse_imports_reply("not json", "/projects/3/imports");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ApiError::Kind::Unexpected);
  EXPECT_EQ(r.error().url, "/projects/3/imports");
  EXPECT_NE(r.error().text.find("line 1"), std::string::npos) << r.error().text;
}

}  // namespace
