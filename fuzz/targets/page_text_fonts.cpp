// Page text through fonts with ToUnicode maps and width arrays. The input's
// parts (cut at record separators): a ToUnicode CMap, the items of a /W
// array, the items of a /Widths array, and the content of two pages. Two
// composite fonts share the map and the widths, and a simple font has the
// /Widths; a page lists each font under two names.
//
// Page text is whole UTF-8 within its cap and holds no ligature of
// U+FB00 to U+FB06. It reads the same whether the fonts share one map and
// one width array or each has its own copies, and whether a page's fonts
// were read by an earlier page or afresh.
#include <string>
#include <vector>

#include "core/base/text.h"
#include "core/pdf/document.h"
#include "core/pdf/page_text.h"
#include "fuzz/fuzz.h"

using namespace mo;

namespace {

constexpr uint64_t kMaxDecoded = 1 << 20;
constexpr uint64_t kMaxText = 4096;

std::string stream(std::string_view dict_entries, std::string_view data) {
  return "<< " + std::string(dict_entries) + " /Length " + std::to_string(data.size()) + " >>\nstream\n" +
         std::string(data) + "\nendstream";
}

// Objects 1 to N in order, with a cross-reference table.
std::string pdf_of(const std::vector<std::string>& objects) {
  std::string out = "%PDF-1.7\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t o : offsets) {
    std::string n = std::to_string(o);
    out += std::string(10 - n.size(), '0') + n + " 00000 n \n";
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// Two pages with the same fonts. With `shared`, the second composite font
// refers to the first one's map and widths; without, to copies of them.
std::string document(std::string_view cmap, std::string_view w, std::string_view widths,
                     std::string_view page1, std::string_view page2, bool shared) {
  const std::string fonts = "/Resources << /Font << /A 5 0 R /B 6 0 R /C 5 0 R /D 6 0 R /S 7 0 R /T 7 0 R >> >>";
  std::vector<std::string> o = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
      "<< /Type /Page /Parent 2 0 R " + fonts + " /Contents 10 0 R >>",
      "<< /Type /Page /Parent 2 0 R " + fonts + " /Contents 11 0 R >>",
      "<< /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H /ToUnicode 8 0 R "
      "/DescendantFonts [9 0 R] >>",
      shared ? "<< /Type /Font /Subtype /Type0 /BaseFont /Y /Encoding /Identity-H /ToUnicode 8 0 R "
               "/DescendantFonts [9 0 R] >>"
             : "<< /Type /Font /Subtype /Type0 /BaseFont /Y /Encoding /Identity-H /ToUnicode 12 0 R "
               "/DescendantFonts [13 0 R] >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Z /FirstChar 32 /Widths [" + std::string(widths) + "] >>",
      stream("", cmap),
      "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /X /DW 1000 /W [" + std::string(w) + "] >>",
      stream("", page1),
      stream("", page2),
      stream("", cmap),
      "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /X /DW 1000 /W [" + std::string(w) + "] >>",
  };
  return pdf_of(o);
}

// Numbers and arrays of them: brackets that pair, and nothing that starts
// another kind of object or a comment.
bool plain_items(std::string_view items) {
  int depth = 0;
  for (char c : items) {
    if (c == '[') ++depth;
    if (c == ']' && --depth < 0) return false;
    if (c == '<' || c == '>' || c == '(' || c == ')' || c == '/' || c == '%' || c == '{' || c == '}') return false;
  }
  return depth == 0;
}

bool has_ligature(std::string_view text) {
  for (size_t at = text.find("\xEF\xAC"); at != std::string_view::npos; at = text.find("\xEF\xAC", at + 1)) {
    if (at + 2 < text.size() && static_cast<unsigned char>(text[at + 2]) <= 0x86) return true;
  }
  return false;
}

// Each page's text with fonts shared across the pages, then each page's
// text read afresh, which must be the same.
std::vector<std::string> page_texts(std::string bytes) {
  auto doc = pdf::Document::load(std::move(bytes));
  if (!doc) return {};
  auto pages = doc->pages();
  if (!pages) return {};
  std::vector<std::string> out;
  pdf::DocumentFonts fonts;
  for (pdf::ObjectId page : *pages) {
    std::string text = pdf::extract_page_text(*doc, page, kMaxDecoded, kMaxText, fonts);
    FUZZ_CHECK(text.size() <= kMaxText, text);
    FUZZ_CHECK(text::is_valid_utf8(text), text);
    FUZZ_CHECK(!has_ligature(text), text);
    out.push_back(std::move(text));
  }
  for (size_t i = 0; i < pages->size(); ++i) {
    FUZZ_CHECK(pdf::extract_page_text(*doc, (*pages)[i], kMaxDecoded, kMaxText) == out[i],
               "a page reads otherwise with the fonts an earlier page read");
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 200'000) return 0;
  auto parts = fuzz::split_parts(fuzz::as_text(data, size), 5);
  parts.resize(5);
  // The width items are written into their arrays as given: items that
  // would end an array or its font early build another document.
  for (size_t i = 1; i < 3; ++i) {
    if (!plain_items(parts[i])) return 0;
  }
  auto shared = page_texts(document(parts[0], parts[1], parts[2], parts[3], parts[4], true));
  auto copied = page_texts(document(parts[0], parts[1], parts[2], parts[3], parts[4], false));
  FUZZ_CHECK(shared == copied, "fonts that share a map or widths read otherwise than with copies");
  return 0;
}
