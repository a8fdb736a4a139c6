#include "core/pdf/glyph_widths.h"

#include <algorithm>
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

}  // namespace

double GlyphWidths::width(uint32_t code) const {
  if (code_bytes_ == 1) return code < 256 ? simple_[code] : missing_;
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), code,
                             [](uint32_t c, const Range& r) { return c < r.first; });
  if (it == ranges_.begin()) return missing_;
  --it;
  return code <= it->last ? it->width : missing_;
}

GlyphWidths GlyphWidths::of_font(const Document& doc, const Object& font) {
  GlyphWidths out;
  if (names(doc, font, "Subtype", "Type0")) {
    // Codes are CIDs only under an Identity encoding; vertical writing
    // moves down, not along the line, and is left unknown.
    if (!names(doc, font, "Encoding", "Identity-H")) return out;
    auto descendants = resolved_entry(doc, font, "DescendantFonts", Kind::Array);
    if (!descendants) return out;
    auto items = descendants->items();
    if (items.empty()) return out;
    auto cid_font = doc.resolve(items[0]);
    if (!cid_font || !cid_font->is(Kind::Dictionary)) return out;
    out.known_ = true;
    out.code_bytes_ = 2;
    out.missing_ = 1.0;
    if (auto dw = cid_font->get("DW")) out.missing_ = resolved_number(doc, *dw).value_or(1000) / 1000;

    // /W: "c [w1 w2 …]" gives c, c+1, … their widths; "first last w" one
    // width to a run of CIDs.
    if (auto w = resolved_entry(doc, *cid_font, "W", Kind::Array)) {
      auto list = w->items();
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
              out.ranges_.push_back({c, c, *v / 1000});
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
            out.ranges_.push_back({static_cast<uint32_t>(*first),
                                   static_cast<uint32_t>(std::min(*last, 65535.0)), *v / 1000});
          }
          i += 3;
        }
      }
      // Where entries overlap, the first one given keeps the CID.
      std::stable_sort(out.ranges_.begin(), out.ranges_.end(),
                       [](const Range& a, const Range& b) { return a.first < b.first; });
      std::vector<Range> kept;
      kept.reserve(out.ranges_.size());
      for (Range r : out.ranges_) {
        if (!kept.empty() && r.first <= kept.back().last) {
          if (r.last <= kept.back().last) continue;
          r.first = kept.back().last + 1;
        }
        kept.push_back(r);
      }
      out.ranges_ = std::move(kept);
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
      auto m = matrix->items();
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
  for (const Object& item : widths->items()) {
    if (code > 255) break;
    auto v = resolved_number(doc, item);
    if (code >= 0 && v) out.simple_[static_cast<size_t>(code)] = *v * scale;
    ++code;
  }
  return out;
}

}  // namespace mo::pdf
