#include "core/pdf/glyph_widths.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/pdf/document.h"

namespace mo::pdf {
namespace {

std::optional<double> resolved_number(const Document& doc, const Object& o) {
  if (!o.is(Kind::Reference)) return o.number();
  auto r = doc.resolve(o);
  return r ? r->number() : std::nullopt;
}

std::optional<Object> resolved_entry(const Document& doc, const Object& dict, std::string_view key,
                                     Kind kind) {
  auto entry = dict.get(key);
  if (!entry) return std::nullopt;
  auto r = doc.resolve(*entry);
  if (!r || !r->is(kind)) return std::nullopt;
  return r;
}

bool names(const Document& doc, const Object& dict, std::string_view key, std::string_view name) {
  auto r = resolved_entry(doc, dict, key, Kind::Name);
  return r && r->bytes() == name;
}

// "c [w1 w2 …]" gives c, c+1, … their widths; "first last w" one width to
// a run of CIDs. Where entries overlap, the first one given keeps the CID.
GlyphWidths::Ranges read_w(const Document& doc, const Object& w) {
  GlyphWidths::Ranges ranges;
  auto list = w.items();
  for (size_t i = 0; i + 1 < list.size();) {
    auto first = resolved_number(doc, list[i]);
    if (!first || *first < 0) break;
    auto run = doc.resolve(list[i + 1]);
    if (run && run->is(Kind::Array)) {
      double code = *first;
      for (const Object& item : run->items()) {
        auto v = resolved_number(doc, item);
        if (v && code <= 0xFFFF) {
          auto c = static_cast<uint32_t>(code);
          ranges.push_back({c, c, *v / 1000});
        }
        ++code;
      }
      i += 2;
    } else {
      if (i + 2 >= list.size()) break;
      auto last = resolved_number(doc, list[i + 1]);
      auto v = resolved_number(doc, list[i + 2]);
      if (!last || !v) break;
      if (*last >= *first && *first <= 0xFFFF) {
        ranges.push_back({static_cast<uint32_t>(*first), static_cast<uint32_t>(std::min(*last, 65535.0)),
                          *v / 1000});
      }
      i += 3;
    }
  }
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const GlyphWidths::Range& a, const GlyphWidths::Range& b) { return a.first < b.first; });
  GlyphWidths::Ranges kept;
  kept.reserve(ranges.size());
  for (GlyphWidths::Range r : ranges) {
    if (!kept.empty() && r.first <= kept.back().last) {
      if (r.last <= kept.back().last) continue;
      r.first = kept.back().last + 1;
    }
    kept.push_back(r);
  }
  return kept;
}

}  // namespace

double GlyphWidths::width(uint32_t code) const {
  if (code_bytes_ == 1) return code < 256 ? simple_[code] : missing_;
  if (!ranges_) return missing_;
  auto it = std::upper_bound(ranges_->begin(), ranges_->end(), code,
                             [](uint32_t c, const Range& r) { return c < r.first; });
  if (it == ranges_->begin()) return missing_;
  --it;
  return code <= it->last ? it->width : missing_;
}

GlyphWidths GlyphWidths::of_font(const Document& doc, const Object& font, Cache* cache) {
  GlyphWidths out;
  if (names(doc, font, "Subtype", "Type0")) {
    // Codes are CIDs only under an Identity encoding; vertical writing
    // moves down, not along the line, and is left unknown.
    if (!names(doc, font, "Encoding", "Identity-H")) return out;
    auto descendants = resolved_entry(doc, font, "DescendantFonts", Kind::Array);
    if (!descendants) return out;
    auto items = descendants->items(1);
    if (items.empty()) return out;
    auto cid_font = doc.resolve(items[0]);
    if (!cid_font || !cid_font->is(Kind::Dictionary)) return out;
    out.known_ = true;
    out.code_bytes_ = 2;
    out.missing_ = 1.0;
    if (auto dw = cid_font->get("DW")) out.missing_ = resolved_number(doc, *dw).value_or(1000) / 1000;

    if (auto w = resolved_entry(doc, *cid_font, "W", Kind::Array)) {
      auto read = [&] { return std::make_shared<const Ranges>(read_w(doc, *w)); };
      if (!cache) {
        out.ranges_ = read();
      } else if (auto id = w->id()) {
        out.ranges_ = cache->get(Cache::Key::Array, *id, read);
      } else if (auto font_id = cid_font->id()) {
        out.ranges_ = cache->get(Cache::Key::DescendantFont, *font_id, read);
      } else {
        out.ranges_ = read();
      }
    }
    return out;
  }

  auto widths = resolved_entry(doc, font, "Widths", Kind::Array);
  if (!widths) return out;
  // Glyph space is a thousandth of text space, but a Type 3 font says what
  // it is in its /FontMatrix.
  double scale = 0.001;
  if (names(doc, font, "Subtype", "Type3")) {
    if (auto matrix = resolved_entry(doc, font, "FontMatrix", Kind::Array)) {
      auto m = matrix->items(1);
      if (!m.empty()) scale = resolved_number(doc, m[0]).value_or(0.001);
    }
  }
  if (auto descriptor = resolved_entry(doc, font, "FontDescriptor", Kind::Dictionary)) {
    if (auto missing = descriptor->get("MissingWidth")) {
      out.missing_ = resolved_number(doc, *missing).value_or(0) * scale;
    }
  }
  out.known_ = true;
  out.simple_.fill(out.missing_);
  double first = 0;
  if (auto fc = font.get("FirstChar")) first = resolved_number(doc, *fc).value_or(0);
  double code = first;
  // Codes past 255 are never looked up: no more items than reach there.
  const size_t wanted = first <= 255 ? static_cast<size_t>(std::min(std::floor(255 - first) + 1, 1e18)) : 0;
  for (const Object& item : widths->items(wanted)) {
    if (code > 255) break;
    auto v = resolved_number(doc, item);
    if (code >= 0 && v) out.simple_[static_cast<size_t>(code)] = *v * scale;
    ++code;
  }
  return out;
}

}  // namespace mo::pdf
