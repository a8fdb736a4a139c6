/*
 * Writes and reads percent-encoded text. Encoding goes from pairs to single values to the runs
 * between spaces, which percent_encode handles. Decoding splits a query at its raw separators
 * first and decodes each side afterwards, so an encoded "%26" or "%3D" ends up as data and not as
 * a separator.
 */
#include "core/base/form.h"

#include "core/base/text.h"

namespace mo::text {

namespace {

}  // namespace

std::string percent_encode(std::string_view value, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // The byte is tested unsigned, so bytes from 0x80 up do not pass as letters; a NUL is encoded
    // even when `keep` holds one.
    if (alnum || (c != 0 && keep.find(ch) != std::string_view::npos)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string form_encode(std::string_view value) {
  // As percent_encode, but a space is written as '+'.
  std::string out;
  out.reserve(value.size());
  size_t pos = 0;
  for (;;) {
    size_t space = value.find(' ', pos);
    // When no space is left, `space` is npos and the count is large enough for substr to take the
    // rest.
    out += percent_encode(value.substr(pos, space - pos), "*-._");
    if (space == std::string_view::npos) break;
    out += '+';
    pos = space + 1;
  }
  return out;
}

std::string form_encode_pairs(const FormPairs& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    out += form_encode(key);
    out += '=';
    out += form_encode(value);
  }
  return out;
}

std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      // Both digits must lie inside the text: "%41" gives 4 * 16 + 1 = 65, an 'A', while a final
      // "%4" is copied as it stands.
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && text::hex_digit_value(text[i + 1]) >= 0 &&
               text::hex_digit_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(text::hex_digit_value(text[i + 1]) * 16 + text::hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // Checked only after all bytes are joined, because one character may span several escapes, as in
  // "%C3%A9".
  return to_valid_utf8(bytes);
}

FormPairs form_decode_pairs(std::string_view query) {
  FormPairs out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    // Only the first '=' splits, so "a=b=c" gives the key "a" and the value "b=c".
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(form_decode(piece), std::string());
    } else {
      out.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
  }
  return out;
}

std::optional<std::string> form_value(std::string_view query, std::string_view name) {
  for (auto& [key, value] : form_decode_pairs(query))
    if (key == name) return std::move(value);
  return std::nullopt;
}

}  // namespace mo::text
