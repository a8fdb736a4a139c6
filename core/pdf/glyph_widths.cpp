#include "core/pdf/glyph_widths.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>

#include "core/pdf/document.h"
#include "core/pdf/lexer.h"
#include "core/pdf/number.h"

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

// One item of a /W array, references resolved: a number, an array (its
// items as numbers, none for an item that is no number), or anything else.
struct WItem {
  enum class Kind { Number, Array, Other } kind = Kind::Other;
  double number = 0;
  std::shared_ptr<const std::vector<std::optional<double>>> items;
};

// The arrays a /W names by reference, each read once however often it is
// named.
using ArraysRead = std::map<ObjectId, WItem>;

WItem item_of(const Document& doc, const Object& o, ArraysRead& arrays) {
  const std::optional<ObjectId> id = o.is(Kind::Reference) ? o.id() : std::nullopt;
  if (id) {
    if (auto it = arrays.find(*id); it != arrays.end()) return it->second;
  }
  auto r = doc.resolve(o);
  WItem out;
  if (!r) return out;
  if (auto n = r->number()) {
    out.kind = WItem::Kind::Number;
    out.number = *n;
  } else if (r->is(Kind::Array)) {
    out.kind = WItem::Kind::Array;
    auto items = std::make_shared<std::vector<std::optional<double>>>();
    for (const Object& item : r->items()) items->push_back(resolved_number(doc, item));
    out.items = std::move(items);
    if (id) arrays.emplace(*id, out);
  }
  return out;
}

// Codes for which an entry has begun: one that comes later and gives that
// code alone never wins it (the first entry given keeps a CID that entries
// starting there share), so an array named again and again is gone over once.
class Started {
 public:
  Started() : bits_(65536 / 64, 0) {}
  void mark(uint32_t code) { bits_[code >> 6] |= uint64_t{1} << (code & 63); }
  bool has(uint32_t code) const { return (bits_[code >> 6] >> (code & 63)) & 1; }
  // Every code from `lo` to `hi` (at most 0xFFFF).
  bool all(uint32_t lo, uint32_t hi) const {
    for (uint32_t c = lo; c <= hi;) {
      if ((c & 63) == 0 && c + 63 <= hi) {
        if (bits_[c >> 6] != ~uint64_t{0}) return false;
        c += 64;
      } else {
        if (!has(c)) return false;
        ++c;
      }
    }
    return true;
  }

 private:
  std::vector<uint64_t> bits_;
};

