#include "core/pdf/read.h"

#include <algorithm>

#include "core/base/text.h"
#include "core/pdf/page_text.h"
#include "core/pdf/document.h"

namespace mo::pdf {
namespace {

constexpr size_t kHeaderWindow = 1024;
constexpr size_t kMaxInfoStringBytes = 4096;
constexpr uint64_t kMaxXmpBytes = 1'048'576;

bool has_pdf_header(std::string_view bytes) {
  if (bytes.size() < 5) return false;
  return bytes.substr(0, kHeaderWindow).find("%PDF-") != std::string_view::npos;
}

std::vector<std::string> info_strings(const Document& doc, const PdfLimits& limits) {
  std::vector<std::string> out;
  auto entry = doc.trailer().get("Info");
  if (!entry) return out;
  auto info = doc.resolve(*entry);
  if (!info || !info->is(Kind::Dictionary)) return out;
  for (const auto& [key, value] : doc.entries_in_file_order(*info, limits.max_decompressed_bytes)) {
    // Only a string written in the dictionary itself counts, not one it refers to.
    if (!value.is(Kind::String)) continue;
    auto bytes = value.bytes();
    if (!bytes || bytes->size() > kMaxInfoStringBytes) continue;
    std::string decoded = decode_info_string(*bytes);
    // Only D, O and I lower-case to d, o and i (İ becomes i and a combining
    // dot), so comparing ASCII letters without case is Unicode lower case.
    if (text::iequals_ascii(key, "doi")) decoded.insert(0, "doi:");
    out.push_back(std::move(decoded));
  }
  return out;
}

std::optional<std::string> xmp_packet(const Document& doc, const PdfLimits& limits) {
  auto catalog = doc.catalog();
  if (!catalog) return std::nullopt;
  auto entry = catalog->get("Metadata");
  if (!entry) return std::nullopt;
  auto stream = doc.resolve(*entry);
  if (!stream || !stream->is(Kind::Stream)) return std::nullopt;
  uint64_t cap = std::min(kMaxXmpBytes, limits.max_decompressed_bytes);
  auto data = stream->has_filter() ? doc.decode_stream(*stream, cap) : doc.raw_stream(*stream, cap);
  if (!data) return std::nullopt;
  return text::to_valid_utf8(*data);
}

std::vector<PageText> page_texts(const Document& doc, const PdfLimits& limits) {
  std::vector<PageText> out;
  auto catalog = doc.catalog();
  if (!catalog || limits.max_pages == 0) return out;
  auto root = catalog->get("Pages");
  if (!root || !root->is(Kind::Reference)) return out;
  auto pages = doc.pages();
  if (!pages) return out;
  size_t n = std::min<size_t>(pages->size(), limits.max_pages);
  DocumentFonts fonts;  // the pages share what their fonts cost to read
  for (size_t i = 0; i < n; ++i) {
    out.push_back(PageText{static_cast<uint32_t>(i + 1),
                           extract_page_text(doc, (*pages)[i], limits.max_decompressed_bytes,
                                             limits.max_page_text_bytes, fonts)});
  }
  return out;
}

// ---- the helper's answer: a tag, then length-prefixed pieces ----

constexpr std::string_view kAnswerMagic = "MOPDF1";

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_bytes(std::string& out, std::string_view s) {
  put_u32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

class AnswerReader {
 public:
  explicit AnswerReader(std::string_view s) : s_(s) {}
  std::optional<uint32_t> u32() {
    if (s_.size() - pos_ < 4) return std::nullopt;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(s_[pos_ + i])) << (8 * i);
    pos_ += 4;
    return v;
  }
  std::optional<uint8_t> u8() {
    if (pos_ >= s_.size()) return std::nullopt;
    return static_cast<uint8_t>(s_[pos_++]);
  }
  std::optional<std::string> bytes() {
    auto n = u32();
    if (!n || s_.size() - pos_ < *n) return std::nullopt;
    std::string out(s_.substr(pos_, *n));
    pos_ += *n;
    return out;
  }
  bool literal(std::string_view l) {
    if (s_.substr(pos_, l.size()) != l) return false;
    pos_ += l.size();
    return true;
  }
  bool done() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

std::string decode_info_string(std::string_view bytes) {
  std::string out;
  if (bytes.size() < 2 || bytes[0] != '\xFE' || bytes[1] != '\xFF') {
    text::append_latin1(out, bytes);
    return out;
  }
  auto unit = [&](size_t i) {
    return static_cast<uint32_t>((static_cast<unsigned char>(bytes[i]) << 8) |
                                 static_cast<unsigned char>(bytes[i + 1]));
  };
  size_t end = 2 + (bytes.size() - 2) / 2 * 2;  // an odd last byte is dropped
  for (size_t i = 2; i < end; i += 2) {
    uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 2 < end) {
      uint32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        text::append_code_point(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    text::append_code_point(out, u);  // a lone surrogate becomes U+FFFD
  }
  return out;
}

PdfReadResult pdf_reader_thread(std::string bytes, const PdfLimits& limits) {
  if (!has_pdf_header(bytes)) return fail(ReadFailure::NotPdf);
  auto loaded = Document::load(std::move(bytes));
  if (!loaded) {
    // By QPDF's error code, not by its words: an unsupported security
    // handler's message also speaks of encryption.
    return fail(loaded.error().password ? ReadFailure::Encrypted : ReadFailure::Malformed);
  }
  // A document that loads was opened with the empty user password and is
  // decrypted, though QPDF leaves /Encrypt in its trailer.
  const Document& doc = *loaded;
  PdfText out;
  out.info = info_strings(doc, limits);
  out.xmp = xmp_packet(doc, limits);
  out.pages = page_texts(doc, limits);
  return out;
}

std::string encode_pdf_answer(const PdfReadResult& result) {
  std::string out(kAnswerMagic);
  if (!result) {
    out.push_back('F');
    out.push_back(static_cast<char>(result.error()));
    return out;
  }
  const PdfText& t = *result;
  out.push_back('T');
  put_u32(out, static_cast<uint32_t>(t.info.size()));
  for (const std::string& s : t.info) put_bytes(out, s);
  out.push_back(t.xmp ? '\1' : '\0');
  if (t.xmp) put_bytes(out, *t.xmp);
  put_u32(out, static_cast<uint32_t>(t.pages.size()));
  for (const PageText& p : t.pages) {
    put_u32(out, p.page);
    put_bytes(out, p.text);
  }
  return out;
}

std::optional<PdfReadResult> decode_pdf_answer(std::string_view answer) {
  AnswerReader r(answer);
  if (!r.literal(kAnswerMagic)) return std::nullopt;
  auto tag = r.u8();
  if (tag == 'F') {
    auto code = r.u8();
    if (!code || !r.done()) return std::nullopt;
    switch (static_cast<ReadFailure>(*code)) {
      case ReadFailure::NotPdf:
      case ReadFailure::Encrypted:
      case ReadFailure::Malformed:
      case ReadFailure::TimedOut:
      case ReadFailure::Io:
        return PdfReadResult(fail(static_cast<ReadFailure>(*code)));
      default:
        return std::nullopt;
    }
  }
  if (tag != 'T') return std::nullopt;
  PdfText t;
  auto n_info = r.u32();
  if (!n_info) return std::nullopt;
  for (uint32_t i = 0; i < *n_info; ++i) {
    auto s = r.bytes();
    if (!s) return std::nullopt;
    t.info.push_back(std::move(*s));
  }
  auto has_xmp = r.u8();
  if (!has_xmp || *has_xmp > 1) return std::nullopt;
  if (*has_xmp == 1) {
    t.xmp = r.bytes();
    if (!t.xmp) return std::nullopt;
  }
  auto n_pages = r.u32();
  if (!n_pages) return std::nullopt;
  for (uint32_t i = 0; i < *n_pages; ++i) {
    auto page = r.u32();
    auto text = page ? r.bytes() : std::nullopt;
    if (!text) return std::nullopt;
    t.pages.push_back(PageText{*page, std::move(*text)});
  }
  if (!r.done()) return std::nullopt;
  return PdfReadResult(std::move(t));
}

uint64_t pdf_answer_cap(const PdfLimits& limits) {
  // Info strings are at most 4,096 bytes each but may be many; 32 MiB of
  // them is far past any real document. Page texts and the XMP packet
  // (U+FFFD may triple invalid bytes) are bounded by the limits.
  uint64_t pages = text::sat_mul(limits.max_pages, text::sat_add(limits.max_page_text_bytes, uint64_t{8}));
  uint64_t xmp = 3 * std::min(kMaxXmpBytes, limits.max_decompressed_bytes) + 5;
  return text::sat_add(text::sat_add(uint64_t{33'554'432}, pages), xmp);
}

}  // namespace mo::pdf
