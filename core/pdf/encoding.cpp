/*
 * Picks how the bytes of a string shown in a PDF font turn into UTF-8 text, and does the turning.
 * page_font_encodings() looks at the font's /Encoding first: a known name or a dictionary gives a
 * table of 256 texts, while an absent /Encoding or another name leads through read_cmap() to the
 * font's /ToUnicode map, shared by way of the CmapCache when one is passed. The FontEncoding it
 * returns holds either a table or a map, and decode() branches on which. Dictionary values may be
 * references, so they go through Document::resolve() before their kind is tested.
 */
#include "core/pdf/encoding.h"

#include "core/base/text.h"
#include "core/pdf/glyph_list.h"
#include "core/pdf/document.h"

namespace mo::pdf {

std::optional<NamedEncoding> named_encoding(std::string_view name) {
  if (name == "StandardEncoding") return NamedEncoding::Standard;
  if (name == "WinAnsiEncoding") return NamedEncoding::WinAnsi;
  if (name == "MacRomanEncoding") return NamedEncoding::MacRoman;
  if (name == "MacExpertEncoding") return NamedEncoding::MacExpert;
  if (name == "PDFDocEncoding") return NamedEncoding::PdfDoc;
  return std::nullopt;
}

FontEncoding FontEncoding::named(NamedEncoding e) {
  FontEncoding f;
  // The shared tables live as long as the program; nothing to free.
  f.enc_ = std::shared_ptr<const CodeTable>(&encoding_table(e), [](const CodeTable*) {});
  return f;
}

FontEncoding FontEncoding::table(CodeTable t) {
  FontEncoding f;
  f.enc_ = std::make_shared<const CodeTable>(std::move(t));
  return f;
}

FontEncoding FontEncoding::cmap(ToUnicodeMap m) {
  return cmap(std::make_shared<const ToUnicodeMap>(std::move(m)));
}

FontEncoding FontEncoding::cmap(std::shared_ptr<const ToUnicodeMap> m) {
  FontEncoding f;
  f.enc_ = std::move(m);
  return f;
}

bool FontEncoding::decode(std::string_view bytes, std::string& out, size_t max_bytes) const {
  if (const auto* map = std::get_if<std::shared_ptr<const ToUnicodeMap>>(&enc_)) {
    return (*map)->decode(bytes, out, max_bytes);
  }
  const CodeTable& t = *std::get<std::shared_ptr<const CodeTable>>(enc_);
  for (char c : bytes) {
    // The bound counts what `out` held before the call, so strings gathered into one `out` share
    // one limit.
    if (out.size() >= max_bytes) break;
    auto code = static_cast<unsigned char>(c);
    // An empty text marks a code without a glyph: StandardEncoding has none at 0x80, which is then
    // read as U+0080.
    if (t[code].empty()) {
      text::append_code_point(out, code);
    } else {
      text::append_utf8_up_to(out, t[code], max_bytes);
    }
  }
  return true;
}

namespace {

bool is_name(const Document& doc, const Object& o, std::string_view name) {
  auto r = doc.resolve(o);
  // The kind is tested too because bytes() also answers for strings: the string (Font) must not
  // pass for the name /Font.
  return r && r->is(Kind::Name) && r->bytes() == name;
}

// Glyph names applied over a base encoding: a number sets the code, each
// name after it takes the next code.
void apply_differences(const Document& doc, const Object& differences, CodeTable& t) {
  auto array = doc.resolve(differences);
  if (!array || !array->is(Kind::Array)) return;
  // Negative until the first number, so names that come before it are passed over.
  int64_t code = -1;
  for (const Object& item : array->items()) {
    if (auto n = item.integer()) {
      code = *n;
    } else if (item.is(Kind::Name)) {
      if (code >= 0 && code <= 255) {
        // [96 /grave /a] sets 96 and then 97. A glyph name without a known text empties the entry,
        // even one the base encoding had filled, and decode() falls back to the code's own value.
        t[static_cast<size_t>(code)] = glyph_name_text(item.bytes().value_or("")).value_or("");
      }
      if (code >= 0) ++code;
    }
  }
}

using Outcome = CmapCache::Outcome;

CmapCache::Entry read_cmap(const Document& doc, const Object& stream, uint64_t cap) {
  auto data = doc.decode_stream(stream, cap);
  // A stream that gives no data is charged the whole cap, as its true cost is not known here.
  if (!data) return {data.error() == DecodeError::OverCap ? Outcome::OverCap : Outcome::Failed, nullptr, cap};
  // Taken before the move below, which gives the data away.
  const uint64_t decoded = data->size();
  auto map = ToUnicodeMap::parse_and_release(std::move(*data));
  if (!map) return {Outcome::Failed, nullptr, decoded};
  const uint64_t cost = decoded + map->bytes();
  return {Outcome::Read, std::make_shared<const ToUnicodeMap>(std::move(*map)), cost};
}

CmapCache::Entry to_unicode(const Document& doc, const Object& font, uint64_t cap, CmapCache* cache) {
  auto entry = font.get("ToUnicode");
  if (!entry) return {};
  auto stream = doc.resolve(*entry);
  if (!stream || !stream->is(Kind::Stream)) return {};
  auto id = stream->id();
  if (!cache || !id) return read_cmap(doc, *stream, cap);
  // The cache goes by the stream's id alone, not by `cap`: an OverCap found under one cap is
  // handed out again under another.
  return cache->get(*id, [&] { return read_cmap(doc, *stream, cap); });
}

}  // namespace

std::optional<FontEncoding> page_font_encodings(const Document& doc, const Object& font,
                                                uint64_t max_decompressed_bytes, CmapCache* cmaps) {
  // A missing /Type is accepted; only a wrong one leaves the font out.
  if (auto type = font.get("Type"); type && !is_name(doc, *type, "Font")) return std::nullopt;
  const FontEncoding standard = FontEncoding::named(NamedEncoding::Standard);

  // Through the ToUnicode map: over the cap leaves the font out, any other
  // failure falls back to StandardEncoding.
  auto via_cmap = [&]() -> std::optional<FontEncoding> {
    CmapCache::Entry read = to_unicode(doc, font, max_decompressed_bytes, cmaps);
    switch (read.outcome) {
      case Outcome::Read: return FontEncoding::cmap(std::move(read.map));
      case Outcome::OverCap: return std::nullopt;
      case Outcome::Failed: return standard;
    }
    return standard;
  };

  auto entry = font.get("Encoding");
  if (!entry) return via_cmap();
  auto enc = doc.resolve(*entry);
  if (!enc) return standard;

  if (enc->is(Kind::Name)) {
    if (auto named = named_encoding(enc->bytes().value_or(""))) return FontEncoding::named(*named);
    return via_cmap();  // Identity-H, Identity-V and other CMaps
  }
  if (!enc->is(Kind::Dictionary)) return standard;
  if (auto type = enc->get("Type"); type && !is_name(doc, *type, "Encoding")) return standard;

  NamedEncoding base = NamedEncoding::Standard;
  if (auto b = enc->get("BaseEncoding")) {
    if (auto resolved = doc.resolve(*b); resolved && resolved->is(Kind::Name)) {
      base = named_encoding(resolved->bytes().value_or("")).value_or(NamedEncoding::Standard);
    }
  }
  auto differences = enc->get("Differences");
  if (!differences) return FontEncoding::named(base);
  // A copy, since the table encoding_table() returns is shared by every font that uses that
  // encoding.
  CodeTable table = encoding_table(base);
  apply_differences(doc, *differences, table);
  return FontEncoding::table(std::move(table));
}

}  // namespace mo::pdf
