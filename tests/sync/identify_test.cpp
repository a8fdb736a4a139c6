#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/base/crypto.h"
#include "core/base/test_hook.h"
#include "core/pdf/read.h"
#include "core/sync/identify.h"
#include "support/pdf_reader.h"
#include "support/temp_dir.h"
#include "support/test_pdf.h"

using namespace mo::sync;
using mo::pdf::PdfLimits;
using mo::pdf::PdfReaderProgram;
using mo::pdf::PdfText;
using mo::testing::real_reader;
using mo::testing::TempDir;
using mo::testing::write_file;

namespace {

// "arxiv:2301.00001@file_name", "doi:10.1/x@page 2"; outcomes as
// "matched X", "ambiguous X, Y", "unidentified", "could_not_read F".
std::string describe(const Identifier& id) {
  std::string where;
  switch (id.source.kind) {
    case IdSource::Kind::FileName: where = "file_name"; break;
    case IdSource::Kind::Info: where = "info"; break;
    case IdSource::Kind::Xmp: where = "xmp"; break;
    case IdSource::Kind::Page: where = fmt::format("page {}", id.source.page); break;
  }
  return identifier_text(id.kind, id.value) + "@" + where;
}

std::string describe(const IdOutcome& o) {
  switch (o.kind) {
    case IdOutcome::Kind::Matched: return "matched " + describe(o.ids.at(0));
    case IdOutcome::Kind::Ambiguous: {
      std::string out = "ambiguous ";
      for (size_t i = 0; i < o.ids.size(); ++i) out += (i ? ", " : "") + describe(o.ids[i]);
      return out;
    }
    case IdOutcome::Kind::Unidentified: return "unidentified";
    case IdOutcome::Kind::CouldNotRead:
      return "could_not_read " + std::string(read_failure_text(o.failure));
  }
  return "?";
}

std::string describe(const std::optional<IdOutcome>& o) { return o ? describe(*o) : "nothing"; }

// A helper that does not exist: any attempt to read the content shows as io.
PdfReaderProgram no_reader() { return PdfReaderProgram{"/nonexistent/mo-pdf-reader"}; }

std::string page_pdf(const std::string& text) {
  return mo::test::pdf_with_pages({"BT /F1 12 Tf (" + text + ") Tj ET"});
}

std::string identify(const std::filesystem::path& p, const PdfLimits& limits = {},
                     const PdfReaderProgram& reader = real_reader()) {
  auto r = identify_pdf_file(p, limits, reader);
  if (!r) return "error " + r.error().text;
  return describe(r->outcome);
}

PdfText pages_of(std::vector<std::string> texts, uint32_t first = 1) {
  PdfText t;
  for (auto& s : texts) t.pages.push_back({first++, std::move(s)});
  return t;
}

// ---------------------------------------------------------------- names

TEST(IdentifyName, FileNames) {
  struct Case {
    const char* name;
    const char* outcome;
  };
  const Case cases[] = {
      {"2301.00001v2.pdf", "matched arxiv:2301.00001@file_name"},
      {"hep-th_9901001.pdf", "matched arxiv:hep-th/9901001@file_name"},
      {"hep-th-9901001.pdf", "matched arxiv:hep-th/9901001@file_name"},
      {"hep-th/9901001", "matched arxiv:hep-th/9901001@file_name"},
      // Only the windows see an id inside a word run.
      {"smith-2301.00001.pdf", "matched arxiv:2301.00001@file_name"},
      {"smith_2023_2301.00001v3_final.pdf", "matched arxiv:2301.00001@file_name"},
      {"v2301.00001.pdf", "nothing"},
      {"x.2301.00001.pdf", "nothing"},
      {"10.1000%2Fxyz.pdf", "matched doi:10.1000/xyz@file_name"},
      {"10.1000%2fxyz.pdf", "matched doi:10.1000/xyz@file_name"},
      {"10.1000_xyz.pdf", "matched doi:10.1000/xyz@file_name"},
      {"Smith 10.1103_PhysRevD.99.123456.pdf", "matched doi:10.1103/physrevd.99.123456@file_name"},
      // An arXiv DOI is its arXiv id.
      {"10.48550_arXiv.2301.00001.pdf", "matched arxiv:2301.00001@file_name"},
      {"2301.00001 10.1000_xyz.pdf",
       "ambiguous arxiv:2301.00001@file_name, doi:10.1000/xyz@file_name"},
      {"10.1000_xyz 2301.00001.pdf",
       "ambiguous arxiv:2301.00001@file_name, doi:10.1000/xyz@file_name"},
      {"2302.00002 2301.00001.pdf",
       "ambiguous arxiv:2301.00001@file_name, arxiv:2302.00002@file_name"},
      // Only ".pdf" and ".PDF" are taken off; ".Pdf" stays part of the DOI.
      {"10.1000_xyz.PDF", "matched doi:10.1000/xyz@file_name"},
      {"10.1000_xyz.Pdf", "matched doi:10.1000/xyz.pdf@file_name"},
      {"paper.pdf", "nothing"},
      {"", "nothing"},
      {"\xE2\x82\xAC" "2301.00001.pdf", "matched arxiv:2301.00001@file_name"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(identify_from_name(c.name)), c.outcome) << c.name;
  // Invalid UTF-8 in a name is read as U+FFFD.
  EXPECT_EQ(describe(identify_from_file_name("dir/\xFF" "2301.00001.pdf")),
            "matched arxiv:2301.00001@file_name");
  EXPECT_EQ(describe(identify_from_file_name("2301.00001/paper.pdf")), "nothing");
}

TEST(IdentifyName, ResolveKeepsTheFirstOfEqualTexts) {
  std::vector<IdCandidate> pool = {{"10.1/b", IdKind::Doi, 0},
                                   {"2301.00001", IdKind::Arxiv, 1},
                                   {"10.1/b", IdKind::Doi, 2},
                                   {"10.1/a", IdKind::Doi, 0}};
  EXPECT_EQ(describe(resolve_candidates(pool, IdSource::xmp())),
            "ambiguous arxiv:2301.00001@xmp, doi:10.1/a@xmp, doi:10.1/b@xmp");
  EXPECT_EQ(describe(resolve_candidates(std::span(pool).first(1), IdSource::info())),
            "matched doi:10.1/b@info");
  EXPECT_EQ(describe(resolve_candidates({}, IdSource::info())), "nothing");
}

// ---------------------------------------------------------------- the file

TEST(IdentifyFile, AnIdInTheNameDecidesWithoutReadingTheContent) {
  TempDir dir;
  for (const char* content : {"", "not a PDF at all"}) {
    write_file(dir / "2301.00001v2.pdf", content);
    auto r = identify_pdf_file(dir / "2301.00001v2.pdf", {}, no_reader());
    ASSERT_TRUE(r);
    EXPECT_EQ(describe(r->outcome), "matched arxiv:2301.00001@file_name");
    EXPECT_EQ(r->sha256, mo::crypto::sha256_hex(content));
    EXPECT_EQ(r->size, std::string_view(content).size());
  }
  write_file(dir / "2301.00001 10.1000_xyz.pdf", "");
  EXPECT_EQ(identify(dir / "2301.00001 10.1000_xyz.pdf", {}, no_reader()),
            "ambiguous arxiv:2301.00001@file_name, doi:10.1000/xyz@file_name");
}

TEST(IdentifyFile, SizeGatesAndTheWholeFileHashed) {
  TempDir dir;
  const std::string pdf = page_pdf("See doi:10.1000/abc for details");
  PdfLimits limits;
  limits.max_pdf_bytes = pdf.size();

  write_file(dir / "empty.pdf", "");
  EXPECT_EQ(identify(dir / "empty.pdf", limits), "could_not_read empty");

  write_file(dir / "exact.pdf", pdf);
  EXPECT_EQ(identify(dir / "exact.pdf", limits), "matched doi:10.1000/abc@page 1");

  write_file(dir / "over.pdf", pdf + "\n");
  auto r = identify_pdf_file(dir / "over.pdf", limits, no_reader());
  ASSERT_TRUE(r);
  EXPECT_EQ(describe(r->outcome), "could_not_read too_large");
  EXPECT_EQ(r->sha256, mo::crypto::sha256_hex(pdf + "\n"));
  EXPECT_EQ(r->size, pdf.size() + 1);

  // The reader's own verdicts come through.
  write_file(dir / "junk.pdf", "just some text");
  EXPECT_EQ(identify(dir / "junk.pdf"), "could_not_read not_pdf");
  write_file(dir / "torn.pdf", pdf.substr(0, pdf.size() / 2));
  EXPECT_EQ(identify(dir / "torn.pdf"), "could_not_read malformed");
  write_file(dir / "plain.pdf", page_pdf("Nothing to see here"));
  EXPECT_EQ(identify(dir / "plain.pdf"), "unidentified");
}

TEST(IdentifyFile, SizeAndTimeFromTheOpenFile) {
  TempDir dir;
  write_file(dir / "a.pdf", "x");
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "a.pdf").c_str(), times, 0), 0);
  auto r = identify_pdf_file(dir / "a.pdf", {}, real_reader());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->mtime, 1'700'000'000'123'456'789);
  EXPECT_EQ(r->size, 1u);
  EXPECT_EQ(describe(r->outcome), "could_not_read not_pdf");
}

