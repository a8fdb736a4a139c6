#include "core/pdf/page_text.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/text.h"
#include "core/pdf/encoding.h"
#include "core/pdf/glyph_widths.h"

namespace mo::pdf {
namespace {

constexpr size_t kMaxContentsChain = 128;

// What a document's fonts keep (their maps and width arrays), and what
// reading them again once let go of may cost, in caps on one map's data:
// a paper's fonts keep a few kilobytes, and twenty maps each near the cap
// stay within the reading helper's memory.
constexpr uint64_t kKeptFontsPerCap = 2;
constexpr uint64_t kReadAgainPerCap = 4;

}  // namespace

// A font a page draws with: how its strings decode, and how wide its
// glyphs are once text in it has been placed. Both are let go of when
// other fonts need the room, and read again when the font draws again.
struct PageFont {
  Object dict;
  std::optional<FontEncoding> encoding;
  std::optional<GlyphWidths> widths;
  // The parts of the two kept in the document's count (below).
  const void* map_part = nullptr;
  const void* widths_part = nullptr;
};

// What the fonts a document draws with keep beyond their dictionaries:
// ToUnicode maps and width arrays, each counted once however many fonts
// share it. Past the budget the part drawn with least lately goes, from
// every font that holds it; a font drawn with again reads it again, until
// reading again has cost the allowance: a document whose fonts take turns
// past its budget then keeps what its fonts read, as it would without one.
class KeptParts {
 public:
  void set_limits(uint64_t budget, uint64_t allowance) {
    budget_ = budget;
    allowance_ = allowance;
  }

  // `font` draws now, with the parts it holds.
  void drawn(PageFont& font, uint64_t read_again) {
    bool added = false;
    const std::shared_ptr<const ToUnicodeMap>* map = font.encoding ? font.encoding->cmap() : nullptr;
    if (map && *map && font.map_part != map->get()) {
      font.map_part = map->get();
      add(font, font.map_part, (*map)->bytes());
      added = true;
    }
    const auto& ranges = font.widths ? font.widths->ranges() : nullptr;
    if (ranges && font.widths_part != ranges.get()) {
      font.widths_part = ranges.get();
      add(font, font.widths_part, GlyphWidths::bytes_of(*ranges));
      added = true;
    }
    // The font that drew last draws on, holding what it held: nothing to do.
    if (&font == last_ && !added) return;
    last_ = &font;
    touch(font.map_part);
    touch(font.widths_part);
    while (kept_ > budget_ && read_again <= allowance_) {
      auto lru = std::find_if(by_use_.begin(), by_use_.end(), [&](const auto& entry) {
        return entry.second != font.map_part && entry.second != font.widths_part;
      });
      if (lru == by_use_.end()) break;
      let_go(lru->second);
    }
  }

  uint64_t kept() const { return kept_; }

 private:
  struct Part {
    size_t bytes = 0;
    uint64_t last_use = 0;
    std::vector<PageFont*> users;
  };

  void add(PageFont& font, const void* key, size_t bytes) {
    auto [it, fresh] = parts_.try_emplace(key);
    if (fresh) {
      it->second.bytes = bytes;
      kept_ += bytes;
    }
    it->second.users.push_back(&font);
  }

  void touch(const void* key) {
    if (!key) return;
    Part& part = parts_.at(key);
    by_use_.erase(part.last_use);
    part.last_use = ++clock_;
    by_use_.emplace(part.last_use, key);
  }

  void let_go(const void* key) {
    auto it = parts_.find(key);
    for (PageFont* user : it->second.users) {
      if (user->map_part == key) {
        user->encoding.reset();
        user->map_part = nullptr;
      }
      if (user->widths_part == key) {
        user->widths.reset();
        user->widths_part = nullptr;
      }
    }
    kept_ -= it->second.bytes;
    by_use_.erase(it->second.last_use);
    parts_.erase(it);
  }

  uint64_t budget_ = UINT64_MAX;
  uint64_t allowance_ = 0;
  uint64_t kept_ = 0;
  uint64_t clock_ = 0;
  const PageFont* last_ = nullptr;
  std::map<const void*, Part> parts_;
  std::map<uint64_t, const void*> by_use_;  // by the clock of their last use
};

struct DocumentFonts::Impl {
  const Document* doc = nullptr;
  uint64_t max_decompressed_bytes = 0;
  CmapCache cmaps;
  GlyphWidths::Cache widths;
  KeptParts kept;
  // Fonts given by reference, by their object; null for one left out.
  std::map<ObjectId, std::unique_ptr<PageFont>> by_id;
  // Fonts written into a resource dictionary, where no other name reaches them.
  std::vector<std::unique_ptr<PageFont>> direct;

