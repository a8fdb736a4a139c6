/*
 * Checks how a loaded PDF hands back streams, objects, dictionary keys and page resources. Each
 * test makes a small PDF in memory, with the builder or laid out by hand, passes its bytes through
 * load() and queries the resulting Document. Object numbers the builder returns serve only to
 * write references before write(), which renumbers; afterwards the tests start again from the
 * trailer or the page list.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/pdf/document.h"
#include "support/test_pdf.h"

using namespace mo::pdf;
using mo::test::PdfBuilder;

namespace {

Document load(std::string bytes) {
  auto doc = Document::load(std::move(bytes));
  if (!doc) ADD_FAILURE() << doc.error().description;
  return std::move(*doc);
}

// Keeps the order and any duplicates of the entries, so a comparison against a literal list checks
// order as well as content.
std::vector<std::string> keys(const std::vector<std::pair<std::string, Object>>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.first);
  return out;
}

TEST(PdfDocument, DecodingStopsAtTheCapAndTellsItApart) {
  PdfBuilder b;
  int plain = b.add_stream(std::string(1000, 'x'));
  int broken = b.add_stream("not deflated", "<< /Filter /FlateDecode >>");
  int unknown = b.add_stream("data", "<< /Filter /JBIG2Decode >>");
  // The writer keeps only what the file refers to, and renumbers it.
  b.set_trailer("Streams", fmt::format("[{} 0 R {} 0 R {} 0 R]", plain, broken, unknown));
  Document doc = load(b.write());
  auto streams = doc.trailer().get("Streams")->items();
  ASSERT_EQ(streams.size(), 3u);
  Object s = *doc.resolve(streams[0]);
  ASSERT_TRUE(s.has_filter());  // deflated by the writer

  // The cap is inclusive and counts decoded bytes: 1000 bytes fit a cap of 1000, while 999 gives
  // OverCap rather than a shortened result.
  EXPECT_EQ(doc.decode_stream(s, 1000).value(), std::string(1000, 'x'));
  EXPECT_EQ(doc.decode_stream(s, 999).error(), DecodeError::OverCap);
  // Here the cap counts stored bytes: the deflated run takes under 100 of them, yet more than 5,
  // so the next call is over its cap.
  EXPECT_LT(doc.raw_stream(s, 1000).value().size(), 100u);
  EXPECT_EQ(doc.raw_stream(s, 5).error(), DecodeError::OverCap);

  Object bad = *doc.resolve(streams[1]);
  EXPECT_EQ(doc.decode_stream(bad, 1000).error(), DecodeError::Failed);
  // Raw reading applies no filter, so data that fails to inflate still comes back as stored.
  EXPECT_EQ(doc.raw_stream(bad, 1000).value(), "not deflated");
  EXPECT_EQ(doc.decode_stream(*doc.resolve(streams[2]), 1000).error(), DecodeError::Failed);
  EXPECT_EQ(doc.decode_stream(streams[0], 1000).error(), DecodeError::Failed);  // a reference
  EXPECT_EQ(doc.decode_stream(doc.trailer(), 1000).error(), DecodeError::Failed);
}

TEST(PdfDocument, ObjectsAsStoredAndResolved) {
  PdfBuilder b;
  int target = b.add("(indirect)");
  b.set_trailer("Info", "<< /A (direct) /B " + std::to_string(target) +
                            " 0 R /C [1 2.5 /N true null] /D 7 >>");
  Document doc = load(b.write());
  Object info = *doc.trailer().get("Info");
  ASSERT_TRUE(info.is(Kind::Dictionary));
  EXPECT_EQ(info.get("A")->bytes(), "direct");
  Object ref = *info.get("B");
  EXPECT_TRUE(ref.is(Kind::Reference));
  // Accessors don't follow references: bytes() is empty here until resolve() has fetched the
  // string.
  EXPECT_EQ(ref.bytes(), std::nullopt);
  EXPECT_EQ(doc.resolve(ref)->bytes(), "indirect");
  auto items = info.get("C")->items();
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].integer(), 1);
  EXPECT_EQ(items[1].number(), 2.5);
  // A name's bytes come without the leading slash.
  EXPECT_EQ(items[2].bytes(), "N");
  EXPECT_EQ(items[3].boolean(), true);
  EXPECT_TRUE(items[4].is(Kind::Null));
  EXPECT_EQ(info.get("E"), std::nullopt);
  // A missing object reads as a Null object, unlike the missing key above, which gives nullopt.
  EXPECT_TRUE(doc.fetch({999, 0}).is(Kind::Null));
}

// A dictionary written with its keys out of order. QPDF's own writer sorts
// keys, so the bytes are edited after writing (same length, offsets kept).
TEST(PdfDocument, DictionaryEntriesInTheOrderOfTheFile) {
  PdfBuilder b;
  b.add_page({"BT ET"});
  int info = b.add("<< /Aaaa (a) /Bbbb (b) /Cccc (c) >>");
  b.set_trailer("Info", std::to_string(info) + " 0 R");
  std::string bytes = b.write();
  // Both names are five bytes, so no later object moves and the file's recorded offsets still
  // hold. The first key in the file now sorts last, which makes the two orders differ.
  bytes.replace(bytes.find("/Aaaa"), 5, "/Zzzz");
  Document doc = load(bytes);
  Object dict = *doc.resolve(*doc.trailer().get("Info"));
  EXPECT_EQ(keys(dict.entries()), (std::vector<std::string>{"Bbbb", "Cccc", "Zzzz"}));
  EXPECT_EQ(keys(doc.entries_in_file_order(dict, 1 << 20)),
            (std::vector<std::string>{"Zzzz", "Bbbb", "Cccc"}));
}

// The same from an object stream, in a file laid out by hand.
TEST(PdfDocument, DictionaryEntriesInFileOrderFromAnObjectStream) {
  std::string pdf = mo::test::pdf_with_object_stream(
      {{1, "<< /Type /Catalog /Pages 2 0 R >>"}, {2, "<< /Type /Pages /Kids [] /Count 0 >>"}},
      {{4, "<< /Zzzz (z) /Aaaa [1 0 R (x)] /Mmmm 2 0 R /Bbbb << /K 1 >> >>"}},
      "/Root 1 0 R /Info 4 0 R");
  Document doc = load(pdf);
  Object dict = *doc.resolve(*doc.trailer().get("Info"));
  EXPECT_EQ(keys(doc.entries_in_file_order(dict, 1 << 20)),
            (std::vector<std::string>{"Zzzz", "Aaaa", "Mmmm", "Bbbb"}));
  // Without room to decode the object stream, the keys come sorted.
  EXPECT_EQ(keys(doc.entries_in_file_order(dict, 10)),
            (std::vector<std::string>{"Aaaa", "Bbbb", "Mmmm", "Zzzz"}));
}

TEST(PdfDocument, PagesInTreeOrderWithInheritedResources) {
  PdfBuilder b;
  // /X and /Y are mere markers that show which dictionary each result came from.
  b.add_page({"BT ET"}, "/Resources << /Font << >> /X 1 >>");
  b.add_page({"BT ET"}, "");
  b.set_page_tree("Resources", "<< /Y 2 >>");
  Document doc = load(b.write());
  auto pages = doc.pages();
  ASSERT_TRUE(pages);
  ASSERT_EQ(pages->size(), 2u);
  // The writer renumbers objects; the order is what counts.
  auto res1 = doc.page_resources((*pages)[0]).value();
  auto res2 = doc.page_resources((*pages)[1]).value();
  ASSERT_EQ(res1.size(), 2u);
  // The page's own resources come before those inherited from the tree; the second page has none,
  // so its list holds just the tree's.
  EXPECT_TRUE(res1[0].get("X"));
  EXPECT_TRUE(res1[1].get("Y"));
  ASSERT_EQ(res2.size(), 1u);
  EXPECT_TRUE(res2[0].get("Y"));
  EXPECT_EQ(doc.page_resources(ObjectId{9999, 0}), std::nullopt);
}

}  // namespace
