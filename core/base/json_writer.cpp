#include "core/base/json_writer.h"

#include <charconv>
#include <cstring>

#include "core/base/json.h"
#include "core/base/text.h"

namespace mo::json {

// Strings that need escaping, or whose UTF-8 must be checked, go through the
// serializer to_compact itself uses, kept for the whole text.
struct CompactWriter::Escaper {
  explicit Escaper(std::string& out)
      : serializer(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                   nlohmann::detail::error_handler_t::replace) {}
  nlohmann::detail::serializer<OrderedJson> serializer;
  OrderedJson value = std::string();
};

CompactWriter::CompactWriter(std::string& out) : out_(out) {}
CompactWriter::~CompactWriter() { flush(); }

void CompactWriter::flush() {
  out_.append(buf_, static_cast<size_t>(at_ - buf_));
  at_ = buf_;
}

void CompactWriter::raw_long(std::string_view json) {
  flush();
  if (json.size() <= sizeof buf_) return raw(json);
  out_.append(json);
}

namespace {

// Whether the text holds a control character, a quote or a backslash.
bool needs_escape(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  auto has_byte_below = [](uint64_t w, uint64_t n) { return (w - kOnes * n) & ~w & kHigh; };
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (has_byte_below(w, 0x20) || has_byte_below(w ^ (kOnes * '"'), 1) ||
        has_byte_below(w ^ (kOnes * '\\'), 1))
      return true;
  }
  for (; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '\\') return true;
  }
  return false;
}

}  // namespace

void CompactWriter::string(std::string_view s) {
  // Well-formed UTF-8 with nothing to escape is printed as it stands.
  if (!needs_escape(s) && text::is_valid_utf8(s)) {
    if (s.size() + 2 <= static_cast<size_t>(end_ - at_)) {
      *at_++ = '"';
      if (!s.empty()) std::memcpy(at_, s.data(), s.size());
      at_ += s.size();
      *at_++ = '"';
      return;
    }
    raw("\"");
    raw_long(s);
    raw("\"");
    return;
  }
  flush();
  if (!escaper_) escaper_ = std::make_unique<Escaper>(out_);
  escaper_->value.get_ref<std::string&>().assign(s);
  escaper_->serializer.dump(escaper_->value, false, false, 0);
}

}  // namespace mo::json
