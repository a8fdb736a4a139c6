/*
 * Builds PDF bytes by appending to strings and noting where each object starts.
 * pdf_with_object_stream writes the plain objects, then the object stream, then the
 * cross-reference stream, whose rows need the offsets gathered on the way. Compression goes
 * through one zlib helper, which deflated_stream shares.
 */
#include "raw_pdf.h"

#include <zlib.h>

#include <algorithm>

namespace mo::test {
namespace {

// `data` and `tail_spaces` spaces after it, deflated.
std::string deflated(std::string_view data, size_t tail_spaces = 0) {
  z_stream z{};
  deflateInit(&z, Z_DEFAULT_COMPRESSION);
  std::string out;
  char buffer[1 << 16];
  // A full output buffer may mean that more is pending, so deflate is called again until it leaves
  // room; stopping earlier would lose bytes.
  auto feed = [&](std::string_view piece, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z.avail_in = static_cast<uInt>(piece.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, flush);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
  };
  feed(data, Z_NO_FLUSH);
  // The tail is fed in pieces of at most 1 MiB, so a huge run of spaces is never held in memory
  // uncompressed.
  const std::string chunk(1 << 20, ' ');
  for (size_t left = tail_spaces; left > 0;) {
    size_t n = std::min(left, chunk.size());
    feed(std::string_view(chunk).substr(0, n), Z_NO_FLUSH);
    left -= n;
  }
  // Finishing takes no new input: it writes what zlib still holds and the stream's end.
  feed({}, Z_FINISH);
  deflateEnd(&z);
  return out;
}

}  // namespace

std::string deflated_stream(std::string_view data, std::string_view entries) {
  std::string body = deflated(data);
  return "<< " + std::string(entries) + " /Filter /FlateDecode /Length " + std::to_string(body.size()) +
         " >>\nstream\n" + body + "\nendstream";
}

std::string pdf_with_object_stream(const std::vector<RawObject>& plain,
                                   const std::vector<RawObject>& packed, std::string_view trailer,
                                   size_t tail_spaces, bool deflate) {
  int highest = 0;
  for (const auto* list : {&plain, &packed})
    for (const RawObject& o : *list) highest = std::max(highest, o.num);
  // With 4 as the highest number given, the object stream is 5, the cross-reference stream 6 and
  // /Size 7.
  const int objstm = highest + 1;
  const int xref = highest + 2;

  // The object stream: "num offset" pairs, then the bodies.
  std::string header;
  std::string bodies;
  for (const RawObject& o : packed) {
    // Offsets count from the first body, not from the start of the stream. Objects 3 "<<>>" and 4
    // "[1]" give the header "3 0 4 5 ", and its 8 bytes become /First.
    header += std::to_string(o.num) + " " + std::to_string(bodies.size()) + " ";
    bodies += o.body + "\n";
  }
  std::string data = header + bodies;
  std::string filter;
  if (deflate) {
    data = deflated(data, tail_spaces);
    filter = " /Filter /FlateDecode";
  } else {
    data.append(tail_spaces, ' ');
  }

  std::string pdf = "%PDF-1.5\n";
  // 0 can stand for "not written", since the "%PDF" line comes before every object.
  std::vector<size_t> offsets(static_cast<size_t>(xref) + 1, 0);
  std::vector<int> packed_index(static_cast<size_t>(xref) + 1, -1);
  for (size_t i = 0; i < packed.size(); ++i) packed_index[static_cast<size_t>(packed[i].num)] = static_cast<int>(i);
  auto object = [&](int n, const std::string& body) {
    offsets[static_cast<size_t>(n)] = pdf.size();
    pdf += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
  };
  for (const RawObject& o : plain) object(o.num, o.body);
  // /First is measured in the data before deflation, /Length in the bytes as stored.
  object(objstm, "<< /Type /ObjStm /N " + std::to_string(packed.size()) + " /First " +
                     std::to_string(header.size()) + filter + " /Length " + std::to_string(data.size()) +
                     " >>\nstream\n" + data + "\nendstream");

  // Rows of type (1 byte), offset or object stream (4 bytes), generation or index (2 bytes).
  std::string rows;
  auto row = [&](int type, size_t field2, int field3) {
    rows += static_cast<char>(type);
    // The high byte goes first, as cross-reference fields require: offset 300 becomes 00 00 01 2C.
    for (int shift = 24; shift >= 0; shift -= 8) rows += static_cast<char>((field2 >> shift) & 0xFF);
    rows += static_cast<char>((field3 >> 8) & 0xFF);
    rows += static_cast<char>(field3 & 0xFF);
  };
  // Set before the rows are built, because the cross-reference stream has a row for itself;
  // nothing may be appended to `pdf` until its object is.
  offsets[static_cast<size_t>(xref)] = pdf.size();
  for (int n = 0; n <= xref; ++n) {
    // A number given in both lists is indexed as the packed object.
    if (packed_index[static_cast<size_t>(n)] >= 0) {
      row(2, static_cast<size_t>(objstm), packed_index[static_cast<size_t>(n)]);
    } else if (n == 0 || offsets[static_cast<size_t>(n)] == 0) {
      // Object 0 heads the free list with generation 65535; unused numbers in between become free
      // rows too.
      row(0, 0, n == 0 ? 65535 : 0);
    } else {
      row(1, offsets[static_cast<size_t>(n)], 0);
    }
  }
  pdf += std::to_string(xref) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(xref + 1) +
         " /W [1 4 2] " + std::string(trailer) + " /Length " + std::to_string(rows.size()) +
         " >>\nstream\n" + rows + "\nendstream\nendobj\nstartxref\n" +
         std::to_string(offsets[static_cast<size_t>(xref)]) + "\n%%EOF\n";
  return pdf;
}

}  // namespace mo::test