  // The font of a dictionary, read the first time; null when it is left out.
  PageFont* font(const Object& dict) {
    auto read = [&]() -> std::unique_ptr<PageFont> {
      auto enc = page_font_encodings(*doc, dict, max_decompressed_bytes, &cmaps);
      if (!enc) return nullptr;
      auto f = std::make_unique<PageFont>(PageFont{dict, std::move(*enc), std::nullopt, nullptr, nullptr});
      kept.drawn(*f, read_again());
      return f;
    };
    auto id = dict.id();
    if (!id) return direct.emplace_back(read()).get();
    auto it = by_id.find(*id);
    if (it == by_id.end()) it = by_id.emplace(*id, read()).first;
    return it->second.get();
  }

  uint64_t read_again() const { return cmaps.read_again() + widths.read_again(); }

  // `f` about to draw: its encoding and widths read, again if they were let go of.
  void draw_with(PageFont& f) {
    if (!f.encoding) {
      f.encoding = page_font_encodings(*doc, f.dict, max_decompressed_bytes, &cmaps)
                       .value_or(FontEncoding::named(NamedEncoding::Standard));
    }
    if (!f.widths) f.widths = GlyphWidths::of_font(*doc, f.dict, max_decompressed_bytes, &widths);
    kept.drawn(f, read_again());
  }
};

DocumentFonts::DocumentFonts() : impl_(std::make_unique<Impl>()) {}
DocumentFonts::~DocumentFonts() = default;

uint64_t DocumentFonts::kept_bytes() const { return impl_->kept.kept(); }

namespace {

// The fonts a page names. A name takes the first of its fonts that can be
// read, its own resources before inherited ones; it is read when the page
// first selects it.
class FontTable {
 public:
  explicit FontTable(DocumentFonts::Impl& fonts) : fonts_(fonts) {}

  void add(const std::string& name, Object dict) { names_[name].candidates.push_back(std::move(dict)); }

  // The font of a resource name; null when the page has none by that name.
  PageFont* find(std::string_view name) {
    auto it = names_.find(name);
    if (it == names_.end()) return nullptr;
    Slot& slot = it->second;
    if (!slot.read) {
      slot.read = true;
      for (const Object& dict : slot.candidates) {
        if ((slot.font = fonts_.font(dict))) break;
      }
      slot.candidates.clear();
    }
    return slot.font;
  }

  void draw_with(PageFont& f) { fonts_.draw_with(f); }

