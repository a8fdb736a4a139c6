#include "core/pdf/page_text.h"

#include <cmath>
#include <map>
#include <optional>
#include <vector>

#include "core/base/text.h"
#include "core/pdf/encoding.h"

namespace mo::pdf {
namespace {

constexpr size_t kMaxContentsChain = 128;

using FontTable = std::map<std::string, FontEncoding, std::less<>>;

FontTable page_fonts(const Document& doc, const std::vector<Object>& resources,
                     uint64_t max_decompressed_bytes) {
  FontTable table;
  for (const Object& res : resources) {
    auto fonts_entry = res.get("Font");
    if (!fonts_entry) continue;
    auto fonts = doc.resolve(*fonts_entry);
    if (!fonts || !fonts->is(Kind::Dictionary)) continue;
    for (const auto& [name, value] : fonts->entries()) {
      if (table.contains(name)) continue;
      auto font = doc.resolve(value);
      if (!font || !font->is(Kind::Dictionary)) continue;
      if (auto enc = page_font_encodings(doc, *font, max_decompressed_bytes)) {
        table.emplace(name, std::move(*enc));
      }
    }
  }
  return table;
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

class TextWalk {
 public:
  TextWalk(const FontTable& fonts, uint64_t max_text) : fonts_(fonts), max_text_(max_text) {}

  bool apply(const Operation& op) {
    if (text_.size() >= max_text_) return false;
    const auto& args = op.operands;
    const std::string& o = op.op;
    if (o == "BT" || o == "ET" || o == "T*") {
      append_line_break(text_);
    } else if (o == "'" || o == "\"") {
      append_line_break(text_);
      if (!args.empty()) append_operand_text(text_, args.back(), font_, max_text_);
    } else if (o == "Tj" || o == "TJ") {
      for (const Operand& a : args) append_operand_text(text_, a, font_, max_text_);
    } else if (o == "Td" || o == "TD") {
      auto ty = args.size() >= 2 ? number_operand(args[1]) : std::nullopt;
      if (ty && std::fabs(*ty) > 0.01f) {
        append_line_break(text_);
      } else {
        append_space(text_);
      }
    } else if (o == "Tm") {
      auto f = args.size() >= 6 ? number_operand(args[5]) : std::nullopt;
      if (!f) {
        append_space(text_);
        previous_tm_.reset();
      } else {
        if (previous_tm_ && std::fabs(*f - *previous_tm_) > 0.5f) {
          append_line_break(text_);
        } else {
          append_space(text_);
        }
        previous_tm_ = f;
      }
    } else if (o == "Tf") {
      font_ = nullptr;
      if (!args.empty() && args[0].kind == Kind::Name) {
        if (auto it = fonts_.find(args[0].bytes); it != fonts_.end()) font_ = &it->second;
      }
    }
    return true;
  }

  std::string take() { return std::move(text_); }

 private:
  const FontTable& fonts_;
  uint64_t max_text_;
  const FontEncoding* font_ = nullptr;
  std::optional<float> previous_tm_;
  std::string text_;
};

}  // namespace

void append_line_break(std::string& text) {
  if (!text.empty() && text.back() != '\n') text += '\n';
}

void append_space(std::string& text) {
  if (!text.empty() && text.back() != ' ' && text.back() != '\n') text += ' ';
}

void append_operand_text(std::string& text, const Operand& operand, const FontEncoding* font,
                         size_t max_bytes) {
  switch (operand.kind) {
    case Kind::String:
      if (!font || !font->decode(operand.bytes, text, max_bytes)) {
        text::append_latin1(text, operand.bytes, max_bytes);
      }
      break;
    case Kind::Array:
      for (const Operand& item : operand.items) {
        if (text.size() >= max_bytes) break;
        append_operand_text(text, item, font, max_bytes);
      }
      break;
    case Kind::Integer:
      if (operand.integer < -150) append_space(text);
      break;
    case Kind::Real:
      if (operand.real < -150.0) append_space(text);
      break;
    default:
      break;
  }
}

std::string extract_page_text(const Document& doc, ObjectId page,
                              uint64_t max_decompressed_bytes, uint64_t max_page_text_bytes) {
  FontTable fonts;
  Object page_dict = doc.fetch(page);
  if (page_dict.is(Kind::Dictionary)) {
    auto resources = doc.page_resources(page);
    if (!resources) return {};
    fonts = page_fonts(doc, *resources, max_decompressed_bytes);
  }

  auto content = gather_content(doc, doc.fetch(page), max_decompressed_bytes);
  if (!content) return {};

  TextWalk walk(fonts, max_page_text_bytes);
  // Content that does not parse gives no text; content nested too deep to
  // read on keeps what was walked before that point.
  auto end = parse_content(*content, [&](const Operation& op) { return walk.apply(op); });
  if (end == ContentEnd::Malformed) return {};
  std::string text = walk.take();
  text.resize(text::utf8_cut_bytes(text, max_page_text_bytes).size());
  return text;
}

}  // namespace mo::pdf
