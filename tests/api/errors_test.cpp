/*
 * Checks the texts an ApiError displays, the detail drawn from an error body and the short phrases
 * for transport failures. Each test compares literal inputs with exact strings, so a change of
 * wording in the code has to be repeated here. No request is sent and no state is shared between
 * the tests.
 */
#include <gtest/gtest.h>

#include "core/api/errors.h"
#include "core/api/http.h"

using namespace mo::api;

TEST(ApiError, DisplayTexts) {
  struct Case {
    ApiError e;
    std::string text;
  };
  // The second too_large case uses the largest 64-bit unsigned value: the byte count must be
  // printed as unsigned, since a signed conversion would show -1.
  const std::vector<Case> cases = {
      {ApiError::signed_out(), "signed out or session expired"},
      {ApiError::no_credentials("not signed in"), "no credentials available: not signed in"},
      {ApiError::not_found("/papers/7"), "not found: /papers/7"},
      {ApiError::http(503, "/papers/7"), "HTTP 503 from /papers/7"},
      {ApiError::network("/projects/", "timed out"), "network error on /projects/: timed out"},
      {ApiError::unexpected("/papers/1", "missing field at line 1 column 2"),
       "unexpected response from /papers/1: missing field at line 1 column 2"},
      {ApiError::too_large("/x", 1'048'576), "response from /x is larger than 1048576 bytes"},
      {ApiError::too_large("/x", 18'446'744'073'709'551'615ull),
       "response from /x is larger than 18446744073709551615 bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.display(), c.text);
}

TEST(ApiError, DetailFromBody) {
  const std::string e_acute = "\xC3\xA9";  // é, two bytes
  std::string long_ascii(1000, 'a');
  // 399 ASCII characters and then multi-byte ones: the 400th is taken whole.
  std::string mixed = std::string(399, 'b');
  // Each é is one character but two bytes, so the expected detail is 399 + 2 = 401 bytes long: the
  // limit of 400 counts characters, not bytes.
  for (int i = 0; i < 10; ++i) mixed += e_acute;
  struct Case {
    std::string name;
    std::string body;
    std::string detail;
  };
  // A body that cannot be used gives an empty detail, not an error. In an array, entries without a
  // string "msg" are passed over, so the four entries of "msg array" leave "a; b" with no gap for
  // the two in between.
  const std::vector<Case> cases = {
      {"string", R"({"detail":"Project is full"})", "Project is full"},
      {"escaped string", R"({"detail":"caf\u00e9 \"x\""})", "caf" + e_acute + " \"x\""},
      {"long string cut at 400", R"({"detail":")" + long_ascii + R"("})", std::string(400, 'a')},
      {"cut never splits a character", R"({"detail":")" + mixed + R"("})",
       std::string(399, 'b') + e_acute},
      {"msg array", R"({"detail":[{"msg":"a"},{"loc":["x"]},{"msg":2},{"msg":"b"}]})", "a; b"},
      {"msg array of other shapes", R"({"detail":["a",1,null,{"msg":null}]})", ""},
      {"empty array", R"({"detail":[]})", ""},
      {"null", R"({"detail":null})", ""},
      {"number", R"({"detail":5})", ""},
      {"object", R"({"detail":{"msg":"a"}})", ""},
      {"missing key", R"({"error":"bad"})", ""},
      {"top-level array", R"([{"detail":"x"}])", ""},
      {"not JSON", "<html>502 Bad Gateway</html>", ""},
      {"empty body", "", ""},
      {"trailing text", R"({"detail":"x"} junk)", ""},
      {"repeated key keeps the last", R"({"detail":"first","detail":"second"})", "second"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_detail_from_body(c.body), c.detail) << c.name;

  // Joined messages are cut as a whole.
  std::string many = R"({"detail":[)";
  // 100 messages of 10 characters and 99 separators of 2 make 1198 characters. Cutting each
  // message alone would leave them whole, so the size of 400 below proves that the cut comes after
  // the joining.
  for (int i = 0; i < 100; ++i) many += std::string(i ? "," : "") + R"({"msg":"0123456789"})";
  many += "]}";
  auto joined = error_detail_from_body(many);
  EXPECT_EQ(joined.size(), 400u);
  EXPECT_TRUE(joined.starts_with("0123456789; 0123456789"));
}

TEST(ApiError, NetworkErrorDescriptions) {
  using K = TransportError::Kind;
  // The phrase depends on the kind alone; the transport's own message is dropped. Other,
  // InvalidRequest and Aborted share one phrase.
  EXPECT_EQ(describe_network_error({K::Timeout, "Timeout was reached"}), "timed out");
  EXPECT_EQ(describe_network_error({K::Connect, "Couldn't connect to server"}), "could not connect");
  EXPECT_EQ(describe_network_error({K::Other, "Failure when receiving data"}), "request failed");
  EXPECT_EQ(describe_network_error({K::InvalidRequest, "invalid header value"}), "request failed");
  EXPECT_EQ(describe_network_error({K::Aborted, "cancelled"}), "request failed");
}