// "c [w1 w2 …]" gives c, c+1, … their widths; "first last w" one width to
// a run of CIDs. Where entries overlap, the first one given keeps the CID.
// The items come from `next`, nullopt past the last; the reading stops at
// the first item that is not a start code, and no item after it is read.
template <class Next>
GlyphWidths::Ranges read_w(Next next) {
  GlyphWidths::Ranges ranges;
  Started started;
  for (std::optional<WItem> a = next(), b = next(); a && b; a = next(), b = next()) {
    if (a->kind != WItem::Kind::Number || a->number < 0) break;
    const double first = a->number;
    if (b->kind == WItem::Kind::Array) {
      if (first > 0xFFFF || b->items->empty()) continue;
      const auto c = static_cast<uint32_t>(first);
      const auto last = static_cast<uint32_t>(std::min<double>(0xFFFF, first + double(b->items->size() - 1)));
      if (first == c && started.all(c, last)) continue;
      double code = first;
      for (const auto& v : *b->items) {
        if (code > 0xFFFF) break;
        if (v) {
          auto at = static_cast<uint32_t>(code);
          if (!started.has(at)) {
            started.mark(at);
            ranges.push_back({at, at, *v / 1000});
          }
        }
        ++code;
      }
      continue;
    }
    std::optional<WItem> c = next();
    if (!c || b->kind != WItem::Kind::Number || c->kind != WItem::Kind::Number) break;
    const double last = b->number;
    if (last >= first && first <= 0xFFFF) {
      started.mark(static_cast<uint32_t>(first));
      ranges.push_back({static_cast<uint32_t>(first), static_cast<uint32_t>(std::min(last, 65535.0)),
                        c->number / 1000});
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
  kept.shrink_to_fit();
  return kept;
}

// A /W array through QPDF's objects; an item costs about what a few bytes
// of its text do.
constexpr uint64_t kItemCost = 16;

GlyphWidths::Read read_w(const Document& doc, const Object& w) {
  auto list = w.items();
  size_t i = 0;
  ArraysRead arrays;
  uint64_t items = 0;
  auto ranges = read_w([&]() -> std::optional<WItem> {
    if (i >= list.size()) return std::nullopt;
    WItem item = item_of(doc, list[i++], arrays);
    items += 1 + (item.items ? item.items->size() : 0);
    return item;
  });
  const uint64_t cost = items * kItemCost + GlyphWidths::bytes_of(ranges);
  return {std::make_shared<const GlyphWidths::Ranges>(std::move(ranges)), cost};
}

// The items of a /W array read from the text it is written in, as QPDF
// would parse them, without the objects QPDF makes for each: a width array
// can hold millions of items. nullopt where the text holds what this plain
// reading leaves to QPDF (a dictionary, a keyword, a malformed token, a
// number or reference out of range), or does not end the array.
class WText {
 public:
  WText(const Document& doc, std::string_view text) : doc_(doc), lexer_(text) {}

  std::optional<GlyphWidths::Ranges> ranges() {
    if (lexer_.next() != Tok::ArrayOpen) return std::nullopt;
    auto ranges = read_w([&] { return next(); });
    // The items after the last one read must still make up the array, as
    // QPDF would parse it; what they name is not read.
    skip_rest();
    if (failed_ || !closed_) return std::nullopt;
    return ranges;
  }

  // How far the text was read.
  size_t read_bytes() const { return lexer_.position(); }

 private:
  std::optional<WItem> next() {
    if (failed_ || closed_) return std::nullopt;
    WItem out;
    switch (Tok t = lexer_.next()) {
      case Tok::ArrayClose: closed_ = true; return std::nullopt;
      case Tok::ArrayOpen: {
        out.kind = WItem::Kind::Array;
        auto items = std::make_shared<std::vector<std::optional<double>>>();
        while (true) {
          Tok item = lexer_.next();
          if (item == Tok::ArrayClose) break;
          if (item == Tok::ArrayOpen) {
            skip_array();
            items->push_back(std::nullopt);
          } else if (item == Tok::Integer || item == Tok::Real) {
            items->push_back(number_or_reference(item, nullptr));
          } else if (scalar(item)) {
            items->push_back(std::nullopt);
          } else {
            failed_ = true;
            return std::nullopt;
          }
          if (failed_) return std::nullopt;
        }
        out.items = std::move(items);
        return out;
      }
      case Tok::Integer:
      case Tok::Real: {
        auto v = number_or_reference(t, &out);
        if (failed_) return std::nullopt;
        if (v) {
          out.kind = WItem::Kind::Number;
          out.number = *v;
        }
        return out;
      }
      default:
        if (!scalar(t)) {
          failed_ = true;
          return std::nullopt;
        }
        return out;  // no number, no array
    }
  }

  // The items up to the array's end, checked as next() checks them.
  void skip_rest() {
    while (!failed_ && !closed_) {
      Tok t = lexer_.next();
      if (t == Tok::ArrayClose) {
        closed_ = true;
      } else if (t == Tok::ArrayOpen) {
        skip_array();
      } else if (t == Tok::Integer || t == Tok::Real) {
        number_or_reference(t, nullptr, /*read=*/false);
      } else if (!scalar(t)) {
        failed_ = true;
      }
    }
  }

  // What QPDF reads as an object of its own kind; a keyword is left to it.
  static bool scalar(Tok t) { return t == Tok::Name || t == Tok::String || t == Tok::Bool || t == Tok::Null; }

  // The number `t` begins, or the object of "num gen R": into `item` when
  // given (it may be an array), as a number otherwise; without `read`, the
  // object is not looked at.
  std::optional<double> number_or_reference(Tok t, WItem* item, bool read = true) {
    std::string_view text = lexer_.text();
    if (t == Tok::Integer) {
      size_t at = lexer_.position();
      if (lexer_.next() == Tok::Integer) {
        std::string_view gen = lexer_.text();
        if (lexer_.next() == Tok::Keyword && lexer_.text() == "R") {
          auto num = parse_number<int>(text), g = parse_number<int>(gen);
          if (!num || !g || *num <= 0 || *g < 0) {
            failed_ = true;
            return std::nullopt;
          }
          if (!read) return std::nullopt;
          const ObjectId id{*num, *g};
          if (item) {
            auto it = arrays_.find(id);
            *item = it != arrays_.end() ? it->second : item_of(doc_, doc_.fetch(id), arrays_);
            if (item->kind == WItem::Kind::Array) arrays_.emplace(id, *item);
            return item->kind == WItem::Kind::Number ? std::optional<double>(item->number) : std::nullopt;
          }
          return resolved_number(doc_, doc_.fetch(id));
        }
      }
      lexer_.seek(at);
      auto v = parse_number<int64_t>(text);
      if (!v) failed_ = true;
      return v ? std::optional<double>(static_cast<double>(*v)) : std::nullopt;
    }
    auto v = parse_number<double>(text);
    if (!v) failed_ = true;
    return v;
  }

  void skip_array() {
    for (int depth = 1; depth > 0 && !failed_;) {
      Tok t = lexer_.next();
      if (t == Tok::ArrayOpen) ++depth;
      else if (t == Tok::ArrayClose) --depth;
      else if (t != Tok::Integer && t != Tok::Real && !scalar(t)) failed_ = true;
    }
  }

  const Document& doc_;
  Lexer lexer_;
  ArraysRead arrays_;
  bool failed_ = false;
  bool closed_ = false;
};

// The ranges of a /W array given by reference, read from its text when it
// can be, else through QPDF.
GlyphWidths::Read read_w_reference(const Document& doc, ObjectId id, uint64_t cap) {
  std::optional<GlyphWidths::Ranges> ranges;
  uint64_t cost = 0;
  doc.read_object_text(
      id, cap,
      [&](std::string_view text) {
        WText reader(doc, text);
        ranges = reader.ranges();
        cost += reader.read_bytes();
      },
      &cost);
  if (ranges) {
    cost += GlyphWidths::bytes_of(*ranges);
    return {std::make_shared<const GlyphWidths::Ranges>(std::move(*ranges)), cost};
  }
  auto w = doc.resolve(doc.fetch(id));
  if (!w || !w->is(Kind::Array)) return {std::make_shared<const GlyphWidths::Ranges>(), cost};
  GlyphWidths::Read read = read_w(doc, *w);
  read.cost += cost;
  return read;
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

GlyphWidths GlyphWidths::of_font(const Document& doc, const Object& font, uint64_t max_decompressed_bytes,
                                 Cache* cache) {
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

    auto entry = cid_font->get_unread("W");
    if (auto id = entry && entry->is(Kind::Reference) ? entry->id() : std::nullopt) {
      // An array of its own is read from its text before QPDF would parse it.
      auto read = [&] { return read_w_reference(doc, *id, max_decompressed_bytes); };
      out.ranges_ = cache ? cache->get(Cache::Key::Array, *id, read) : read().ranges;
    } else if (auto w = resolved_entry(doc, *cid_font, "W", Kind::Array)) {
      auto read = [&] { return read_w(doc, *w); };
      if (!cache) {
        out.ranges_ = read().ranges;
      } else if (auto font_id = cid_font->id()) {
        out.ranges_ = cache->get(Cache::Key::DescendantFont, *font_id, read);
      } else {
        out.ranges_ = read().ranges;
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