 private:
  struct Slot {
    std::vector<Object> candidates;
    bool read = false;
    PageFont* font = nullptr;
  };
  DocumentFonts::Impl& fonts_;
  std::map<std::string, Slot, std::less<>> names_;
};

void list_page_fonts(const Document& doc, const std::vector<Object>& resources, FontTable& table) {
  for (const Object& res : resources) {
    auto fonts_entry = res.get("Font");
    if (!fonts_entry) continue;
    auto fonts = doc.resolve(*fonts_entry);
    if (!fonts || !fonts->is(Kind::Dictionary)) continue;
    for (const auto& [name, value] : fonts->entries()) {
      auto font = doc.resolve(value);
      if (!font || !font->is(Kind::Dictionary)) continue;
      table.add(name, std::move(*font));
    }
  }
}

// The content streams of /Contents in order: one stream, or the streams an
// array refers to.
std::vector<Object> content_streams(const Document& doc, const Object& page) {
  std::vector<Object> out;
  auto contents = page.get("Contents");
  if (!contents) return out;
  auto target = doc.resolve(*contents, kMaxContentsChain);
  if (!target) return out;
  if (target->is(Kind::Stream)) {
    out.push_back(*target);
  } else if (target->is(Kind::Array)) {
    for (const Object& item : target->items()) {
      auto id = item.id();
      if (!item.is(Kind::Reference) || !id) continue;
      Object stream = doc.fetch(*id);
      if (stream.is(Kind::Stream)) out.push_back(stream);
    }
  }
  return out;
}

// The page's content streams decoded and joined, each followed by a line
// feed, within one budget; nullopt when they do not fit it.
std::optional<std::string> gather_content(const Document& doc, const Object& page,
                                          uint64_t max_decompressed_bytes) {
  std::string gathered;
  for (const Object& stream : content_streams(doc, page)) {
    uint64_t budget = gathered.size() >= max_decompressed_bytes ? 0 : max_decompressed_bytes - gathered.size();
    auto data = doc.decode_stream(stream, budget);
    if (!data && data.error() == DecodeError::Failed) {
      // A stream that does not decode is taken as it is stored.
      data = doc.raw_stream(stream, budget);
      if (!data && data.error() == DecodeError::Failed) continue;
    }
    if (!data) return std::nullopt;
    gathered += *data;
    gathered += '\n';
  }
  return gathered;
}

std::optional<float> number_operand(const Operand& o) {
  if (o.kind == Kind::Integer) return static_cast<float>(o.integer);
  if (o.kind == Kind::Real) return static_cast<float>(o.real);
  return std::nullopt;
}

std::optional<double> exact_number(const Operand& o) {
  if (o.kind == Kind::Integer) return static_cast<double>(o.integer);
  if (o.kind == Kind::Real) return o.real;
  return std::nullopt;
}

// A move along a line that goes past the end of the text drawn on it by
// more than this fraction of the font size is a gap between words; a
// shorter one, or one back into the drawn text, is a kern inside a word.
// Measured on groff's manual pages through ghostscript: kerns and the
// pieces of a word land within 0.13 of the size around the drawn end, word
// spaces from 0.17 (a thin space) on, most at 0.25 or more. A TJ number,
// in thousandths of the size, parts words at the same gap.
constexpr double kWordGapThousandths = 150;
constexpr double kWordGap = kWordGapThousandths / 1000;

// The ligatures U+FB00 to U+FB06 in `text` from `from` on, as their
// letters: each takes three bytes and its letters two or three, so the
// text only shrinks.
void ligatures_as_letters(std::string& text, size_t from) {
  static constexpr std::string_view kLetters[] = {"ff", "fi", "fl", "ffi", "ffl", "st", "st"};
  size_t at = text.find("\xEF\xAC", from);
  if (at == std::string::npos) return;
  size_t out = at;
  for (size_t i = at; i < text.size();) {
    if (i + 2 < text.size() && text[i] == '\xEF' && text[i + 1] == '\xAC' &&
        static_cast<unsigned char>(text[i + 2]) >= 0x80 && static_cast<unsigned char>(text[i + 2]) <= 0x86) {
      std::string_view letters = kLetters[static_cast<unsigned char>(text[i + 2]) - 0x80];
      text.replace(out, letters.size(), letters);
      out += letters.size();
      i += 3;
    } else {
      text[out++] = text[i++];
    }
  }
  text.resize(out);
}

// The bytes of a string decoded with `font`, byte by byte as ISO-8859-1
// without a font or when the font cannot decode them, while `text` holds
// fewer than `max_bytes` bytes; ligatures read as their letters.
void append_string_text(std::string& text, std::string_view bytes, const FontEncoding* font,
                        size_t max_bytes) {
  const size_t start = text.size();
  if (!font || !font->decode(bytes, text, max_bytes)) text::append_latin1(text, bytes, max_bytes);
  ligatures_as_letters(text, start);
}

// A text matrix [a b c d e f]: text space to the page's space. The
// current transformation matrix is left out: it cannot change inside a
// text object, and gaps are measured against the font size in one space.
struct TextMatrix {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
  // Moved by (tx, ty) in its own units, as Td moves the line matrix.
  TextMatrix moved(double tx, double ty) const {
    return {a, b, c, d, e + tx * a + ty * c, f + tx * b + ty * d};
  }
};

// The glyphs drawn on the current line since it began: where the first
// started and the last ended, along the direction of the line, and the
// font size they were drawn at.
struct DrawnRun {
  bool drawn = false;
  double start_x = 0, start_y = 0;
  double end_x = 0, end_y = 0;
  double ux = 1, uy = 0;  // the line's direction, a unit vector
  double size = 0;
};

class TextWalk {
 public:
  TextWalk(FontTable& fonts, uint64_t max_text) : fonts_(fonts), max_text_(max_text) {}

  bool apply(const Operation& op) {
    if (text_.size() >= max_text_) return false;
    const auto& args = op.operands;
    const std::string& o = op.op;
    if (o == "BT" || o == "ET") {
      new_line();
      tm_ = tlm_ = TextMatrix{};
    } else if (o == "T*") {
      new_line();
      move_line(0, -leading_);
    } else if (o == "'" || o == "\"") {
      new_line();
      if (o == "\"" && args.size() >= 3) {
        word_space_ = exact_number(args[0]).value_or(word_space_);
        char_space_ = exact_number(args[1]).value_or(char_space_);
      }
      move_line(0, -leading_);
      if (!args.empty()) show(args.back());
    } else if (o == "Tj" || o == "TJ") {
      for (const Operand& a : args) show(a);
    } else if (o == "Td" || o == "TD") {
      move_by(args, o == "TD");
    } else if (o == "Tm") {
      set_matrix(args);
    } else if (o == "Tf") {
      font_ = nullptr;
      if (!args.empty() && args[0].kind == Kind::Name) font_ = fonts_.find(args[0].bytes);
      if (args.size() >= 2) size_ = exact_number(args[1]).value_or(size_);
    } else if (o == "Tc" || o == "Tw" || o == "Tz" || o == "TL") {
      auto v = args.empty() ? std::nullopt : exact_number(args[0]);
      if (!v) return true;
      if (o == "Tc") char_space_ = *v;
      if (o == "Tw") word_space_ = *v;
      if (o == "Tz") h_scale_ = *v / 100;
      if (o == "TL") leading_ = *v;
    }
    return true;
  }