std::filesystem::path g_growing;

TEST(IdentifyFile, AFileThatGrowsPastTheLimitWhileReadIsIo) {
  TempDir dir;
  const std::string pdf = page_pdf("doi:10.1000/abc");
  g_growing = dir / "growing.pdf";
  write_file(g_growing, pdf);
  PdfLimits limits;
  limits.max_pdf_bytes = pdf.size();
  mo::set_test_hook_handler([](std::string_view point) {
    if (point != "identify.hashed") return;
    std::ofstream(g_growing, std::ios::app) << std::string(100'000, 'x');
  });
  auto r = identify_pdf_file(g_growing, limits, real_reader());
  mo::set_test_hook_handler(nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(describe(r->outcome), "could_not_read io");
  EXPECT_EQ(r->size, pdf.size());
  EXPECT_EQ(r->sha256, mo::crypto::sha256_hex(pdf));
}

TEST(IdentifyFile, ReadingStopsOneByteOverTheLimit) {
  TempDir dir;
  write_file(dir / "big", std::string(1000, 'a'));
  mo::Fd fd(::open((dir / "big").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::lseek(fd.get(), 300, SEEK_SET), 300);  // rewound first
  auto bytes = read_pdf_bytes(std::move(fd), 100, 1 << 20);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, std::string(101, 'a'));
  EXPECT_LE(bytes->capacity(), 1000u);  // the reservation never exceeds what may be read
}

TEST(IdentifyFile, WhatIsNotARegularFile) {
  TempDir dir;
  std::filesystem::create_directory(dir / "folder.pdf");
  std::filesystem::create_directory_symlink(dir / "folder.pdf", dir / "to-folder.pdf");
  ASSERT_EQ(::mkfifo((dir / "pipe.pdf").c_str(), 0600), 0);  // no writer: an open that waited would hang
  for (const char* name : {"folder.pdf", "to-folder.pdf", "pipe.pdf"}) {
    auto r = identify_pdf_file(dir / name, {}, no_reader());
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), FileError::not_regular_file()) << name;
  }
  EXPECT_EQ(identify_pdf_file("/dev/zero", {}, no_reader()).error(), FileError::not_regular_file());

  auto missing = identify_pdf_file(dir / "missing.pdf", {}, no_reader());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, FileError::Kind::NotFound);
  EXPECT_EQ(missing.error().text, "No such file or directory");

  // A link to a PDF is the PDF; its name is the link's.
  write_file(dir / "target.bin", page_pdf("arXiv:2301.00001 [hep-th]"));
  std::filesystem::create_symlink(dir / "target.bin", dir / "paper.pdf");
  EXPECT_EQ(identify(dir / "paper.pdf"), "matched arxiv:2301.00001@page 1");
}

