#define POINTERHOLDER_TRANSITION 4
#include "support/test_pdf.h"

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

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
  for (const std::string& k : extra.getKeys()) stream.getDict().replaceKey(k, extra.getKey(k));
  return stream.getObjectID();
}

int PdfBuilder::add_page(const std::vector<std::string>& contents, std::string_view entries) {
  QPDF& q = impl_->qpdf;
  QPDFObjectHandle page =
      parse(q, "<< /Type /Page /MediaBox [0 0 612 792] " + std::string(entries) + " >>");
  std::vector<QPDFObjectHandle> streams;
  for (const std::string& c : contents) streams.push_back(q.newStream(c));
  if (streams.size() == 1) {
    page.replaceKey("/Contents", streams[0]);
  } else {
    page.replaceKey("/Contents", QPDFObjectHandle::newArray(streams));
  }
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
  w.setStaticID(true);
  // Streams with a filter are written as given; the rest deflated when compressing.
  w.setDecodeLevel(qpdf_dl_none);
  w.setCompressStreams(o.compress);
  w.setObjectStreamMode(o.object_streams ? qpdf_o_generate : qpdf_o_disable);
  if (o.encrypt) {
    w.setR6EncryptionParameters(o.user_password.c_str(), o.owner_password.c_str(), true, true, true,
                                true, true, true, qpdf_r3p_full, true);
  }
  w.write();
  auto buf = w.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
}

std::string pdf_with_pages(const std::vector<std::string>& page_contents) {
  PdfBuilder b;
  for (const std::string& c : page_contents) b.add_page({c});
  return b.write();
}

}  // namespace mo::test
