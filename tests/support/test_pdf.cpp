// Builds PDFs in one in-memory QPDF document, and lines of text whose glyph widths are known.
// Syntax given by a test goes through parse and becomes an object, a page or a dictionary entry;
// write then turns the document into bytes. The font resources and set_line take widths from the
// same table, so the distances between pieces agree with the /Widths in the file.
#define POINTERHOLDER_TRANSITION 4
#include "support/test_pdf.h"

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <cstdio>

namespace mo::test {

struct PdfBuilder::Impl {
  QPDF qpdf;
};

PdfBuilder::PdfBuilder() : impl_(std::make_unique<Impl>()) {
  impl_->qpdf.setSuppressWarnings(true);
  impl_->qpdf.emptyPDF();
}

PdfBuilder::~PdfBuilder() = default;

namespace {

QPDFObjectHandle parse(QPDF& q, std::string_view syntax) {
  // QPDF parses a lone "N G R" as the number N; look the object up instead.
  int num = 0;
  int gen = 0;
  char r = 0;
  int used = 0;
  std::string s(syntax);
  // For "12 0 R" sscanf returns 3, as %n is not counted, and used is 6, the whole length. "12 0 R
  // /X" stops at 7 of 9 characters and goes to the ordinary parser.
  if (std::sscanf(s.c_str(), " %d %d %c %n", &num, &gen, &r, &used) == 3 && r == 'R' &&
      static_cast<size_t>(used) == s.size()) {
    return q.getObjectByID(num, gen);
  }
  return QPDFObjectHandle::parse(&q, s);
}

std::string key_of(std::string_view key) { return "/" + std::string(key); }

}  // namespace

int PdfBuilder::add(std::string_view syntax) {
  return impl_->qpdf.makeIndirectObject(parse(impl_->qpdf, syntax)).getObjectID();
}

int PdfBuilder::add_stream(std::string_view data, std::string_view dict) {
  QPDFObjectHandle stream = impl_->qpdf.newStream(std::string(data));
  QPDFObjectHandle extra = parse(impl_->qpdf, dict);
  // Entries are merged one by one into the dictionary the new stream already has, so `dict` has to
  // parse as a dictionary.
  for (const std::string& k : extra.getKeys()) stream.getDict().replaceKey(k, extra.getKey(k));
  return stream.getObjectID();
}

int PdfBuilder::add_page(const std::vector<std::string>& contents, std::string_view entries) {
  QPDF& q = impl_->qpdf;
  QPDFObjectHandle page =
      parse(q, "<< /Type /Page /MediaBox [0 0 612 792] " + std::string(entries) + " >>");
  std::vector<QPDFObjectHandle> streams;
  for (const std::string& c : contents) streams.push_back(q.newStream(c));
  // One stream is referred to directly; with no contents the page gets an empty array.
  if (streams.size() == 1) {
    page.replaceKey("/Contents", streams[0]);
  } else {
    page.replaceKey("/Contents", QPDFObjectHandle::newArray(streams));
  }
  // Made indirect before it is added, so the page tree holds this same object and getObjectID
  // gives its number. The false below appends it, which keeps pages in the order of the calls.
  page = q.makeIndirectObject(page);
  QPDFPageDocumentHelper(q).addPage(page, false);
  return page.getObjectID();
}

int PdfBuilder::add_page_dict(std::string_view dict) {
  QPDF& q = impl_->qpdf;
  QPDFObjectHandle page = q.makeIndirectObject(parse(q, dict));
  QPDFPageDocumentHelper(q).addPage(page, false);
  return page.getObjectID();
}

void PdfBuilder::set_trailer(std::string_view key, std::string_view syntax) {
  impl_->qpdf.getTrailer().replaceKey(key_of(key), parse(impl_->qpdf, syntax));
}

void PdfBuilder::set_catalog(std::string_view key, std::string_view syntax) {
  impl_->qpdf.getRoot().replaceKey(key_of(key), parse(impl_->qpdf, syntax));
}

void PdfBuilder::set_page_tree(std::string_view key, std::string_view syntax) {
  impl_->qpdf.getRoot().getKey("/Pages").replaceKey(key_of(key), parse(impl_->qpdf, syntax));
}

std::string PdfBuilder::write(const Options& o) {
  QPDFWriter w(impl_->qpdf);
  w.setOutputMemory();
  // A fixed file ID, so that it does not differ from one run to the next.
  w.setStaticID(true);
  // Streams with a filter are written as given; the rest deflated when compressing.
  w.setDecodeLevel(qpdf_dl_none);
  w.setCompressStreams(o.compress);
  w.setObjectStreamMode(o.object_streams ? qpdf_o_generate : qpdf_o_disable);
  if (o.encrypt) {
    // The flags grant every permission, full printing included, and the last one encrypts the
    // metadata too.
    w.setR6EncryptionParameters(o.user_password.c_str(), o.owner_password.c_str(), true, true, true,
                                true, true, true, qpdf_r3p_full, true);
  }
  w.write();
  auto buf = w.getBufferSharedPointer();
  // The length is passed because the bytes may hold zeros, which would end a C string early.
  return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
}

std::string pdf_with_pages(const std::vector<std::string>& page_contents) {
  PdfBuilder b;
  for (const std::string& c : page_contents) b.add_page({c});
  return b.write();
}

namespace {

// Widths in thousandths of the em, shaped like a text face's: narrow
// punctuation and i, l, t, wide capitals and m, w; bold a little wider,
// italic a little narrower.
int set_glyph_width(std::string_view font, char c) {
  if (c == ' ') return 250;
  int w = 500;
  // The order matters: m, M and W are matched before the range A to Z, which would give the
  // capitals 667. A W is 778 in F1, 808 in F2 and 758 in F3; a space is 250 in each.
  if (std::string_view("ijlt.,:;!'|/()[]").find(c) != std::string_view::npos) {
    w = 278;
  } else if (c == 'f' || c == 'r' || c == '-') {
    w = 333;
  } else if (c == 'm' || c == 'M' || c == 'W') {
    w = 778;
  } else if (c == 'w') {
    w = 722;
  } else if (c >= 'A' && c <= 'Z') {
    w = 667;
  }
  if (font == "F2") return w + 30;
  if (font == "F3") return w - 20;
  return w;
}

// Four decimals without the trailing zeros: 12.5 goes from "12.5000" to "12.5", and 10 from
// "10.0000" to "10". The zeros stop at the point, so those of the whole part stay. A value such as
// -0.00001 would end as "-0" and is given as "0".
std::string decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", v);
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s == "-0" ? "0" : s;
}

}  // namespace

