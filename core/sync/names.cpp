#include "core/sync/names.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>

#include "core/base/text.h"

namespace mo::sync {

namespace {

std::string to_nfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  std::string valid = text::to_valid_utf8(text);
  if (U_FAILURE(status)) return valid;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(valid);
  icu::UnicodeString out = nfc->normalize(u, status);
  if (U_FAILURE(status)) return valid;
  std::string s;
  out.toUTF8String(s);
  return s;
}

bool dropped(UChar32 c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
}

bool is_control(UChar32 c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

void append_utf8(std::string& out, UChar32 c) {
  char buf[4];
  int32_t i = 0;
  UBool err = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), i, 4, c, err);
  if (!err) out.append(buf, static_cast<size_t>(i));
}

constexpr std::array<std::string_view, 24> kDeviceNames = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5",   "com6",    "com7", "com8",
    "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8",   "lpt9",    "conin$", "conout$"};

std::string unicode_lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string_view trim_dots_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == '.' || s.front() == ' ')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

// The extension: from the last '.', when that '.' is not the first character
// and the part is at most 16 bytes; otherwise none.
size_t extension_start(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name.size();
  if (name.size() - dot > kMaxExtBytes) return name.size();
  return dot;
}

}  // namespace

std::string sanitize_file_name(std::string_view input) {
  std::string nfc = to_nfc(input);

  // Map every character, then collapse spaces.
  std::string mapped;
  mapped.reserve(nfc.size());
  const auto* p = reinterpret_cast<const uint8_t*>(nfc.data());
  int32_t len = static_cast<int32_t>(nfc.size());
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0) c = 0xFFFD;
    if (dropped(c)) continue;
    if (c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
        c == '\\' || c == '|') {
      mapped.push_back('_');
    } else if (is_control(c) || u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
      mapped.push_back(' ');
    } else {
      append_utf8(mapped, c);
    }
  }
  std::string joined;
  size_t pos = 0;
  while (pos < mapped.size()) {
    while (pos < mapped.size() && mapped[pos] == ' ') ++pos;
    size_t end = mapped.find(' ', pos);
    if (end == std::string::npos) end = mapped.size();
    if (end > pos) {
      if (!joined.empty()) joined.push_back(' ');
      joined.append(mapped, pos, end - pos);
    }
    pos = end;
  }

  std::string name(trim_dots_spaces(joined));

  // Device names, judged on the part before the first '.'.
  {
    std::string_view stem = std::string_view(name).substr(0, name.find('.'));
    while (!stem.empty() && (stem.back() == ' ' || stem.back() == '\t')) stem.remove_suffix(1);
    std::string lowered = unicode_lower(stem);
    for (auto d : kDeviceNames)
      if (lowered == d) {
        name.insert(name.begin(), '_');
        break;
      }
  }

  if (name.size() > kMaxNameBytes) {
    size_t ext_at = extension_start(name);
    std::string ext = name.substr(ext_at);
    std::string_view stem = std::string_view(name).substr(0, ext_at);
    stem = text::utf8_cut_bytes(stem, kMaxNameBytes - ext.size());
    while (!stem.empty() && (stem.back() == '.' || stem.back() == ' ')) stem.remove_suffix(1);
    name = stem.empty() ? std::string("untitled") : std::string(stem) + ext;
    if (trim_dots_spaces(name).empty()) name = "untitled";
  }
  if (name.empty()) name = "untitled";
  return name;
}

}  // namespace mo::sync
