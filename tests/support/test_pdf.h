// PDFs built in memory for the tests, through QPDF's writer. Objects are
// given in PDF syntax; "N 0 R" names an object added before (add and
// add_stream return N).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/raw_pdf.h"

namespace mo::test {

// A Type 1 Helvetica as /F1, in WinAnsiEncoding.
inline constexpr std::string_view kHelveticaResources =
    "/Resources << /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica "
    "/Encoding /WinAnsiEncoding >> >> >>";

class PdfBuilder {
 public:
  PdfBuilder();
  ~PdfBuilder();
  PdfBuilder(const PdfBuilder&) = delete;
  PdfBuilder& operator=(const PdfBuilder&) = delete;

  // An indirect object; returns its number.
  int add(std::string_view syntax);
  // A stream of `data` with the entries of `dict`. The writer deflates it
  // when compressing, unless `dict` names a /Filter: then `data` is taken
  // as already encoded and written as it is.
  int add_stream(std::string_view data, std::string_view dict = "<< >>");
  // A page showing each of `contents` as one content stream (an array of
  // them when there are several), with `entries` added to its dictionary.
  int add_page(const std::vector<std::string>& contents,
               std::string_view entries = kHelveticaResources);
  // A page whose dictionary is exactly `dict` (plus /Parent).
  int add_page_dict(std::string_view dict);

  void set_trailer(std::string_view key, std::string_view syntax);
  void set_catalog(std::string_view key, std::string_view syntax);
  // An entry of the page tree's root node, which its pages inherit.
  void set_page_tree(std::string_view key, std::string_view syntax);

  struct Options {
    bool compress = true;
    bool object_streams = false;
    bool encrypt = false;  // AES-256 (R6) with the two passwords
    std::string user_password;
    std::string owner_password = "owner";
  };
  std::string write(const Options& options);
  std::string write() { return write(Options{}); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A PDF with one page per content text, in Helvetica /F1.
std::string pdf_with_pages(const std::vector<std::string>& page_contents);

// ---- Lines set the way ghostscript writes groff's PostScript ----

// Three Type 1 fonts with /Widths, as ghostscript embeds them: /F1
// regular, /F2 bold, /F3 italic, in WinAnsiEncoding, codes 32 to 126.
std::string set_fonts_resources();
// How wide `text` is drawn in `font` ("F1", "F2" or "F3") at `size` with
// character spacing `tc`, by the fonts' /Widths.
double set_text_width(std::string_view font, std::string_view text, double size, double tc = 0);

struct SetPiece {
  std::string font;  // "F1", "F2" or "F3"
  std::string text;
  double gap = 0;  // after the piece, in thousandths of the em: a kern when small or negative
};

// One line of pieces at `size`, inside BT and ET from 72 700: each shown
// by Tj (its font chosen by Tf when it changes), the next placed by
// "tx 0 Td" from where this one began, by its drawn width plus its gap,
// written with four decimals as ghostscript writes them.
std::string set_line(const std::vector<SetPiece>& pieces, double size = 10);

}  // namespace mo::test
