// Page text through fonts with ToUnicode maps and width arrays. The input's
// parts (cut at record separators): a ToUnicode CMap, the items of a /W
// array, the items of a /Widths array, and the content of two pages. Two
// composite fonts share the map and the widths, and a simple font has the
// /Widths; a page lists each font under two names.
//
// Page text is whole UTF-8 within its cap and holds no ligature of
// U+FB00 to U+FB06. It reads the same whether the fonts share one map and
// one width array or each has its own copies (the width array an object
// of its own, read from its text, where it holds only numbers), and
// whether a page's fonts were read by an earlier page or afresh.
//
// The same document spelled otherwise reads the same text at about the
// same processor time: the map's entries in blocks of any size, the width
// array an object of its own whose numbers are each an object named by
// reference, among comments, and the fonts and their parts in an object
// stream. Neither spelling costs a multiple of the other's time.
//
// The map's codespace ranges, copied over and over with their bytes moved
// until there are thousands of them, split codes as trying every range in
// turn does: the page contents' bytes and the ranges' bounds, each byte
// moved by one, are the codes tried.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <time.h>

#include "core/base/text.h"
#include "core/pdf/document.h"
#include "core/pdf/lexer.h"
#include "core/pdf/page_text.h"
#include "core/pdf/to_unicode.h"
#include "core/pdf/number.h"
#include "fuzz/fuzz.h"
#include "tests/support/plain_codespace.h"
#include "tests/support/raw_pdf.h"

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
// refers to the first one's map and widths; without, to copies of them,
// the widths in an object of their own with `own_w`, read from its text.
std::string document(std::string_view cmap, std::string_view w, std::string_view widths,
                     std::string_view page1, std::string_view page2, bool shared, bool own_w) {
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
      own_w ? "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /X /DW 1000 /W 14 0 R >>"
            : "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /X /DW 1000 /W [" + std::string(w) + "] >>",
      "[" + std::string(w) + "]",
  };
  return pdf_of(o);
}

