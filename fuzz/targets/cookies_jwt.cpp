// The page's session cookies and tokens: a cookie value encoded the way the
// page's library does decodes back to itself, decoding always gives valid
// UTF-8; a token's payload decodes exactly when it is a JSON object, and
// what decodes re-encodes to the same claims.
#include "core/base/crypto.h"
#include "core/base/text.h"
#include "core/session/cookies.h"
#include "core/session/jwt.h"
#include "fuzz/fuzz.h"

using namespace mo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::as_text(data, size);

  // Cookies.
  const std::string decoded = session::decode_cookie_value(input);
  FUZZ_CHECK(text::is_valid_utf8(decoded), "a decoded cookie that is not UTF-8");
  FUZZ_CHECK(session::decode_cookie_value(session::encode_cookie_value(input)) ==
                 text::to_valid_utf8(input),
             "a cookie value that does not come back");

  // The input as a whole token.
  if (auto payload = session::decode_jwt_payload(input)) {
    FUZZ_CHECK(payload->is_object());
    const std::string token = "e30." + crypto::base64url_encode(json::to_compact(*payload)) + ".x";
    auto again = session::decode_jwt_payload(token);
    FUZZ_CHECK(again && *again == *payload, token);
    FUZZ_CHECK(session::jwt_exp_claim(input) == session::json_i64_field(*payload, "exp"));
  }

  // The input as a token's payload.
  const std::string encoded = crypto::base64url_encode(input);
  FUZZ_CHECK(crypto::base64url_decode(encoded) == std::optional<std::string>(input),
             "base64url does not come back");
  auto claims = session::decode_jwt_payload("e30." + encoded + ".sig");
  auto value = json::parse_strict(input);
  const bool object = value && value->is_object();
  FUZZ_CHECK(claims.has_value() == object, "a payload read otherwise than the JSON reader reads it");
  if (object) FUZZ_CHECK(*claims == *value);
  static_cast<void>(session::display_name_from_id_token("e30." + encoded + ".sig"));
  return 0;
}