std::string set_fonts_resources() {
  std::string fonts;
  const std::pair<const char*, const char*> faces[] = {
      {"F1", "ABCDEF+Times-Roman"}, {"F2", "ABCDEF+Times-Bold"}, {"F3", "ABCDEF+Times-Italic"}};
  for (const auto& [name, base] : faces) {
    std::string widths;
    // Entry c - 32 is the width of code c, 95 in all; the loop's bounds must match /FirstChar and
    // /LastChar below.
    for (int c = 32; c <= 126; ++c) widths += std::to_string(set_glyph_width(name, static_cast<char>(c))) + " ";
    fonts += std::string("/") + name + " << /Type /Font /Subtype /Type1 /BaseFont /" + base +
             " /FirstChar 32 /LastChar 126 /Widths [" + widths + "] /Encoding /WinAnsiEncoding >> ";
  }
  return "/Resources << /Font << " + fonts + ">> >>";
}

double set_text_width(std::string_view font, std::string_view text, double size, double tc) {
  double w = 0;
  // The spacing is added after each character, the last one too: "ab" in F1 at size 10 is 10 wide,
  // and 11 with tc 0.5.
  for (char c : text) w += set_glyph_width(font, c) * size / 1000 + tc;
  return w;
}

std::string set_line(const std::vector<SetPiece>& pieces, double size) {
  std::string out = "BT 1 0 0 1 72 700 Tm\n";
  std::string font;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const SetPiece& p = pieces[i];
    if (p.font != font) out += "/" + p.font + " " + decimals(size) + " Tf\n";
    font = p.font;
    out += "(";
    for (char c : p.text) {
      // Parentheses and backslashes would otherwise end or change the PDF string.
      if (c == '(' || c == ')' || c == '\\') out += '\\';
      out += c;
    }
    out += ")Tj\n";
    if (i + 1 < pieces.size()) {
      // Td counts from the start of this piece, not from where Tj left off, hence the full width.
      // "ab" in F1 at size 10 with gap -20 gives 10 - 0.2, written "9.8 0 Td". The last piece's
      // gap is not used.
      out += decimals(set_text_width(p.font, p.text, size) + p.gap * size / 1000) + " 0 Td\n";
    }
  }
  return out + "ET\n";
}

}  // namespace mo::test
