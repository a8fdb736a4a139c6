#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "core/pdf/document.h"
#include "core/pdf/glyph_widths.h"
#include "core/pdf/page_text.h"
#include "support/cpu_time.h"
#include "support/test_pdf.h"

using namespace mo::pdf;
using mo::test::PdfBuilder;

namespace {

constexpr uint64_t kDecoded = 8'388'608;
constexpr uint64_t kText = 65'536;

// The text of every page of a PDF, with the caps the program reads with
// unless a test lowers them.
std::vector<std::string> page_texts(std::string bytes, uint64_t max_decoded = kDecoded,
                                    uint64_t max_text = kText) {
  auto doc = Document::load(std::move(bytes));
  EXPECT_TRUE(doc) << doc.error().description;
  if (!doc) return {};
  std::vector<std::string> out;
  for (ObjectId page : doc->pages().value_or(std::vector<ObjectId>{})) {
    out.push_back(extract_page_text(*doc, page, max_decoded, max_text));
  }
  return out;
}

std::string one_page(const std::string& content, std::string_view entries = mo::test::kHelveticaResources) {
  PdfBuilder b;
  b.add_page({content}, entries);
  auto texts = page_texts(b.write());
  return texts.size() == 1 ? texts[0] : "<no page>";
}

TEST(PageText, OperatorsTurnIntoSpacesAndLineBreaks) {
  struct Case {
    const char* content;
    const char* text;
  };
  const Case cases[] = {
      {"BT /F1 12 Tf (Hello) Tj ET BT /F1 12 Tf (World) Tj ET", "Hello\nWorld\n"},
      // Gaps inside TJ: only those wider than 150 thousandths of an em part words.
      {"/F1 12 Tf [(A) -200 (B)] TJ", "A B"},
      {"/F1 12 Tf [(A) -100 (B)] TJ", "AB"},
      {"/F1 12 Tf [(A) -150 (B)] TJ", "AB"},
      {"/F1 12 Tf [(A) -150.0 (B)] TJ", "AB"},
      {"/F1 12 Tf [(A) -150.5 (B)] TJ", "A B"},
      {"/F1 12 Tf [(A) -200 -200 (B)] TJ", "A B"},
      {"/F1 12 Tf [(A) 300 (B)] TJ", "AB"},
      // Moves: a vertical step is a new line, a horizontal one a space.
      {"/F1 12 Tf (A) Tj 0 -12 Td (B) Tj", "A\nB"},
      {"/F1 12 Tf (A) Tj 5 0 Td (B) Tj", "A B"},
      {"/F1 12 Tf (A) Tj 0 0.01 Td (B) Tj", "A B"},
      {"/F1 12 Tf (A) Tj 0 -0.02 TD (B) Tj", "A\nB"},
      {"/F1 12 Tf (A) Tj 7 Td (B) Tj", "A B"},
      {"/F1 12 Tf (A) Tj 0 /x Td (B) Tj", "A B"},
      // Tm: the sixth number against the one before.
      {"1 0 0 1 72 700 Tm /F1 12 Tf (A) Tj 1 0 0 1 72 700.2 Tm (B) Tj", "A B"},
      {"1 0 0 1 72 700 Tm /F1 12 Tf (A) Tj 1 0 0 1 72 700.6 Tm (B) Tj", "A\nB"},
      {"1 0 0 1 72 700 Tm /F1 12 Tf (A) Tj 1 0 0 1 72 700.5 Tm (B) Tj", "A B"},
      {"/F1 12 Tf (A) Tj 1 0 0 1 72 700 Tm (B) Tj", "A B"},
      {"1 0 0 1 0 10 Tm (A) Tj 1 0 0 1 0 Tm (B) Tj 1 0 0 1 0 11 Tm (C) Tj", "A B C"},
      // The quote operators start a new line; T* does.
      {"/F1 12 Tf (A) Tj (B) '", "A\nB"},
      {"/F1 12 Tf (A) Tj 1 2 (B) \"", "A\nB"},
      {"/F1 12 Tf (A) Tj T* (B) Tj", "A\nB"},
      // A line break keeps a space before it; no doubled spaces or breaks.
      {"/F1 12 Tf (A) Tj 5 0 Td ET (B) Tj", "A \nB"},
      {"/F1 12 Tf (A ) Tj 5 0 Td 0 -9 Td 0 -9 Td (B) Tj", "A \nB"},
      {"BT 5 0 Td ET", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(one_page(c.content), c.text) << c.content;
}

TEST(PageText, ContentStreamsOfAnArrayAreReadAsOneInOrder) {
  PdfBuilder b;
  b.add_page({"BT /F1 12 Tf (one) Tj 0", "-12 Td (two) Tj", "ET (three) Tj"});
  EXPECT_EQ(page_texts(b.write()), std::vector<std::string>{"one\ntwo\nthree"});
}

TEST(PageText, TextIsCutAtTheCapOnAWholeCharacter) {
  // 65,535 letters, then é (two bytes in UTF-8) across the cap, then more.
  std::string shown(65'535, 'a');
  shown += '\xE9';
  shown += std::string(4'464, 'b');
  std::string text = one_page("/F1 12 Tf (" + shown + ") Tj (more) Tj");
  EXPECT_EQ(text, std::string(65'535, 'a'));

  // With room for it, the character is kept whole.
  std::string fits = one_page("/F1 12 Tf (" + std::string(65'534, 'a') + "\xE9) Tj (more) Tj");
  EXPECT_EQ(fits.size(), 65'536u);
  EXPECT_TRUE(fits.ends_with("a\xC3\xA9"));
}

TEST(PageText, PagesThatCannotBeReadAreEmptyAndTheNextIsStillRead) {
  PdfBuilder b;
  // 9 MiB of spaces deflate to a few kilobytes: over the 8 MiB budget.
  b.add_page({"BT /F1 12 Tf (bomb) Tj ET" + std::string(9u << 20, ' ')});
  b.add_page({"BT /F1 12 Tf (Hello Tj ET"});  // an unterminated string
  b.add_page({"BT /F1 12 Tf [(Hello) Tj ET"});
  b.add_page({"BT /F1 12 Tf (after) Tj ET"});
  EXPECT_EQ(page_texts(b.write()), (std::vector<std::string>{"", "", "", "after\n"}));
}

TEST(PageText, ContentReadOnlyInPartKeepsTheTextBeforeTheCut) {
  EXPECT_EQ(one_page("BT /F1 12 Tf (kept) Tj ET " + std::string(300, '[') + std::string(300, ']') +
                     " TJ (not reached) Tj"),
            "kept\n");
}

TEST(PageText, ContentBudgetCountsEveryStreamAndItsLineFeed) {
  PdfBuilder b;
  b.add_page({"(ab) Tj", "(cd) Tj"});  // 7 bytes and a line feed each
  std::string bytes = b.write();
  EXPECT_EQ(page_texts(bytes, 15), std::vector<std::string>{"abcd"});
  EXPECT_EQ(page_texts(bytes, 14), std::vector<std::string>{""});
  EXPECT_EQ(page_texts(bytes, 7), std::vector<std::string>{""});
}

TEST(PageText, StreamThatDoesNotDecodeIsReadAsStored) {
  PdfBuilder b;
  int broken = b.add_stream("(raw) Tj", "<< /Filter /FlateDecode >>");
  b.add_page_dict("<< /Type /Page /MediaBox [0 0 612 792] /Contents " + std::to_string(broken) + " 0 R >>");
  EXPECT_EQ(page_texts(b.write()), std::vector<std::string>{"raw"});
}

TEST(PageText, StringsWithoutAKnownFontAreLatin1) {
  // Before any Tf, and after a Tf that names no font of the page.
  EXPECT_EQ(one_page("(\xE9\x27) Tj /F9 12 Tf (\x80) Tj /F1 12 Tf (\x80) Tj 12 Tf (\x27) Tj"),
            "\xC3\xA9'\xC2\x80\xE2\x82\xAC'");
}

TEST(PageText, FontEncodings) {
  struct Case {
    const char* font;
    const char* shown;
    const char* text;
  };
  const Case cases[] = {
      // Neither /Encoding nor /ToUnicode: StandardEncoding, where 0x27 is a right quote.
      {"<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman >>", "It\\047s", "It\xE2\x80\x99s"},
      {"<< /Type /Font /Subtype /Type1 /Encoding /MacRomanEncoding >>", "\\216t\\351", "\xC3\xA9t\xC3\x88"},
      {"<< /Type /Font /Subtype /Type1 /Encoding /PDFDocEncoding >>", "\\220\\240", "\xE2\x80\x99\xE2\x82\xAC"},
      // Ligatures read as their letters.
      {"<< /Type /Font /Subtype /Type1 /Encoding /MacExpertEncoding >>", "\\056\\126", ".ff"},
      {"<< /Type /Font /Subtype /Type1 /Encoding /StandardEncoding >>", "\\256\\001", "fi\x01"},
      {"<< /Type /Font /Subtype /Type1 /Encoding << /Type /Encoding /BaseEncoding /WinAnsiEncoding "
       "/Differences [39 /quoteright 128 /uni2019 /u1F600 /g17 /f_i.sc] >> >>",
       "\\047\\200\\201\\202\\203\\204", "\xE2\x80\x99\xE2\x80\x99\xF0\x9F\x98\x80\xC2\x82" "fi\xE2\x80\x9E"},
      // Differences over StandardEncoding when /BaseEncoding is absent.
      {"<< /Type /Font /Encoding << /Differences [65 /B] >> >>", "A\\047", "B\xE2\x80\x99"},
      // An encoding that cannot be read falls back to StandardEncoding.
      {"<< /Type /Font /Encoding 42 >>", "\\047", "\xE2\x80\x99"},
      {"<< /Type /Font /Encoding << /Type /Font >> >>", "\\047", "\xE2\x80\x99"},
      {"<< /Type /Font /Encoding /Identity-H >>", "\\047", "\xE2\x80\x99"},
      // Not a font: left out, so its strings are Latin-1.
      {"<< /Type /XObject /Encoding /MacRomanEncoding >>", "\\216\\047", "\xC2\x8E'"},
  };
  for (const Case& c : cases) {
    std::string entries = "/Resources << /Font << /F1 " + std::string(c.font) + " >> >>";
    EXPECT_EQ(one_page("/F1 12 Tf (" + std::string(c.shown) + ") Tj", entries), c.text) << c.font;
  }
}

constexpr std::string_view kCMap =
    "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
    "/CMapName /Test def\n"
    "1 begincodespacerange <0000> <FFFF> endcodespacerange\n"
    "2 beginbfchar <0020> <0020> <0021> /quoteright endbfchar\n"
    "2 beginbfrange\n"
    "<0001> <0003> [<0048> <0069> <D83DDE00>]\n"
    "<0010> <0012> <0041>\n"
    "endbfrange\n"
    "endcmap CMapName currentdict /CMap defineresource pop end end\n";

std::string type0_page(std::string_view cmap, std::string_view shown, uint64_t max_decoded) {
  PdfBuilder b;
  int to_unicode = b.add_stream(cmap);
  b.add_page({"/F2 12 Tf <" + std::string(shown) + "> Tj"},
             "/Resources << /Font << /F2 << /Type /Font /Subtype /Type0 /BaseFont /X "
             "/Encoding /Identity-H /ToUnicode " + std::to_string(to_unicode) + " 0 R >> >> >>");
  auto texts = page_texts(b.write(), max_decoded);
  return texts.size() == 1 ? texts[0] : "<no page>";
}

TEST(PageText, ToUnicodeMapsOfTwoByteFonts) {
  EXPECT_EQ(type0_page(kCMap, "0001 0002 0003 0020 0010 0012 0021", kDecoded),
            "Hi\xF0\x9F\x98\x80 AC\xE2\x80\x99");
  // Codes the map leaves out add nothing; an odd byte does not split into
  // codes, so the string falls back to Latin-1.
  EXPECT_EQ(type0_page(kCMap, "0001 0099 0002", kDecoded), "Hi");
  EXPECT_EQ(type0_page(kCMap, "0001 02", kDecoded), std::string("\x00\x01\x02", 3));
  // A map over the decoding cap leaves the font out: Latin-1 again.
  EXPECT_EQ(type0_page(kCMap, "0001", kCMap.size()), "H");
  EXPECT_EQ(type0_page(kCMap, "0001", kCMap.size() - 1), std::string("\x00\x01", 2));
}

// A DOI in Helvetica, then one Tj in a font whose ToUnicode map spells
// `target` for the code 0001, shown `times` times.
std::string doi_then_expansion(std::string_view doi, std::string_view target, int times) {
  PdfBuilder b;
  int to_unicode = b.add_stream(
      "1 begincodespacerange <0000> <FFFF> endcodespacerange\n"
      "1 beginbfrange <0001> <0001> [<" + std::string(target) + ">] endbfrange\n");
  std::string codes;
  for (int i = 0; i < times; ++i) codes += "0001";
  b.add_page({"BT /F1 10 Tf (" + std::string(doi) + ") Tj ET BT /F2 10 Tf <" + codes + "> Tj ET"},
             "/Resources << /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> "
             "/F2 << /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H /ToUnicode " +
                 std::to_string(to_unicode) + " 0 R >> >> >>");
  auto texts = page_texts(b.write());
  return texts.size() == 1 ? texts[0] : "<no page>";
}

TEST(PageText, OneOperationStopsAtTheCapAndTheTextBeforeItStays) {
  // One code spells 4,000 characters and one Tj shows it 20,000 times: 80
  // million characters, or 160 million bytes of é, from a page of a few
  // kilobytes. The page keeps what came before and fills up to the cap; a
  // character that crosses it is dropped whole.
  std::string a_target, e_target;
  for (int i = 0; i < 4'000; ++i) {
    a_target += "0041";
    e_target += "00E9";
  }
  std::string ascii = doi_then_expansion("doi:10.1000/xyz", a_target, 20'000);
  EXPECT_EQ(ascii, "doi:10.1000/xyz\n" + std::string(kText - 16, 'A'));

  std::string accented = doi_then_expansion("doi:10.1000/xyzw", e_target, 20'000);
  std::string e_run;
  for (size_t i = 0; i < (kText - 17) / 2; ++i) e_run += "\xC3\xA9";
  EXPECT_EQ(accented, "doi:10.1000/xyzw\n" + e_run);
  EXPECT_EQ(accented.size(), kText - 1);
}

TEST(PageText, TheTextAfterOneVeryLongKernedLineIsRead) {
  // One TJ of 60,000 kerned glyphs is 120,000 operands: past the cap of one
  // operation, it shows its first 50,000 glyphs and the DOI after it counts.
  std::string glyphs, shown;
  for (int i = 0; i < 60'000; ++i) {
    char g = static_cast<char>('a' + i % 26);
    glyphs += std::string("(") + g + ") -20 ";
    if (i < 50'000) shown += g;
  }
  EXPECT_EQ(one_page("BT /F1 10 Tf [" + glyphs + "] TJ ET BT (doi:10.1000/kerned) Tj ET"),
            shown + "\ndoi:10.1000/kerned\n");
}

TEST(PageText, LigaturesReadAsTheirLetters) {
  // Glyph names and ToUnicode texts that give the presentation forms
  // U+FB00 to U+FB06; other characters of that block stay as they are.
  PdfBuilder b;
  int to_unicode = b.add_stream(
      "1 begincodespacerange <0000> <FFFF> endcodespacerange\n"
      "2 beginbfchar <0001> <FB01> <0002> <0045FB02FB03> endbfchar\n"
      "1 beginbfrange <0010> <0016> <FB00> endbfrange\n"
      "1 beginbfrange <0020> <0021> [<FB13> /f_f_l] endbfrange\n");
  b.add_page({"BT /F1 12 Tf (\\001\\002\\003\\004\\005 \\006\\007 e\\010) Tj ET "
              "BT /F2 12 Tf <0001 0002 0010 0011 0012 0013 0014 0015 0016 0020 0021> Tj ET"},
             "/Resources << /Font << /F1 << /Type /Font /Subtype /Type1 /Encoding << /Differences "
             "[1 /fi /fl /ff /ffi /ffl /uniFB05 /uniFB06 /f_i] >> >> "
             "/F2 << /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H /ToUnicode " +
                 std::to_string(to_unicode) + " 0 R >> >> >>");
  EXPECT_EQ(page_texts(b.write()),
            std::vector<std::string>{"fiflffffiffl stst efi\nfiEflffifffiflffifflstst\xEF\xAC\x93" "ffl\n"});
}

TEST(PageText, FontsAreInheritedFromThePageTree) {
  PdfBuilder b;
  b.add_page({"/F1 1 Tf (\\216) Tj /F2 1 Tf (\\047) Tj"},
             "/Resources << /Font << /F1 << /Type /Font /Encoding /WinAnsiEncoding >> >> >>");
  b.add_page_dict("<< /Type /Page /Contents " +
                  std::to_string(b.add_stream("/F1 1 Tf (\\216) Tj /F2 1 Tf (\\047) Tj")) + " 0 R >>");
  // The page's own fonts come first; the tree's fill in the names it lacks.
  b.set_page_tree("Resources",
                  "<< /Font << /F1 << /Type /Font /Encoding /MacRomanEncoding >> "
                  "/F2 << /Type /Font /Subtype /Type1 >> >> >>");
  EXPECT_EQ(page_texts(b.write()),
            (std::vector<std::string>{"\xC5\xBD\xE2\x80\x99", "\xC3\xA9\xE2\x80\x99"}));
}

}  // namespace

// ---- where the drawn text ends: kerns inside words, gaps between them

using mo::test::SetPiece;
using mo::test::set_fonts_resources;
using mo::test::set_line;
using mo::test::set_text_width;

std::string set_page(const std::string& content) { return one_page(content, set_fonts_resources()); }

TEST(PageText, WordsSetPieceByPieceReadWhole) {
  struct Case {
    std::vector<SetPiece> pieces;
    const char* text;
  };
  const Case cases[] = {
      // A kerned DOI, its pieces placed one by one (Td past each).
      {{{"F1", "Left column te", -15}, {"F1", "xt doi:10.5555/gr", 0}, {"F1", ".tw", 20}, {"F1", "ocol", 0}},
       "Left column text doi:10.5555/gr.twocol"},
      // A justified line: the word spaces widened, the words kerned within.
      {{{"F1", "Spread", 250 + 180}, {"F1", "wo", -10}, {"F1", "rds", 250 + 180}, {"F1", "apart", 0}},
       "Spread words apart"},
      // Bold and italic pieces inside one DOI.
      {{{"F1", "See doi:10.48550/", 0},
        {"F2", "arXi", -10},
        {"F2", "v", 0},
        {"F1", ".", 0},
        {"F3", "1706", 0},
        {"F1", ".03762 here.", 0}},
       "See doi:10.48550/arXiv.1706.03762 here."},
      // Past the end by more than 0.15 of the size is a gap; up to it a kern.
      {{{"F1", "word", 160}, {"F1", "next", 0}}, "word next"},
      {{{"F1", "word", 140}, {"F1", "next", 0}}, "wordnext"},
      {{{"F1", "word", 250}, {"F2", "bold", 250}, {"F3", "italic", 0}}, "word bold italic"},
      // Back over the drawn text (an accent, an overstrike) parts nothing.
      {{{"F1", "word", -1500}, {"F1", "s", 0}}, "words"},
  };
  for (const Case& c : cases) {
    std::string content = set_line(c.pieces);
    EXPECT_EQ(set_page(content), std::string(c.text) + "\n") << content;
  }
}

TEST(PageText, SpacingAndPlacingOperatorsMoveWhereTextEnds) {
  // Widths at 10 points: l 2.78, t 2.78, a 5, b 5, P 6.67; "ab" is 10 wide.
  const double ab = set_text_width("F1", "ab", 10);
  auto num = [](double v) { return std::to_string(v); };
  struct Case {
    std::string content;
    const char* text;
  };
  const Case cases[] = {
      // Character spacing wider than a kern sets every glyph apart.
      {"/F1 10 Tf 150.765 Tc (lP) Tj", "l P"},
      {"/F1 10 Tf 2.5 Tc (lt) Tj", "l t"},
      {"/F1 10 Tf 1.4 Tc (lt) Tj", "lt"},
      {"/F1 10 Tf -0.92 Tc (PA) Tj", "PA"},
      // A space that word spacing narrows below a gap is a kern (ghostscript
      // sets kerns so); one it leaves wider stays.
      {"/F1 10 Tf -0.9 Tc -1.07 Tw (PA T) Tj 0 Tc 0 Tw (TERNS) Tj", "PATTERNS"},
      {"/F1 10 Tf -1.2 Tw (a b) Tj", "ab"},
      {"/F1 10 Tf -0.5 Tw (a b) Tj", "a b"},
      {"/F1 10 Tf 20 Tw (a b) Tj", "a b"},
      // Character and word spacing count toward where the text ends.
      {"/F1 10 Tf 1 Tc (ab) Tj " + num(ab + 2) + " 0 Td (cd) Tj", "abcd"},
      {"/F1 10 Tf 5 Tw (a b) Tj " + num(ab + 2.5 + 5) + " 0 Td (cd) Tj", "a bcd"},
      // Horizontal scaling narrows the glyphs.
      {"/F1 10 Tf 50 Tz (ab) Tj " + num(ab / 2) + " 0 Td (cd) Tj", "abcd"},
      {"/F1 10 Tf 50 Tz (ab) Tj " + num(ab / 2 + 2) + " 0 Td (cd) Tj", "ab cd"},
      // TJ numbers move the place text goes on from.
      {"/F1 10 Tf [(a) 1000 (b)] TJ 1.6 0 Td (cd) Tj", "ab cd"},
      {"/F1 10 Tf [(a) -200 (b)] TJ " + num(ab + 2) + " 0 Td (cd) Tj", "a bcd"},
      // Tm on the same line is measured as Td is; another line is a break.
      {"1 0 0 1 72 700 Tm /F1 10 Tf (ab) Tj 1 0 0 1 " + num(72 + ab) + " 700 Tm (cd) Tj", "abcd"},
      {"1 0 0 1 72 700 Tm /F1 10 Tf (ab) Tj 1 0 0 1 " + num(72 + ab + 3) + " 700 Tm (cd) Tj", "ab cd"},
      {"2 0 0 2 72 700 Tm /F1 10 Tf (ab) Tj 1 0 0 1 " + num(72 + 2 * ab) + " 700 Tm (cd) Tj", "abcd"},
      {"1 0 0 1 72 700 Tm /F1 10 Tf (ab) Tj 1 0 0 1 " + num(72 + ab) + " 690 Tm (cd) Tj", "ab\ncd"},
      // A move back before the line's first glyph is no kern.
      {"/F1 10 Tf 100 0 Td (ab) Tj -20 0 Td (cd) Tj", "ab cd"},
      // A font without /Widths: a move along the line is a space.
      {"/F1 10 Tf (ab) Tj " + num(ab) + " 0 Td /F9 10 Tf (cd) Tj", "abcd"},
      {"/F9 10 Tf (ab) Tj " + num(ab) + " 0 Td (cd) Tj", "ab cd"},
  };
  std::string resources = set_fonts_resources();
  resources.insert(resources.size() - 5, "/F9 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> ");
  for (const Case& c : cases) EXPECT_EQ(one_page(c.content, resources), c.text) << c.content;
}

TEST(PageText, CompositeFontsGiveWidthsByCid) {
  // Identity-H: two-byte codes are CIDs; /W gives 250 to the space, 500 to
  // the rest of ASCII, and 1000 to CID 0x4E00; the map reads the codes back.
  auto hex = [](std::string_view s) {
    std::string out;
    char buf[8];
    for (unsigned char c : s) {
      std::snprintf(buf, sizeof buf, "00%02X", c);
      out += buf;
    }
    return out;
  };
  struct Case {
    std::string content;
    const char* text;
  };
  const Case cases[] = {
      {"/F2 10 Tf <" + hex("doi:10.1/ab") + "> Tj 55 0 Td <" + hex("cd") + "> Tj", "doi:10.1/abcd"},
      {"/F2 10 Tf <" + hex("doi:10.1/ab") + "> Tj 57.5 0 Td <" + hex("cd") + "> Tj", "doi:10.1/ab cd"},
      // A CID that /W leaves out is as wide as /DW.
      {"/F2 10 Tf <4E00> Tj 10 0 Td <" + hex("cd") + "> Tj", "\xE4\xB8\x80" "cd"},
      {"/F2 10 Tf <4E00> Tj 12 0 Td <" + hex("cd") + "> Tj", "\xE4\xB8\x80 cd"},
  };
  for (const Case& c : cases) {
    PdfBuilder b;
    int to_unicode = b.add_stream(
        "1 begincodespacerange <0000> <FFFF> endcodespacerange\n"
        "2 beginbfrange <0020> <007E> <0020> <4E00> <4E00> <4E00> endbfrange\n");
    b.add_page({c.content},
               "/Resources << /Font << /F2 << /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H "
               "/ToUnicode " + std::to_string(to_unicode) +
                   " 0 R /DescendantFonts [<< /Type /Font /Subtype /CIDFontType2 /BaseFont /X /DW 1000 "
                   "/W [32 [250] 33 126 500] >>] >> >> >>");
    EXPECT_EQ(page_texts(b.write()), std::vector<std::string>{c.text}) << c.content;
  }
}

TEST(PageText, WidthArraysOfTheirOwnReadAsWrittenIntoTheFont) {
  // A /W that is an object of its own is read from its text, QPDF's objects
  // untouched; one written into the descendant font through QPDF's objects.
  // Both give every CID the same width, however the array is written, and
  // in an object stream too.
  const char* arrays[] = {
      "[1 [500 600] 10 20 700]",
      "[10 20 700 15 [1 2 3 4 5 6 7 8] 12 30 200]",  // overlapping: the first to begin keeps a CID
      "[0 [250 -3 4.5 .5 +7 6. 1 0 R] 3 3 R 2.5 [100]]",
      "[65534 [1 2 3 4] 65530 70000 9]",
      "[1 [2 [3] 4 true null 5] 8 9]",
      "[4 5 << /A 1 >> 7 [8]]",
      "[1 [2] 3 9223372036854775808 4]",
      "[5 [9] /Name 1 2 3]",
      "[7 8]",
      "[-1 [5]]",
      // Arrays QPDF cannot read (nor the font they are written into): no
      // widths, every CID as wide as /DW.
      "[1 [2] 3 9223372036854775808 4]",
      "[3 [4] 6",
  };
  for (const char* w : arrays) {
    for (bool packed : {false, true}) {
      std::vector<mo::test::RawObject> plain = {
          {1, "<< /Type /Catalog /Pages 2 0 R >>"},
          {2, "<< /Type /Pages /Kids [] /Count 0 >>"},
          {3, "42"},
          {4, "[11 12 13]"},
          {5, "<< /Type /Font /Subtype /Type0 /Encoding /Identity-H /DescendantFonts [6 0 R] >>"},
          {6, "<< /Type /Font /Subtype /CIDFontType2 /DW 1000 /W 7 0 R >>"},
          {8, "<< /Type /Font /Subtype /Type0 /Encoding /Identity-H /DescendantFonts [9 0 R] >>"},
          {9, "<< /Type /Font /Subtype /CIDFontType2 /DW 1000 /W " + std::string(w) + " >>"}};
      std::vector<mo::test::RawObject> stream;
      (packed ? stream : plain).push_back({7, w});
      auto doc = Document::load(mo::test::pdf_with_object_stream(plain, stream, "/Root 1 0 R", 0, packed));
      ASSERT_TRUE(doc);
      GlyphWidths own = GlyphWidths::of_font(*doc, doc->fetch({5, 0}), kDecoded);
      GlyphWidths written = GlyphWidths::of_font(*doc, doc->fetch({8, 0}), kDecoded);
      const bool unread = !written.known();
      for (uint32_t cid : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 15u, 19u, 20u, 22u, 30u, 31u,
                           65529u, 65530u, 65534u, 65535u}) {
        EXPECT_EQ(own.width(cid), unread ? 1.0 : written.width(cid))
            << w << (packed ? ", in an object stream" : "") << ", CID " << cid;
      }
    }
  }
}

namespace {

// Three composite fonts, each with a map of its own that reads code 0041
// as its own letter (A, B or C) among 2,800 other codes, and a width array
// of its own; one page draws with them in turn `turns` times, each letter
// a word.
std::string fonts_in_turn(int turns) {
  PdfBuilder b;
  std::string fonts;
  for (int f = 0; f < 3; ++f) {
    std::string map = "1 begincodespacerange <0000> <FFFF> endcodespacerange\n2801 beginbfchar\n";
    for (int k = 0; k < 2'800; ++k) map += "<" + std::to_string(1000 + k) + "> <00" + std::to_string(10 + k % 90) + ">\n";
    map += "<0041> <004" + std::to_string(1 + f) + ">\nendbfchar\n";
    int to_unicode = b.add_stream(map);
    int w = b.add("[65 [500] 66 66 600]");
    fonts += "/F" + std::to_string(f) + " << /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H "
             "/ToUnicode " + std::to_string(to_unicode) + " 0 R /DescendantFonts [<< /Type /Font /Subtype "
             "/CIDFontType2 /BaseFont /X /W " + std::to_string(w) + " 0 R >>] >> ";
  }
  std::string content = "BT";
  for (int t = 0; t < turns; ++t) content += " /F" + std::to_string(t % 3) + " 10 Tf <0041> Tj 20 0 Td";
  b.add_page({content + " ET"}, "/Resources << /Font << " + fonts + ">> >>");
  return b.write();
}

}  // namespace

TEST(PageText, FontsThatTakeTurnsPastWhatTheyMayKeepReadAsWithRoomForAll) {
  // With a cap of 64 KiB on one map's data, the fonts keep 128 KiB: one of
  // these maps (about 100 KB each) at a time.
  constexpr uint64_t kCap = 64 << 10;
  auto doc = Document::load(fonts_in_turn(3));
  ASSERT_TRUE(doc);
  DocumentFonts fonts;
  EXPECT_EQ(extract_page_text(*doc, doc->pages()->at(0), kCap, kText, fonts), "A B C \n");
  EXPECT_LE(fonts.kept_bytes(), 2 * kCap);
  EXPECT_GT(fonts.kept_bytes(), kCap);
  // Drawn in turn forty times, the maps let go of are read again, and once
  // that has cost four caps they are kept: the text is the same as with
  // room for them all.
  std::string turns;
  for (int t = 0; t < 40; ++t) turns += std::string(1, static_cast<char>('A' + t % 3)) + " ";
  EXPECT_EQ(page_texts(fonts_in_turn(40), kCap), std::vector<std::string>{turns + "\n"});
  EXPECT_EQ(page_texts(fonts_in_turn(40)), std::vector<std::string>{turns + "\n"});
}

namespace {

using mo::test::RawObject;

// A page drawing `drawn` with composite fonts /F0 … /F{n-1}: `fonts` are
// objects 5 on (their descendants and whatever they name follow as
// `more`), all in one file; `packed` objects go into an object stream.
std::string fonts_page(int fonts, const std::string& drawn, std::vector<RawObject> more,
                       std::vector<RawObject> packed = {}, size_t tail_spaces = 0) {
  std::string names;
  for (int f = 0; f < fonts; ++f) names += "/F" + std::to_string(f) + " " + std::to_string(5 + f) + " 0 R ";
  more.push_back({1, "<< /Type /Catalog /Pages 2 0 R >>"});
  more.push_back({2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"});
  more.push_back({3, "<< /Type /Page /Parent 2 0 R /Resources << /Font << " + names + ">> >> /Contents 4 0 R >>"});
  more.push_back({4, mo::test::deflated_stream(drawn)});
  return mo::test::pdf_with_object_stream(more, packed, "/Root 1 0 R", tail_spaces, /*deflate=*/true);
}

std::string type0(int descendant, std::string_view to_unicode = "") {
  return "<< /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H " + std::string(to_unicode) +
         " /DescendantFonts [" + std::to_string(descendant) + " 0 R] >>";
}

std::string cid_font(int w) {
  return "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /X /W " + std::to_string(w) + " 0 R >>";
}

// The page's text and the processor time reading it took.
std::pair<std::string, double> read_timed(std::string pdf, uint64_t cap = kDecoded) {
  std::vector<std::string> texts;
  double cpu = mo::test::cpu_seconds_of([&] { texts = page_texts(std::move(pdf), cap); });
  return {texts.size() == 1 ? texts[0] : "<no page>", cpu};
}

}  // namespace

TEST(PageText, WidthsCostWhatTheyHoldHoweverTheyAreSpelled) {
  // Each case writes the same widths two ways: the page reads the same
  // text, and neither spelling costs a multiple of the other's processor
  // time. (Read again for each use, the longer spelling costs a hundred
  // times more.)
  struct Spelling {
    const char* what;
    std::string plain, costly;
    uint64_t cap = kDecoded;
  };
  std::vector<Spelling> cases;
  {
    // A /W whose first item is no start code, followed by 3,000 references
    // to an array of 3,000 numbers: nothing after that first item counts.
    std::string numbers = "[";
    for (int i = 0; i < 3'000; ++i) numbers += std::to_string(500 + i % 7) + " ";
    numbers += "]";
    std::string refs = "[-1";
    for (int i = 0; i < 3'000; ++i) refs += " 8 0 R";
    refs += "]";
    auto file = [&](const std::string& w) {
      return fonts_page(1, "BT /F0 10 Tf 72 700 Td <00410042> Tj 20 0 Td <0043> Tj ET",
                        {{5, type0(6)}, {6, cid_font(7)}, {7, w}, {8, numbers}});
    };
    cases.push_back({"references after the end", file("[-1]"), file(refs)});
  }
  {
    // 300 fonts whose small /W arrays are objects of their own, in the
    // file or in one object stream that decodes to a mebibyte.
    const int n = 300;
    std::vector<RawObject> fonts, ws;
    std::string drawn = "BT 72 700 Td";
    for (int f = 0; f < n; ++f) {
      fonts.push_back({5 + f, type0(5 + n + f)});
      fonts.push_back({5 + n + f, cid_font(5 + 2 * n + f)});
      ws.push_back({5 + 2 * n + f, "[65 [" + std::to_string(400 + f) + "] 66 67 700]"});
      drawn += " /F" + std::to_string(f) + " 10 Tf <00410042> Tj 30 0 Td";
    }
    drawn += " ET";
    std::vector<RawObject> all = fonts;
    all.insert(all.end(), ws.begin(), ws.end());
    cases.push_back({"widths in an object stream", fonts_page(n, drawn, all),
                     fonts_page(n, drawn, fonts, ws, 1 << 20)});
  }
  {
    // Two fonts sharing a map larger than what fonts may keep under a cap
    // of 64 KiB, drawn in turn 2,000 times; each /W an object of its own,
    // its few numbers among 1 MB of comments or without them.
    std::string map = "1 begincodespacerange <0000> <FFFF> endcodespacerange\n";
    for (int block = 0; block < 44; ++block) {
      map += "100 beginbfchar\n";
      for (int k = 0; k < 100; ++k) {
        char entry[32];
        std::snprintf(entry, sizeof entry, "<%04X> <%04X>\n", 0x100 + block * 100 + k, 0x4E00 + block * 100 + k);
        map += entry;
      }
      map += "endbfchar\n";
    }
    map += "1 beginbfchar <0041> <0061> endbfchar\n";
    std::string comments;
    while (comments.size() < 1'000'000) comments += "% " + std::string(76, 'w') + "\n";
    std::string drawn = "BT 72 700 Td";
    for (int t = 0; t < 2'000; ++t) drawn += " /F" + std::to_string(t % 2) + " 10 Tf <0041> Tj 20 0 Td";
    drawn += " ET";
    const std::string to_unicode = "/ToUnicode 11 0 R";
    auto file = [&](const std::string& pad) {
      return fonts_page(2, drawn,
                        {{5, type0(7, to_unicode)}, {6, type0(8, to_unicode)}, {7, cid_font(9)},
                         {8, cid_font(10)}, {9, "[65 [500]\n" + pad + "66 [600]]"},
                         {10, "[65 [500]\n" + pad + "66 [600]]"}, {11, mo::test::deflated_stream(map)}});
    };
    cases.push_back({"fonts in turn", file(""), file(comments), 64 << 10});
  }
  for (const Spelling& c : cases) {
    auto [plain_text, plain_cpu] = read_timed(c.plain, c.cap);
    auto [costly_text, costly_cpu] = read_timed(c.costly, c.cap);
    EXPECT_FALSE(plain_text.empty()) << c.what;
    EXPECT_EQ(costly_text, plain_text) << c.what;
    EXPECT_LE(costly_cpu, 3 * plain_cpu + 0.2) << c.what << ": " << costly_cpu << " s against " << plain_cpu << " s";
  }
}