  std::string take() { return std::move(text_); }

 private:
  void new_line() {
    append_line_break(text_);
    run_.drawn = false;
  }

  void move_line(double tx, double ty) {
    tlm_ = tlm_.moved(tx, ty);
    tm_ = tlm_;
  }

  // Td and TD: a vertical step starts a new line; a move along the line is
  // a space only past the end of what the line has drawn (or before its
  // start).
  void move_by(const std::vector<Operand>& args, bool sets_leading) {
    auto ty = args.size() >= 2 ? number_operand(args[1]) : std::nullopt;
    auto tx = args.empty() ? std::nullopt : exact_number(args[0]);
    if (!ty || !tx) {
      // Where the text goes on is not known: words apart, as before.
      append_space(text_);
      run_.drawn = false;
      return;
    }
    double exact_ty = *exact_number(args[1]);
    if (sets_leading) leading_ = -exact_ty;
    move_line(*tx, exact_ty);
    if (std::fabs(*ty) > 0.01f) {
      new_line();
    } else {
      space_unless_kern();
    }
  }

  // Tm: a step of the line's height from the Tm before starts a new line;
  // on the same line, as a move by Td.
  void set_matrix(const std::vector<Operand>& args) {
    auto f = args.size() >= 6 ? number_operand(args[5]) : std::nullopt;
    if (!f) {
      append_space(text_);
      previous_tm_.reset();
      run_.drawn = false;
      return;
    }
    bool next_line = previous_tm_ && std::fabs(*f - *previous_tm_) > 0.5f;
    previous_tm_ = f;
    double m[6];
    bool complete = true;
    for (size_t i = 0; i < 6 && complete; ++i) {
      auto v = exact_number(args[i]);
      complete = v.has_value();
      m[i] = v.value_or(0);
    }
    if (complete) {
      tm_ = tlm_ = TextMatrix{m[0], m[1], m[2], m[3], m[4], m[5]};
    } else {
      run_.drawn = false;  // where text goes on is not known
    }
    if (next_line) {
      new_line();
    } else {
      space_unless_kern();
    }
  }

  // A space, unless the place text goes on from is on the line drawn so far
  // and within its reach: then the move was a kern, or the next piece of a
  // word set piece by piece.
  void space_unless_kern() {
    if (run_.drawn) {
      double dx = tm_.e - run_.end_x, dy = tm_.f - run_.end_y;
      double past_end = dx * run_.ux + dy * run_.uy;
      double off_line = std::fabs(dy * run_.ux - dx * run_.uy);
      double from_start = (tm_.e - run_.start_x) * run_.ux + (tm_.f - run_.start_y) * run_.uy;
      double gap = kWordGap * run_.size;
      if (past_end <= gap && from_start >= -gap && off_line <= gap) return;
    }
    append_space(text_);
  }

  // The text of one operand of Tj or TJ, and the place it moves text to.
  void show(const Operand& operand) {
    switch (operand.kind) {
      case Kind::String: show_string(operand.bytes); break;
      case Kind::Array:
        for (const Operand& item : operand.items) {
          if (text_.size() >= max_text_) break;
          show(item);
        }
        break;
      case Kind::Integer:
      case Kind::Real: {
        // A TJ number moves back by thousandths of the font size; one
        // forward wider than a word gap is a space.
        double n = *exact_number(operand);
        if (-n > kWordGapThousandths) append_space(text_);
        tm_ = tm_.moved(-n / 1000 * size_ * h_scale_, 0);
        break;
      }
      default: break;
    }
  }

