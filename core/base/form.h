// Percent-encoding: application/x-www-form-urlencoded (the query of an
// address, the body of a token request) written and read the way browsers
// do, and plain "%XX" encoding of path pieces and cookie values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mo::text {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// The unreserved punctuation of URLs: with letters and digits, what a path
// segment keeps as it is.
inline constexpr std::string_view kUrlUnreserved = "-._~";

// ASCII letters, digits and the bytes of `keep` stay; every other byte
// becomes "%XX" (upper-case hex).
std::string percent_encode(std::string_view value, std::string_view keep);

// Letters, digits and "*-._" stay; a space becomes '+'; every other byte
// becomes "%XX" (upper-case hex).
std::string form_encode(std::string_view value);
// "k1=v1&k2=v2" with both sides encoded, in the order given.
std::string form_encode_pairs(const FormPairs& pairs);

// '+' reads as a space and "%XX" (either case) as its byte; a '%' without two
// hex digits stays as it is. The bytes are read as UTF-8, invalid sequences
// replaced by U+FFFD.
std::string form_decode(std::string_view text);
// Every pair of a query ("a=1&b&c=2"), decoded; empty pieces are skipped and
// a piece without '=' has an empty value.
FormPairs form_decode_pairs(std::string_view query);
// The value of the first pair whose decoded key equals `name`.
std::optional<std::string> form_value(std::string_view query, std::string_view name);

}  // namespace mo::text
