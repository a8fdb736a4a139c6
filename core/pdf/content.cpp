// Content streams are read with our own lexer (lexer.h): a page's content
// can be megabytes of numbers, and QPDF's tokenizer cost several times the
// walk itself. Only where an inline image's data ends is still QPDF's to
// find (inline_image_end).
#include "core/pdf/content.h"

#include <optional>

#include "core/pdf/lexer.h"
#include "core/pdf/number.h"

namespace mo::pdf {
namespace {

// ---- operations ----

// Content is read whole, however many operations it holds: the caller caps
// its bytes. What one operation may hold is capped here, since each operand
// costs far more memory than the bytes it was written in: past
// kMaxOperands (counted inside its arrays and dictionaries too), the
// operation's further operands are read and dropped, and the operation is
// delivered with those it holds.
constexpr size_t kMaxNesting = 256;
constexpr size_t kMaxOperands = 100'000;

class ContentParser {
 public:
  ContentParser(std::string_view bytes, const std::function<bool(const Operation&)>& visit)
      : bytes_(bytes), lexer_(bytes), visit_(visit) {}

  ContentEnd run() {
    while (true) {
      Tok t = lexer_.next();
      switch (t) {
        case Tok::End:
          return stack_.empty() && !in_inline_image_dict_ ? ContentEnd::Complete : ContentEnd::Malformed;
        case Tok::Bad:
        case Tok::Brace:
          return ContentEnd::Malformed;
        case Tok::ArrayOpen:
        case Tok::DictOpen: {
          if (stack_.size() >= kMaxNesting) return ContentEnd::CutShort;
          bool dropped = !admit();
          stack_.emplace_back();
          stack_.back().dropped = dropped;
          stack_.back().value.kind = t == Tok::ArrayOpen ? Kind::Array : Kind::Dictionary;
          break;
        }
        case Tok::ArrayClose:
        case Tok::DictClose: {
          Kind want = t == Tok::ArrayClose ? Kind::Array : Kind::Dictionary;
          if (stack_.empty() || stack_.back().value.kind != want) return ContentEnd::Malformed;
          if (want == Kind::Dictionary && stack_.back().count % 2 != 0) return ContentEnd::Malformed;
          Open done = std::move(stack_.back());
          stack_.pop_back();
          if (Operand* o = slot(!done.dropped)) *o = std::move(done.value);
          break;
        }
        case Tok::Keyword:
          // An operator inside an array or dictionary.
          if (!stack_.empty()) return ContentEnd::Malformed;
          if (!operator_(lexer_.text())) return ContentEnd::Malformed;
          break;
        default:
          if (!scalar(t)) return ContentEnd::Malformed;
      }
    }
  }

 private:
  // An array or dictionary whose end has not been read yet.
  struct Open {
    Operand value;
    size_t count = 0;      // elements read, dropped ones included
    bool dropped = false;  // begun past the cap: it and all it holds are dropped
  };

  // Whether an operand of this kind may come next: a dictionary's keys are
  // names.
  bool is_value_slot(Kind kind) const {
    return stack_.empty() || stack_.back().value.kind != Kind::Dictionary || stack_.back().count % 2 != 0 ||
           kind == Kind::Name;
  }

  bool scalar(Tok t) {
    Kind kind = Kind::Null;
    switch (t) {
      case Tok::Integer: kind = Kind::Integer; break;
      case Tok::Real: kind = Kind::Real; break;
      case Tok::Name: kind = Kind::Name; break;
      case Tok::String: kind = Kind::String; break;
      case Tok::Bool: kind = Kind::Boolean; break;
      case Tok::Null: kind = Kind::Null; break;
      default: return false;
    }
    if (!is_value_slot(kind)) return false;  // a dictionary key that is not a name
    Operand* o = slot(admit());
    if (!o) return true;
    switch (t) {
      case Tok::Integer:
        if (auto v = parse_number<int64_t>(lexer_.text())) {
          o->kind = Kind::Integer;
          o->integer = *v;
        } else {
          // Past 64 bits: kept as a real, as readers do.
          o->kind = Kind::Real;
          o->real = parse_number<double>(lexer_.text()).value_or(0);
        }
        break;
      case Tok::Real:
        o->kind = Kind::Real;
        o->real = parse_number<double>(lexer_.text()).value_or(0);
        break;
      case Tok::Name:
      case Tok::String:
        o->kind = kind;
        o->bytes = lexer_.value();
        break;
      case Tok::Bool:
        o->kind = Kind::Boolean;
        o->boolean = lexer_.text() == "true";
        break;
      default:
        o->kind = Kind::Null;
    }
    return true;
  }

  // Whether the next operand is kept: the operation holds fewer than
  // kMaxOperands, it is not inside a dropped array or dictionary, and the
  // visitor still wants operations.
  bool admit() {
    if (!visiting_ || held_ >= kMaxOperands || (!stack_.empty() && stack_.back().dropped)) return false;
    ++held_;
    return true;
  }

  // Counts one more element of the open array or dictionary and gives the
  // place of a kept operand, or null for a dropped one.
  Operand* slot(bool kept) {
    if (!stack_.empty()) {
      ++stack_.back().count;
      return kept ? &stack_.back().value.items.emplace_back() : nullptr;
    }
    return kept ? &current_.operands.emplace_back() : nullptr;
  }

  bool operator_(std::string_view op) {
    held_ = 0;
    if (op == "BI") {
      if (in_inline_image_dict_) return false;
      in_inline_image_dict_ = true;
      current_.operands.clear();
      return true;
    }
    if (op == "ID") {
      if (!in_inline_image_dict_) return false;
      return inline_image();
    }
    if (in_inline_image_dict_) return false;
    deliver(op);
    return true;
  }

  // After "ID": one white-space byte, the image data, then "EI".
  bool inline_image() {
    in_inline_image_dict_ = false;
    current_.operands.clear();
    auto end = inline_image_end(bytes_, lexer_.position());
    if (!end) return false;
    lexer_.seek(*end);
    deliver("BI");
    return true;
  }

  // Hands the operation to the visitor, then empties it. The operand list
  // keeps its room: operations of many operands follow one another in real
  // content, and growing the list anew for each costs more than reading them.
  void deliver(std::string_view op) {
    if (visiting_) {
      current_.op.assign(op);
      visiting_ = visit_(current_);
    }
    current_.operands.clear();
  }

  std::string_view bytes_;
  Lexer lexer_;
  const std::function<bool(const Operation&)>& visit_;
  std::vector<Open> stack_;
  Operation current_;
  size_t held_ = 0;  // operands the operation under way holds, nested ones included
  bool in_inline_image_dict_ = false;
  bool visiting_ = true;
};

}  // namespace

ContentEnd parse_content(std::string_view bytes, const std::function<bool(const Operation&)>& visit) {
  try {
    return ContentParser(bytes, visit).run();
  } catch (...) {
    return ContentEnd::Malformed;
  }
}

}  // namespace mo::pdf