  void show_string(const std::string& bytes) {
    if (text_.size() >= max_text_ || bytes.empty()) return;
    if (font_) fonts_.draw_with(*font_);
    if (!font_ || !font_->widths->known()) {
      // Without widths, where the text ends is not known.
      append_string_text(text_, bytes, encoding(), max_text_);
      run_.drawn = false;
      return;
    }
    const GlyphWidths& widths = *font_->widths;
    const size_t n = widths.code_bytes();
    const double gap = kWordGap * std::fabs(size_);
    // Character spacing wider than a kern sets every glyph apart; word
    // spacing that narrows a space below a gap makes it a kern (ghostscript
    // writes kerns so). Either way the string is read code by code.
    const bool apart = gap > 0 && char_space_ > gap;
    const bool narrow_spaces = gap > 0 && n == 1 && widths.width(' ') * size_ + char_space_ + word_space_ <= gap &&
                               bytes.find(' ') != std::string::npos;
    if (!apart && !narrow_spaces) append_string_text(text_, bytes, encoding(), max_text_);

    double scale = std::hypot(tm_.a, tm_.b);
    if (!run_.drawn) {
      run_.drawn = true;
      run_.start_x = tm_.e;
      run_.start_y = tm_.f;
      run_.ux = scale > 0 ? tm_.a / scale : 1;
      run_.uy = scale > 0 ? tm_.b / scale : 0;
    }
    run_.size = std::fabs(size_) * scale;
    for (size_t pos = 0; pos < bytes.size(); pos += n) {
      std::string_view piece = std::string_view(bytes).substr(pos, n);
      uint32_t code = 0;
      for (char ch : piece) code = (code << 8) | static_cast<unsigned char>(ch);
      if ((apart || narrow_spaces) && text_.size() < max_text_) {
        if (apart && pos > 0) append_space(text_);
        // One code may spell a long text: no more of it than the page has room for.
        piece_text_.clear();
        append_string_text(piece_text_, piece, encoding(), max_text_ - std::min(text_.size(), max_text_) + 1);
        if (!(narrow_spaces && piece_text_ == " ")) text::append_utf8_up_to(text_, piece_text_, max_text_);
      }
      double glyph = widths.width(code) * size_;
      double spacing = char_space_ + (n == 1 && code == 32 ? word_space_ : 0);
      TextMatrix end = tm_.moved(glyph * h_scale_, 0);
      run_.end_x = end.e;
      run_.end_y = end.f;
      tm_ = tm_.moved((glyph + spacing) * h_scale_, 0);
    }
  }

  const FontEncoding* encoding() const { return font_ ? &*font_->encoding : nullptr; }

  FontTable& fonts_;
  uint64_t max_text_;
  PageFont* font_ = nullptr;
  std::optional<float> previous_tm_;
  std::string text_;
  std::string piece_text_;  // one code's text, when a string is read code by code

  // The text state and where text goes, as far as words and lines need it.
  double size_ = 0;
  double char_space_ = 0;
  double word_space_ = 0;
  double h_scale_ = 1;
  double leading_ = 0;
  TextMatrix tm_, tlm_;
  DrawnRun run_;
};

}  // namespace

void append_line_break(std::string& text) {
  if (!text.empty() && text.back() != '\n') text += '\n';
}

void append_space(std::string& text) {
  if (!text.empty() && text.back() != ' ' && text.back() != '\n') text += ' ';
}

std::string extract_page_text(const Document& doc, ObjectId page, uint64_t max_decompressed_bytes,
                              uint64_t max_page_text_bytes, DocumentFonts& fonts) {
  DocumentFonts::Impl& shared = fonts.impl();
  shared.doc = &doc;
  shared.max_decompressed_bytes = max_decompressed_bytes;
  shared.kept.set_limits(kKeptFontsPerCap * max_decompressed_bytes, kReadAgainPerCap * max_decompressed_bytes);
  FontTable table(shared);
  Object page_dict = doc.fetch(page);
  if (page_dict.is(Kind::Dictionary)) {
    auto resources = doc.page_resources(page);
    if (!resources) return {};
    list_page_fonts(doc, *resources, table);
  }

  auto content = gather_content(doc, doc.fetch(page), max_decompressed_bytes);
  if (!content) return {};

  TextWalk walk(table, max_page_text_bytes);
  // Content that does not parse gives no text; content nested too deep to
  // read on keeps what was walked before that point.
  auto end = parse_content(*content, [&](const Operation& op) { return walk.apply(op); });
  if (end == ContentEnd::Malformed) return {};
  std::string text = walk.take();
  text.resize(text::utf8_cut_bytes(text, max_page_text_bytes).size());
  return text;
}

std::string extract_page_text(const Document& doc, ObjectId page, uint64_t max_decompressed_bytes,
                              uint64_t max_page_text_bytes) {
  DocumentFonts fonts;
  return extract_page_text(doc, page, max_decompressed_bytes, max_page_text_bytes, fonts);
}

}  // namespace mo::pdf
