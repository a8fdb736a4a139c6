// The cookie value codec and the JWT payload reader.
#include <gtest/gtest.h>

#include "core/base/crypto.h"

#include <cstdint>
#include <limits>

#include "core/session/cookies.h"
#include "core/session/jwt.h"
#include "support/test_tokens.h"

using namespace mo::session;
using mo::json::OrderedJson;
using mo::crypto::base64url_encode;
using mo::testing::jwt_with_exp;
using mo::testing::make_jwt;

// An escape is a percent sign and two hex digits of either case; anything else stays as written.
// In "%%41" the first percent sign has no digits after it and is kept, then %41 becomes A. UTF-8
// is judged on the joined bytes: %C3%A9 gives one character, a lone %FF the replacement character.
TEST(CookieCodec, DecodesEscapesAndKeepsBrokenOnes) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"a%2Fb%zz%4", "a/b%zz%4"},
      {"%41%6a%6A", "Ajj"},
      {"%", "%"},
      {"100%", "100%"},
      {"%%41", "%A"},
      {"%C3%A9t%C3%A9", "\xC3\xA9t\xC3\xA9"},
      {"%FF", "\xEF\xBF\xBD"},  // not UTF-8: U+FFFD
      {"a+b", "a+b"},           // '+' is not a space in cookie values
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_cookie_value(c.in), c.out) << c.in;
}

// Space, double quote, percent, semicolon, comma, backslash, DEL and non-ASCII bytes are escaped,
// in upper-case hex. Braces and colons pass unchanged, so the JSON sample differs from its input
// only at the quotes.
TEST(CookieCodec, EncodesLikeThePageLibrary) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"a b", "a%20b"},
      {R"({"oauthSignIn":true})", "{%22oauthSignIn%22:true}"},
      {"-_.!~*'()#$&+/:<=>?@[]^`{|}", "-_.!~*'()#$&+/:<=>?@[]^`{|}"},
      {"AZaz09", "AZaz09"},
      {"%;,\\\"\x7F", "%25%3B%2C%5C%22%7F"},
      {"\xC3\xA9", "%C3%A9"},
      {"-1700000", "-1700000"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_cookie_value(c.in), c.out) << c.in;
}

// Holds because the percent sign is itself escaped: "%zz%4" travels as "%25zz%254" and comes back
// whole. The ASCII sample starts at 1, so NUL is not covered.
TEST(CookieCodec, RoundTripsAnyText) {
  std::string every_ascii;
  for (int c = 1; c < 128; ++c) every_ascii.push_back(static_cast<char>(c));
  const std::string samples[] = {every_ascii,
                                 "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiIxIn0.sig",
                                 "user@example.com",
                                 "\xE2\x82\xAC 100% \xF0\x9F\x93\x84",
                                 "%zz%4",
                                 ""};
  for (const auto& s : samples) EXPECT_EQ(decode_cookie_value(encode_cookie_value(s)), s);
}

TEST(CookieCodec, DebugFormHidesTheValue) {
  // The value is a marker that occurs in no other field, so finding it in the debug text can only
  // mean the value was printed.
  PageCookie c{"CognitoIdentityServiceProvider.c.u.accessToken",
               "secret-token-value",
               "/",
               1700000000,
               true,
               false,
               SameSite::Strict};
  std::string d = c.debug();
  EXPECT_EQ(d.find("secret-token-value"), std::string::npos) << d;
  EXPECT_NE(d.find("<redacted>"), std::string::npos);
  EXPECT_NE(d.find("accessToken"), std::string::npos);
}