// Only numbers of up to 18 digits and arrays of them: what QPDF reads the
// same in an object of its own and written into a dictionary.
bool numbers_only(std::string_view items) {
  size_t digits = 0;
  for (char c : items) {
    digits = c >= '0' && c <= '9' ? digits + 1 : 0;
    if (digits > 18) return false;
    if (!(digits > 0 || c == '.' || c == '+' || c == '-' || c == '[' || c == ']' || c == ' ' || c == '\n')) return false;
  }
  return true;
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

// ---- the same document, spelled otherwise ----

bool hex_code(pdf::Tok t, const pdf::Lexer& lexer) {
  return t == pdf::Tok::String && lexer.hex() && !lexer.value().empty() && lexer.value().size() <= 4;
}

// The map with the entries of each codespacerange, bfchar and bfrange
// section cut into blocks of `per_block`, up to the first section whose
// entries are not all well formed (two codes of one length; a code and a
// text or a glyph name; two codes and a text or an array of texts and
// names) or that does not end; from there on the map stays as written.
std::string reblocked(std::string_view cmap, size_t per_block) {
  pdf::Lexer lexer(cmap);
  std::string out;
  size_t copied = 0;
  for (;;) {
    const size_t before = lexer.position();
    pdf::Tok t = lexer.next();
    if (t == pdf::Tok::End) break;
    if (t != pdf::Tok::Keyword) continue;
    std::string name;
    if (lexer.text() == "begincodespacerange") name = "codespacerange";
    if (lexer.text() == "beginbfchar") name = "bfchar";
    if (lexer.text() == "beginbfrange") name = "bfrange";
    if (name.empty()) continue;
    std::vector<std::string_view> entries;
    bool ok = true;
    for (;;) {
      const size_t start = lexer.position();
      pdf::Tok a = lexer.next();
      if (a == pdf::Tok::Keyword && lexer.text() == "end" + name) break;
      if (!hex_code(a, lexer)) {
        ok = false;
        break;
      }
      const size_t length = lexer.value().size();
      pdf::Tok b = lexer.next();
      if (name == "bfchar") {
        ok = (b == pdf::Tok::String && lexer.hex()) || b == pdf::Tok::Name;
      } else {
        ok = hex_code(b, lexer) && lexer.value().size() == length;
        if (ok && name == "bfrange") {
          pdf::Tok c = lexer.next();
          if (c == pdf::Tok::ArrayOpen) {
            for (c = lexer.next(); c == pdf::Tok::Name || (c == pdf::Tok::String && lexer.hex()); c = lexer.next()) {
            }
            ok = c == pdf::Tok::ArrayClose;
          } else {
            ok = c == pdf::Tok::String && lexer.hex();
          }
        }
      }
      if (!ok) break;
      entries.push_back(cmap.substr(start, lexer.position() - start));
    }
    // A section that is not well formed may run on past its end, taking
    // in what follows: from there on, the map stays as written.
    if (!ok) break;
    out += cmap.substr(copied, before - copied);
    for (size_t at = 0; at == 0 || at < entries.size(); at += per_block) {
      const size_t n = std::min(per_block, entries.size() - at);
      out += at > 0 ? "\n" + std::to_string(n) + " begin" : " begin";
      out += name;
      for (size_t k = at; k < at + n; ++k) out += entries[k];
      out += "\nend" + name;
    }
    copied = lexer.position();
  }
  return out + std::string(cmap.substr(copied));
}

// The width items with each number that reads as one an object of its own,
// named by reference: its objects (from `first` on) added to `objects`.
std::string numbers_by_reference(std::string_view items, int first, std::vector<test::RawObject>& objects) {
  std::string out;
  size_t at = 0;
  while (at < items.size()) {
    size_t end = at;
    while (end < items.size() && items[end] != ' ' && items[end] != '\n' && items[end] != '[' && items[end] != ']') ++end;
    if (end == at) {
      out += items[at++];
      continue;
    }
    std::string_view token = items.substr(at, end - at);
    if (pdf::parse_number<double>(token)) {
      const int num = first + static_cast<int>(objects.size());
      objects.push_back({num, std::string(token)});
      out += std::to_string(num) + " 0 R";
    } else {
      out += token;
    }
    at = end;
  }
  return out;
}

// document()'s fonts with copies of the map, written otherwise.
std::string spelled_otherwise(std::string_view cmap, std::string_view w, std::string_view widths,
                              std::string_view page1, std::string_view page2, bool w_by_reference) {
  const std::string fonts = "/Resources << /Font << /A 5 0 R /B 6 0 R /C 5 0 R /D 6 0 R /S 7 0 R /T 7 0 R >> >>";
  auto stream = [](std::string_view data) {
    return "<< /Length " + std::to_string(data.size()) + " >>\nstream\n" + std::string(data) + "\nendstream";
  };
  // Where the items hold more than numbers, QPDF may read them otherwise
  // in an object of their own: then they stay written into the fonts.
  std::vector<test::RawObject> numbers;
  const std::string own_w = w_by_reference ? "[% widths\n" + numbers_by_reference(w, 100, numbers) + "\n% end\n]"
                                           : "[" + std::string(w) + "]";
  const std::string w_entry = w_by_reference ? "14 0 R" : own_w;
  std::vector<test::RawObject> packed = {
      {1, "<< /Type /Catalog /Pages 2 0 R >>"},
      {2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>"},
      {3, "<< /Type /Page /Parent 2 0 R " + fonts + " /Contents 10 0 R >>"},
      {4, "<< /Type /Page /Parent 2 0 R " + fonts + " /Contents 11 0 R >>"},
      {5, "<< /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H /ToUnicode 8 0 R "
          "/DescendantFonts [9 0 R] >>"},
      {6, "<< /Type /Font /Subtype /Type0 /BaseFont /Y /Encoding /Identity-H /ToUnicode 12 0 R "
          "/DescendantFonts [13 0 R] >>"},
      {7, "<< /Type /Font /Subtype /Type1 /BaseFont /Z /FirstChar 32 /Widths [" + std::string(widths) + "] >>"},
      {9, "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /X /DW 1000 /W " + w_entry + " >>"},
      {13, "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /X /DW 1000 /W " + w_entry + " >>"},
      {14, own_w},
  };
  packed.insert(packed.end(), numbers.begin(), numbers.end());
  std::vector<test::RawObject> plain = {
      {8, stream(reblocked(cmap, 1 + page1.size() % 100))},
      {10, stream(page1)},
      {11, stream(page2)},
      {12, stream(reblocked(cmap, 1))},
  };
  return test::pdf_with_object_stream(plain, packed, "/Root 1 0 R");
}

double cpu_now() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// ---- codespace ranges, many of them ----

using Range = test::CodespaceRange;

// The codespace ranges of a map as written: pairs of hexadecimal strings
// of one length between begincodespacerange and endcodespacerange.
std::vector<Range> codespace_of(std::string_view cmap) {
  std::vector<Range> out;
  pdf::Lexer lexer(cmap);
  bool inside = false;
  std::optional<std::string> low;
  for (pdf::Tok t = lexer.next(); t != pdf::Tok::End; t = lexer.next()) {
    if (t == pdf::Tok::Keyword) {
      if (lexer.text() == "begincodespacerange") inside = true;
      if (lexer.text() == "endcodespacerange") inside = false;
      low.reset();
      continue;
    }
    if (!inside) continue;
    if (t != pdf::Tok::String || !lexer.hex()) {
      low.reset();
      continue;
    }
    if (!low) {
      low = lexer.value();
      continue;
    }
    if (low->size() == lexer.value().size() && !low->empty() && low->size() <= 4) {
      out.push_back({*low, lexer.value()});
    }
    low.reset();
  }
  return out;
}

// The ranges copied until there are about `want`, each copy's bytes moved
// by its own amount (bounds that wrap make ranges that hold nothing).
std::vector<Range> copied(const std::vector<Range>& ranges, size_t want) {
  std::vector<Range> out = ranges;
  for (uint32_t copy = 1; out.size() < want; ++copy) {
    for (const Range& r : ranges) {
      Range moved = r;
      for (size_t i = 0; i < r.lo.size(); ++i) {
        auto by = static_cast<char>((copy * (2 * i + 1) * 37) >> (copy % 3));
        moved.lo[i] = static_cast<char>(moved.lo[i] + by);
        moved.hi[i] = static_cast<char>(moved.hi[i] + by);
      }
      out.push_back(moved);
    }
  }
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

size_t utf8_length(char lead) {
  auto c = static_cast<unsigned char>(lead);
  return c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
}

// The lengths of the codes `bytes` splits into, trying each range in turn
// from the shortest length; nullopt when they do not split.
std::optional<std::string> plain_split(const std::vector<Range>& ranges, std::string_view bytes) {
  std::string lengths;
  for (size_t pos = 0; pos < bytes.size();) {
    auto len = test::plain_code_length(ranges, bytes, pos);
    if (!len) return std::nullopt;
    lengths += static_cast<char>('0' + *len);
    pos += *len;
  }
  return lengths;
}

void check_many_ranges(std::string_view cmap, std::string_view page1, std::string_view page2) {
  auto given = codespace_of(cmap);
  if (given.empty() || given.size() > 200) return;
  auto ranges = copied(given, 3'000);
  // A map of the ranges in which a code of each length reads as its
  // length's digit and one more character.
  std::string text = std::to_string(ranges.size()) + " begincodespacerange\n";
  std::array<bool, 5> lengths{};
  for (const Range& r : ranges) {
    text += "<" + hex(r.lo) + "><" + hex(r.hi) + ">";
    lengths[r.lo.size()] = true;
  }
  text += "\nendcodespacerange\n";
  for (size_t len = 1; len <= 4; ++len) {
    if (!lengths[len]) continue;
    text += "1 beginbfrange <" + std::string(2 * len, '0') + "> <" + std::string(2 * len, 'F') + "> <00" +
            hex(std::string(1, static_cast<char>('0' + len))) + "0041> endbfrange\n";
  }
  auto map = pdf::ToUnicodeMap::parse(text);
  FUZZ_CHECK(map.has_value(), "a map of many ranges reads as none");
  std::vector<std::string> codes;
  for (std::string_view page : {page1, page2}) {
    for (size_t at = 0; at < page.size() && codes.size() < 200; at += 6) codes.emplace_back(page.substr(at, 6));
  }
  for (size_t k = 0; k < given.size() && k < 50; ++k) {
    for (const std::string& bound : {given[k].lo, given[k].hi}) {
      codes.push_back(bound);
      for (size_t i = 0; i < bound.size(); ++i) {
        for (int by : {-1, 1}) {
          std::string moved = bound;
          moved[i] = static_cast<char>(moved[i] + by);
          codes.push_back(moved);
        }
      }
    }
  }
  // Each code twice, the second time as the index may remember it.
  const size_t told = codes.size();
  codes.insert(codes.end(), codes.begin(), codes.begin() + static_cast<ptrdiff_t>(told));
  for (const std::string& code : codes) {
    std::string out;
    bool split = map->decode(code, out, SIZE_MAX);
    auto want = plain_split(ranges, code);
    FUZZ_CHECK(split == want.has_value(), "the index splits where trying each range does not: " + hex(code));
    if (!split) continue;
    std::string digits;
    for (size_t i = 0, n = 0; i < out.size(); ++n) {
      if (n % 2 == 0) digits += out[i];
      i += utf8_length(out[i]);
    }
    FUZZ_CHECK(digits == *want, "the index splits otherwise than trying each range: " + hex(code));
  }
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
  const bool own_w = numbers_only(parts[1]);
  auto shared = page_texts(document(parts[0], parts[1], parts[2], parts[3], parts[4], true, false));
  const std::string plain = document(parts[0], parts[1], parts[2], parts[3], parts[4], false, own_w);
  const std::string spelled = spelled_otherwise(parts[0], parts[1], parts[2], parts[3], parts[4], own_w);
  std::vector<std::string> copies, otherwise;
  double copies_cpu = 0, otherwise_cpu = 0;
  auto read_both = [&] {
    double start = cpu_now();
    copies = page_texts(plain);
    const double c = cpu_now() - start;
    start = cpu_now();
    otherwise = page_texts(spelled);
    const double o = cpu_now() - start;
    copies_cpu = copies_cpu == 0 ? c : std::min(copies_cpu, c);
    otherwise_cpu = otherwise_cpu == 0 ? o : std::min(otherwise_cpu, o);
  };
  auto comparable = [&] {
    return otherwise_cpu <= 4 * copies_cpu + 0.05 && copies_cpu <= 4 * otherwise_cpu + 0.05;
  };
  read_both();
  FUZZ_CHECK(shared == copies, "fonts that share a map or widths read otherwise than with copies, or "
                              "widths of their own object otherwise than written into the font");
  FUZZ_CHECK(otherwise == copies, "the document spelled otherwise reads otherwise: \"" +
                                      (otherwise.empty() ? std::string() : otherwise[0]) + "\" against \"" +
                                      (copies.empty() ? std::string() : copies[0]) + "\" on its first page");
  // A busy machine can stretch one reading: the least of three of each.
  for (int again = 0; again < 2 && !comparable(); ++again) read_both();
  FUZZ_CHECK(comparable(), "one spelling costs a multiple of the other's time: " + std::to_string(otherwise_cpu) +
                               " s against " + std::to_string(copies_cpu) + " s");
  check_many_ranges(parts[0], parts[3], parts[4]);
  return 0;
}