// A paper whose first page prints its DOI above a dense vector plot: well
// formed, and well within the decoded-content cap, however many operators.
TEST(IdentifyFile, ADoiAboveADensePlotIsFound) {
  TempDir dir;
  std::string content = "BT /F1 12 Tf 72 720 Td (See doi:10.1000/dense for the data) Tj ET\n0 0 m\n";
  content.reserve(8'000'000);
  for (int i = 0; i < 1'100'000; ++i) content += "1 1 l\n";
  content += "S\n";
  ASSERT_LT(content.size(), PdfLimits{}.max_decompressed_bytes);
  write_file(dir / "plot.pdf", mo::test::pdf_with_pages({content}));
  EXPECT_EQ(identify(dir / "plot.pdf"), "matched doi:10.1000/dense@page 1");
}

// DOIs in lines set the way ghostscript writes groff's output: kerned
// pieces and bold or italic ones placed by Td, inside a justified line or
// alone on one. Each is found whole, and a word after a real gap is not
// taken into it.
TEST(IdentifyFile, DoisSetPieceByPieceAreFoundWhole) {
  using mo::test::SetPiece;
  struct Case {
    std::vector<SetPiece> pieces;
    const char* outcome;
  };
  const Case cases[] = {
      {{{"F1", "Left column te", -15}, {"F1", "xt doi:10.5555/gr", 0}, {"F1", ".tw", 0}, {"F1", "ocol and", 0}},
       "matched doi:10.5555/gr.twocol@page 1"},
      {{{"F1", "Published", 250 + 210}, {"F1", "as", 250 + 210}, {"F1", "doi:10.1103/Ph", -5},
        {"F1", "ysRe", -25}, {"F1", "vLett.116.061102", 250 + 210}, {"F1", "in", 0}},
       "matched doi:10.1103/physrevlett.116.061102@page 1"},
      {{{"F1", "doi:10.1016/j.", 0}, {"F2", "ce", -10}, {"F2", "ll", 0}, {"F3", ".2006", 0}, {"F1", ".07.024", 0}},
       "matched doi:10.1016/j.cell.2006.07.024@page 1"},
      // arXiv's own DOI, read whole, names the paper by its arXiv id.
      {{{"F1", "doi:10.48550/", 0}, {"F2", "arXi", -10}, {"F2", "v", 0}, {"F1", ".", 0},
        {"F3", "1706", 0}, {"F1", ".03762", 0}},
       "matched arxiv:1706.03762@page 1"},
      {{{"F1", "doi:10.1000/xyz", 250}, {"F1", "and", 250}, {"F2", "more", 0}},
       "matched doi:10.1000/xyz@page 1"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    mo::test::PdfBuilder b;
    b.add_page({mo::test::set_line(c.pieces)}, mo::test::set_fonts_resources());
    write_file(dir / "paper.pdf", b.write());
    EXPECT_EQ(identify(dir / "paper.pdf"), c.outcome) << mo::test::set_line(c.pieces);
  }
}

// A paper in ordinary LaTeX Times: its title and its DOI set with the fi,
// fl and ff ligatures, whose glyph names give the presentation forms.
// The DOI is read with plain letters, so it names the paper.
TEST(IdentifyFile, WordsSetWithLigaturesReadAsTyped) {
  mo::test::PdfBuilder b;
  b.add_page({"BT /F1 14 Tf 72 720 Td (E\\003icient \\002ow of \\002uid in o\\003shore \\001sheries) Tj "
              "/F1 9 Tf 0 -20 Td (https://doi.org/10.1016/j.\\001shres.2019.105431) Tj ET"},
             "/Resources << /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Times-Roman "
             "/Encoding << /Type /Encoding /BaseEncoding /WinAnsiEncoding /Differences [1 /fi /fl /ff] >> "
             ">> >> >>");
  std::string bytes = b.write();
  auto text = mo::pdf::pdf_reader_thread(bytes, PdfLimits{});
  ASSERT_TRUE(text);
  ASSERT_EQ(text->pages.size(), 1u);
  EXPECT_EQ(text->pages[0].text,
            "Efficient flow of fluid in offshore fisheries\nhttps://doi.org/10.1016/j.fishres.2019.105431\n");
  TempDir dir;
  write_file(dir / "paper.pdf", bytes);
  EXPECT_EQ(identify(dir / "paper.pdf"), "matched doi:10.1016/j.fishres.2019.105431@page 1");
}

// Fonts cost what the page draws with them, not how many the page lists.
// Each page prints its DOI, and lists fonts that cost far past the reading
// helper's memory or time when each is read for its own sake: a map with
// a three-byte codespace that 600 fonts share, a width array of 1,000,000
// entries of a font never drawn with, and 60,000 four-byte codespace
// ranges that a long string's codes all but miss.
TEST(IdentifyFile, FontsCostWhatThePageDraws) {
  TempDir dir;
  auto hex = [](uint32_t v, int bytes) { return fmt::format("{:0{}X}", v, 2 * bytes); };
  // `text` in codes of `bytes` bytes that end in its characters.
  auto codes = [&](std::string_view text, uint32_t head, int bytes) {
    std::string out;
    for (unsigned char c : text) out += hex(head | c, bytes);
    return out;
  };

  {
    // 600 fonts, one map; the DOI spelled in three of them.
    mo::test::PdfBuilder b;
    int map = b.add_stream("1 begincodespacerange <000000> <FFFFFF> endcodespacerange\n"
                           "1 beginbfrange <000000> <0000FF> <0000> endbfrange\n");
    std::string fonts;
    for (int i = 1; i <= 600; ++i) {
      int font = b.add("<< /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H /ToUnicode " +
                       std::to_string(map) + " 0 R >>");
      fonts += fmt::format("/F{} {} 0 R ", i, font);
    }
    b.add_page({"BT /F1 10 Tf 72 720 Td <" + codes("doi:10.1000/", 0, 3) + "> Tj /F300 10 Tf <" +
                codes("sha", 0, 3) + "> Tj /F600 10 Tf <" + codes("red", 0, 3) + "> Tj ET"},
               "/Resources << /Font << " + fonts + ">> >>");
    write_file(dir / "shared.pdf", b.write());
    EXPECT_EQ(identify(dir / "shared.pdf"), "matched doi:10.1000/shared@page 1");
  }
  {
    // The width array sits alone in a deflated object stream, under a
    // font that eight names list and no text uses.
    std::string w = "[";
    for (int i = 0; i < 500'000; ++i) w += std::to_string(i) + " [500] ";
    w += "]";
    std::string content = "BT /F1 10 Tf 72 720 Td (doi:10.1000/widths) Tj ET";
    std::string fonts = "/F1 5 0 R";
    for (int i = 2; i <= 9; ++i) fonts += fmt::format(" /F{} 6 0 R", i);
    std::string pdf = mo::test::pdf_with_object_stream(
        {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
         {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
         {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << " + fonts +
                 " >> >> /Contents 4 0 R >>"},
         {4, fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content)},
         {5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"},
         {6, "<< /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H /DescendantFonts [7 0 R] >>"},
         {7, "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /X /W 8 0 R >>"}},
        {{8, w}}, "/Root 1 0 R", 0, /*deflate=*/true);
    write_file(dir / "widths.pdf", pdf);
    EXPECT_EQ(identify(dir / "widths.pdf"), "matched doi:10.1000/widths@page 1");
  }
  {
    // 60,000 ranges of one code each whose first bytes the shown codes
    // share, and after them the range the codes fall in; 200,000 codes
    // with no text follow the DOI.
    std::string map = "60001 begincodespacerange\n";
    for (uint32_t i = 0; i < 60'000; ++i) map += "<" + hex(i, 4) + "> <" + hex(i, 4) + ">\n";
    map += "<0000FF00> <0000FFFF>\nendcodespacerange\n1 beginbfrange <0000FF20> <0000FF7E> <0020> endbfrange\n";
    mo::test::PdfBuilder b;
    int cmap = b.add_stream(map);
    std::string filler;
    for (int i = 0; i < 200'000; ++i) filler += "0000FF01";
    b.add_page({"BT /F1 10 Tf 72 720 Td <" + codes("doi:10.1000/ranges", 0xFF00, 4) + "> Tj <" + filler +
                "> Tj ET"},
               "/Resources << /Font << /F1 << /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H "
               "/ToUnicode " + std::to_string(cmap) + " 0 R >> >> >>");
    write_file(dir / "ranges.pdf", b.write());
    EXPECT_EQ(identify(dir / "ranges.pdf"), "matched doi:10.1000/ranges@page 1");
  }
}

// A ToUnicode map of `count` codespace ranges of `len` bytes, written
// without spaces as a map near the cap on its size is, that every byte of
// a code in 50 to 6F lies in but that each miss in one of its bytes; then
// the range 50 to 6F in every byte, whose codes read as "x".
std::string crossing_map(size_t len, size_t count) {
  std::mt19937 rng(static_cast<uint32_t>(len * count));
  auto hex = [](const std::vector<int>& bytes) {
    std::string out;
    for (int b : bytes) out += fmt::format("{:02X}", b);
    return out;
  };
  std::string map = fmt::format("{} begincodespacerange\n", count + 1);
  for (size_t k = 0; k < count; ++k) {
    std::vector<int> lo, hi;
    for (size_t i = 0; i < len; ++i) {
      if (i == k % len) {
        int v = static_cast<int>(rng() % 0x80);
        lo.push_back(v < 0x40 ? v : v + 0x80);
        hi.push_back(lo.back());
      } else {
        lo.push_back(static_cast<int>(rng() % 0x40));
        hi.push_back(static_cast<int>(0xC0 + rng() % 0x40));
      }
    }
    map += "<" + hex(lo) + "><" + hex(hi) + ">";
  }
  std::string low(2 * len, '5'), high(2 * len, '6');
  for (size_t i = 1; i < 2 * len; i += 2) low[i] = '0', high[i] = 'F';
  return map + "<" + low + "><" + high + ">\nendcodespacerange\n1 beginbfrange <" + low + "> <" + high +
         "> [<0078>] endbfrange\n";
}

// Fonts whose maps and width arrays are built to cost far more than the
// text drawn with them: each file prints its DOI first, then draws with
// fonts that cost the reading helper tens of seconds where each drawn code
// scans the map's ranges, or half a gigabyte and more where a drawn width
// array is read through an object for each of its items. (What a code
// costs is counted in ToUnicode.CodespaceIndexCostsAFewReadsACodeAndAFew-
// BytesARange; here the reads have a deadline a busy machine cannot reach,
// so that they fail only for memory.)
TEST(IdentifyFile, DrawnFontsCostABoundedReadACode) {
  TempDir dir;
  PdfLimits patient;
  patient.timeout = std::chrono::minutes(2);
  PdfReaderProgram small = real_reader();
  small.address_space_bytes = 256u << 20;
  auto pdf = [](std::vector<mo::test::RawObject> objects) {
    return mo::test::pdf_with_object_stream(objects, {}, "/Root 1 0 R");
  };
  const std::string helvetica = "/F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
  {
    // Two pages, each of 2,500,000 three-byte codes under a map of 480,000
    // ranges that each code all but lies in.
    std::string codes;
    for (int i = 0; i < 2'500'000; ++i) codes += static_cast<char>(0x60 + i % 16);
    const std::string drawn = "BT /F2 10 Tf 72 700 Td (" + codes + ") Tj ET";
    const std::string page = "<< /Type /Page /Parent 2 0 R /Resources << /Font << " + helvetica + " /F2 7 0 R >> >> ";
    write_file(dir / "crossing.pdf",
               pdf({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                    {2, "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>"},
                    {3, page + "/Contents [4 0 R 6 0 R] >>"},
                    {4, mo::test::deflated_stream("BT /F1 10 Tf 72 720 Td (doi:10.1000/crossing) Tj ET")},
                    {5, page + "/Contents 6 0 R >>"},
                    {6, mo::test::deflated_stream(drawn)},
                    {7, "<< /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H /ToUnicode 8 0 R >>"},
                    {8, mo::test::deflated_stream(crossing_map(3, 480'000))}}));
    EXPECT_EQ(identify(dir / "crossing.pdf", patient, small), "matched doi:10.1000/crossing@page 1");
  }
  {
    // A composite font drawn with, whose /W holds 3,000,000 entries.
    std::string w = "[";
    for (int i = 0; i < 1'500'000; ++i) w += std::to_string(i) + " [" + std::to_string(500 + i % 7) + "] ";
    w += "]";
    write_file(dir / "widths.pdf",
               pdf({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                    {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
                    {3, "<< /Type /Page /Parent 2 0 R /Resources << /Font << " + helvetica +
                            " /F2 5 0 R >> >> /Contents 4 0 R >>"},
                    {4, mo::test::deflated_stream("BT /F1 10 Tf 72 720 Td (doi:10.1000/widths) Tj "
                                                  "/F2 10 Tf 0 -20 Td <004100420043> Tj ET")},
                    {5, "<< /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H "
                        "/DescendantFonts [6 0 R] >>"},
                    {6, "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /X /W 7 0 R >>"},
                    {7, w}}));
    EXPECT_EQ(identify(dir / "widths.pdf", patient, small), "matched doi:10.1000/widths@page 1");
  }
}

// Twenty fonts, each with a map of its own of 100,000 four-byte ranges
// and 20,000 codes with texts, drawn with one after another: the maps'
// indexes cost a few bytes a range, and what the fonts keep stays within
// the document's budget, so the helper reads the page within 96 MiB of
// address space. At a hundred bytes a range it needs some 250 MiB, and
// with every map kept, some 130.
TEST(IdentifyFile, TwentyLargeMapsFitTheHelpersMemory) {
  TempDir dir;
  std::vector<mo::test::RawObject> objects = {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                                              {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"}};
  std::string fonts, drawn;
  for (int f = 0; f < 20; ++f) {
    // Ranges one code wide, every byte taking all its values.
    std::string map = "100001 begincodespacerange\n";
    for (uint32_t k = 0; k < 100'000; ++k) {
      uint32_t j = k & 255, b = (k >> 8) + 16 * static_cast<uint32_t>(f);
      auto bytes = fmt::format("{:02X}{:02X}{:02X}{:02X}", j, (j * 7) & 255, (j * 13) & 255, b & 255);
      map += "<" + bytes + "><" + bytes + ">";
    }
    map += "<40404040><7F7F7F7F>\nendcodespacerange\n20000 beginbfchar\n";
    for (uint32_t k = 0; k < 20'000; ++k) map += fmt::format("<4040{:04X}> <0041{:04X}>\n", 0x4040 + k % 0x3F3F, k);
    map += "endbfchar\n";
    const int font = 5 + 2 * f;
    objects.push_back({font, "<< /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H /ToUnicode " +
                                 std::to_string(font + 1) + " 0 R >>"});
    objects.push_back({font + 1, mo::test::deflated_stream(map)});
    fonts += fmt::format("/F{} {} 0 R ", f + 2, font);
    drawn += fmt::format("/F{} 10 Tf <40404041> Tj ", f + 2);
  }
  objects.push_back({3, "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 << /Type /Font /Subtype /Type1 "
                        "/BaseFont /Helvetica >> " + fonts + ">> >> /Contents 4 0 R >>"});
  objects.push_back({4, mo::test::deflated_stream("BT /F1 10 Tf 72 720 Td (doi:10.1000/twenty) Tj 0 -20 Td " + drawn + "ET")});
  write_file(dir / "twenty.pdf", mo::test::pdf_with_object_stream(objects, {}, "/Root 1 0 R"));
  PdfReaderProgram reader = real_reader();
  reader.address_space_bytes = 96u << 20;
  // What this asks is memory, not time: a busy machine must not turn a
  // read of a few seconds into a time-out.
  PdfLimits limits;
  limits.timeout = std::chrono::minutes(2);
  EXPECT_EQ(identify(dir / "twenty.pdf", limits, reader), "matched doi:10.1000/twenty@page 1");
}

// Fonts whose parts are spelled to be large or read often: a /W that
// gives CIDs from 0 on the widths of one array of 10,000 numbers, by
// reference, 10,000 times (read once, it holds 10,000 widths; read for
// each use, 100,000,000); and two fonts drawn in turn, each with its own
// copy of a map of 150,000 entries (a few bytes an entry, the two fit
// beside each other). The helper reads each page within 96 MiB of address
// space.
TEST(IdentifyFile, FontPartsNamedOftenOrCopiedFitTheHelpersMemory) {
  TempDir dir;
  PdfLimits patient;
  patient.timeout = std::chrono::minutes(2);
  PdfReaderProgram small = real_reader();
  small.address_space_bytes = 96u << 20;
  const std::string helvetica = "/F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
  auto page = [&](std::string_view doi, std::string_view drawn, std::vector<mo::test::RawObject> fonts) {
    fonts.push_back({1, "<< /Type /Catalog /Pages 2 0 R >>"});
    fonts.push_back({2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"});
    fonts.push_back({3, "<< /Type /Page /Parent 2 0 R /Resources << /Font << " + helvetica +
                            " /F2 5 0 R /F3 6 0 R >> >> /Contents 4 0 R >>"});
    fonts.push_back({4, mo::test::deflated_stream("BT /F1 10 Tf 72 720 Td (doi:" + std::string(doi) + ") Tj " +
                                                  std::string(drawn) + " ET")});
    return mo::test::pdf_with_object_stream(fonts, {}, "/Root 1 0 R");
  };
  {
    std::string numbers = "[", w = "[";
    for (int i = 0; i < 10'000; ++i) {
      numbers += std::to_string(500 + i % 7) + " ";
      w += "0 9 0 R ";
    }
    write_file(dir / "named.pdf",
               page("10.1000/named", "/F2 10 Tf 0 -20 Td <004100420043> Tj",
                    {{5, "<< /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H /DescendantFonts [7 0 R] >>"},
                     {6, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"},
                     {7, "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /X /W 8 0 R >>"},
                     {8, w + "]"},
                     {9, numbers + "]"}}));
    EXPECT_EQ(identify(dir / "named.pdf", patient, small), "matched doi:10.1000/named@page 1");
  }
  {
    std::string map = "1 begincodespacerange <000000> <FFFFFF> endcodespacerange\n";
    for (int block = 0; block < 1'500; ++block) {
      map += "100 beginbfchar\n";
      for (int k = block * 100; k < block * 100 + 100; ++k) map += fmt::format("<{:06X}> <{:04X}>\n", 0x10000 + 3 * k, 0x4E00 + k % 20'000);
      map += "endbfchar\n";
    }
    std::string turns;
    for (int t = 0; t < 100; ++t) turns += " /F2 10 Tf <010000010003> Tj /F3 10 Tf <010006010009> Tj";
    auto font = [](int map) {
      return "<< /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H /ToUnicode " + std::to_string(map) +
             " 0 R >>";
    };
    write_file(dir / "copies.pdf", page("10.1000/copies", "0 -20 Td" + turns,
                                        {{5, font(7)}, {6, font(8)},
                                         {7, mo::test::deflated_stream(map)},
                                         {8, mo::test::deflated_stream(map)}}));
    EXPECT_EQ(identify(dir / "copies.pdf", patient, small), "matched doi:10.1000/copies@page 1");
  }
}

// ---------------------------------------------------------------- content

TEST(IdentifyContent, InfoThenXmpThenPages) {
  PdfText t = pages_of({"arXiv:2303.00003 [cs.LG]"});
  t.xmp = "<dc:identifier>doi:10.5555/xmp</dc:identifier>";
  t.info = {"A title", "doi:10.1000/one", "arXiv:2302.00002"};
  // Two identifiers in Info end the search, whatever XMP and pages say.
  EXPECT_EQ(describe(identify_from_pdf(t)), "ambiguous arxiv:2302.00002@info, doi:10.1000/one@info");

  t.info = {"2302.00002"};  // a whole string may be a bare arXiv id
  EXPECT_EQ(describe(identify_from_pdf(t)), "matched arxiv:2302.00002@info");
  t.info = {"A title"};
  EXPECT_EQ(describe(identify_from_pdf(t)), "matched doi:10.5555/xmp@xmp");
  t.xmp = "2302.00002";  // not in XMP
  EXPECT_EQ(describe(identify_from_pdf(t)), "matched arxiv:2303.00003@page 1");
  t.pages.clear();
  EXPECT_EQ(describe(identify_from_pdf(t)), "unidentified");
}

TEST(IdentifyContent, PageScores) {
  // hep-th/9901001 alone has strength 0, after "arXiv:" 1, with a tag 2; a
  // weight is 20 + 40 x strength, halved from page 2 on.
  const std::string s0 = "hep-th/9901001";
  const std::string s1 = "arXiv:hep-th/9901001";
  const std::string s2 = "hep-th/9901001 [hep-th]";
  const std::string other1 = "arXiv:2301.00001";
  struct Case {
    std::vector<std::string> pages;
    const char* outcome;
  };
  const Case cases[] = {
      {{s0, s2}, "matched arxiv:hep-th/9901001@page 2"},   // 20 against 50
      {{s0, s1}, "matched arxiv:hep-th/9901001@page 2"},   // 20 against 30
      {{s1, s2}, "matched arxiv:hep-th/9901001@page 1"},   // 60 against 50
      {{"", s1, s1}, "matched arxiv:hep-th/9901001@page 2"},  // equal weights keep the earlier
      {{s1 + " " + s1, ""}, "matched arxiv:hep-th/9901001@page 1"},
      // Ties are ambiguous, arXiv first; a lower score is not listed, and
      // repeats do not add up.
      {{other1 + " " + s1 + " doi:10.1000/abc"},
       "ambiguous arxiv:2301.00001@page 1, arxiv:hep-th/9901001@page 1, doi:10.1000/abc@page 1"},
      {{other1 + " " + s1 + " 10.1000/abc 10.1000/abc 10.1000/abc"},
       "ambiguous arxiv:2301.00001@page 1, arxiv:hep-th/9901001@page 1"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(describe(identify_from_pdf(pages_of(c.pages))), c.outcome) << c.pages.front();
  // Different identifiers compare their best weights: 20 on page 1 loses to 30 on page 2.
  EXPECT_EQ(describe(identify_from_pdf(pages_of({s0, other1}))), "matched arxiv:2301.00001@page 2");
  // A page numbered 0 weighs like the first: 60, not 30, against 50 on page 2.
  EXPECT_EQ(describe(identify_from_pdf(pages_of({s1, "", s2}, 0))), "matched arxiv:hep-th/9901001@page 0");
}

TEST(IdentifyContent, ReferenceHeadings) {
  struct Case {
    const char* line;
    bool heading;
  };
  const Case cases[] = {
      {"References", true},        {"7. References:", true},  {"REFERENCES", true},
      {"   Bibliography  ", true},  {"Works Cited", true},     {"Reference list", true},
      {"Literature cited::", true}, {"12 . references : ", true},
      {"\xC2\xA0References\xE2\x80\x83", true},  // no-break and em spaces
      {"REFERENCES", true},
      {"References and notes", false}, {"IV. References", false}, {"Works cited in this paper", false},
      {"See the references", false},   {"", false}, {"7.", false}, {"Référence", false},
      {"R\xC3\x89" "F\xC3\x89RENCES", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_reference_heading(c.line), c.heading) << c.line;
}

TEST(IdentifyContent, ReferenceListEndsTheSearch) {
  // Before the heading on the same page still counts; after it, and on
  // every later page, nothing does.
  EXPECT_EQ(describe(identify_from_pdf(pages_of(
                {"Our paper doi:10.1000/ours\r\n7. References:\n[1] arXiv:2301.00001 [hep-th]",
                 "arXiv:2302.00002 [cs.LG]"}))),
            "matched doi:10.1000/ours@page 1");
  EXPECT_EQ(describe(identify_from_pdf(pages_of({"Intro", "REFERENCES\n[1] doi:10.1000/cited"}))),
            "unidentified");
  // Lines are split at line feeds and carriage returns alike, so an id
  // cannot run across them.
  EXPECT_EQ(describe(identify_from_pdf(pages_of({"see 10.1000\r/abc and 10.1000\n/def"}))), "unidentified");
}

}  // namespace