TEST(Jwt, PayloadNeedsExactlyThreeParts) {
  // These 18 bytes encode to exactly 24 characters and need no padding, so the cases below that
  // append one to three '=' show that surplus padding is dropped too. The "h" and "s" around it
  // are not valid header or signature, which the reader does not mind.
  const std::string payload = base64url_encode(R"({"exp":1700000000})");
  struct Case {
    std::string token;
    bool readable;
  };
  const Case cases[] = {
      {"h." + payload + ".s", true},
      {"h." + payload + ".", true},      // empty signature
      {"." + payload + ".", true},       // empty header too
      {"h." + payload, false},           // one dot
      {"h." + payload + ".s.x", false},  // three dots
      {"h.." + payload, false},          // empty payload
      {"h." + payload + "=.s", true},    // padding is dropped
      {"h." + payload + "==.s", true},
      {"h." + payload + "===.s", true},
      {"h.=" + payload + ".s", false},                   // '=' inside is not padding
      {"h.eyJleHAiOjF9+.s", false},                      // '+' is plain base64, not base64url
      {"h." + base64url_encode("[1,2]") + ".s", false},  // not an object
      {"h." + base64url_encode("{\"exp\":1} x") + ".s", false},      // trailing text
      {"h." + base64url_encode("{\"a\":1,\"a\":2}") + ".s", false},  // duplicate key
      {"", false},
      {"..", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decode_jwt_payload(c.token).has_value(), c.readable) << c.token;
}

TEST(Jwt, NonZeroTrailingBitsAreRefused) {
  // "e30" is "{}"; "e31" carries a stray bit in the unused low bits.
  EXPECT_TRUE(decode_jwt_payload("h.e30.s"));
  // Three characters carry 18 bits for two bytes, so the last two bits must be zero. '0' has the
  // value 52, which ends in 00; '1' is 53 and ends in 01.
  EXPECT_FALSE(decode_jwt_payload("h.e31.s"));
  EXPECT_FALSE(decode_jwt_payload("h.e30e.s"));  // a lone leftover character is never a byte
}

// The notation counts, not just the amount: 1700000000.0 and 1.7e9 are whole numbers, yet they are
// refused like a string or null, and the result is the same as for a missing claim.
TEST(Jwt, IntegerClaimsOnly) {
  struct Case {
    const char* payload;
    std::optional<int64_t> exp;
  };
  const Case cases[] = {
      {R"({"exp":1700000000})", 1700000000},
      {R"({"exp":-5})", -5},
      {R"({"exp":9223372036854775807})", std::numeric_limits<int64_t>::max()},
      {R"({"exp":9223372036854775808})", std::nullopt},  // beyond i64
      {R"({"exp":1700000000.0})", std::nullopt},
      {R"({"exp":1.7e9})", std::nullopt},
      {R"({"exp":"1700000000"})", std::nullopt},
      {R"({"exp":null})", std::nullopt},
      {R"({"iat":1})", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string token = "h." + base64url_encode(c.payload) + ".s";
    EXPECT_EQ(jwt_exp_claim(token), c.exp) << c.payload;
  }
}

// The margin is inclusive: exactly 300 seconds left is fresh, 299 is not. A token that cannot be
// read counts as not fresh.
TEST(Jwt, FreshnessMarginIsThreeHundredSeconds) {
  const int64_t now = 1'700'000'000;
  EXPECT_TRUE(token_still_fresh(jwt_with_exp(now + 300), now));
  EXPECT_FALSE(token_still_fresh(jwt_with_exp(now + 299), now));
  EXPECT_FALSE(token_still_fresh(jwt_with_exp(now - 10), now));
  EXPECT_FALSE(token_still_fresh("not a token", now));
  // Extreme claims saturate instead of wrapping round.
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  // Subtracting now from the lowest int64 would leave the range; a wrapped result would be a large
  // positive number, and a long expired token would pass as fresh.
  EXPECT_FALSE(token_still_fresh(jwt_with_exp(kMin), now));
  EXPECT_EQ(seconds_left(jwt_with_exp(kMin), now), kMin);
  EXPECT_TRUE(token_still_fresh(jwt_with_exp(kMax), now));
  // The negated now makes the subtraction add 1,700,000,000 to the highest int64, which tests the
  // upper end.
  EXPECT_EQ(seconds_left(jwt_with_exp(kMax), -now), kMax);
}

// Email is preferred to the other claims, but an empty string or a value of another type is passed
// over: with email 7 the username is taken. When no claim qualifies, or the token is unreadable,
// there is no name.
TEST(Jwt, DisplayNameTakesTheFirstNonEmptyClaim) {
  struct Case {
    OrderedJson claims;
    std::optional<std::string> display;
  };
  const Case cases[] = {
      {{{"email", "a@b.org"}, {"name", "Ada"}}, "a@b.org"},
      {{{"email", ""}, {"name", "Ada"}}, "Ada"},
      {{{"email", 7}, {"cognito:username", "ada1"}}, "ada1"},
      {{{"name", nullptr}}, std::nullopt},
      {OrderedJson::object(), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(display_name_from_id_token(make_jwt(c.claims)), c.display) << c.claims.dump();
  EXPECT_EQ(display_name_from_id_token("garbage"), std::nullopt);
}
