/*
 * Checks multipart/form-data bodies byte by byte: text fields in the order given, then one file
 * part, then the closing delimiter. The boundary that frames the body must also appear in the
 * Content-Type value, or a receiver could not split the parts. Names pass through escaping; values
 * and file content do not.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "core/api/multipart.h"

using namespace mo::api;

namespace {

TEST(MultipartBody, FieldsThenFileByteForByte) {
  const std::string body =
      build_multipart_body("XB", {{"key", "k1"}, {"policy", "p"}}, "a.txt", "hello");
  const std::string expected =
      "--XB\r\n"
      "Content-Disposition: form-data; name=\"key\"\r\n"
      "\r\n"
      "k1\r\n"
      "--XB\r\n"
      "Content-Disposition: form-data; name=\"policy\"\r\n"
      "\r\n"
      "p\r\n"
      "--XB\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
      "Content-Type: application/octet-stream\r\n"
      "\r\n"
      "hello"
      "\r\n--XB--\r\n";
  EXPECT_EQ(body, expected);
  // The "key" part takes 56 bytes, "policy" 58, and the file part with the closing delimiter 126.
  EXPECT_EQ(body.size(), 240u);

  const std::string bare = build_multipart_body("XB", {}, "a.txt", "");
  EXPECT_EQ(bare,
            "--XB\r\n"
            "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
            "Content-Type: application/octet-stream\r\n"
            "\r\n"
            "\r\n--XB--\r\n");
  // Five less than 126: an empty file loses only "hello" and keeps its headers and framing.
  EXPECT_EQ(bare.size(), 121u);
}

TEST(MultipartBody, NamesAreCleanedValuesAndContentAreNot) {
  // The explicit length keeps the leading NUL, where a C string would end. The bytes also hold a
  // line break followed by "--XB" and must still come through unchanged.
  const std::string binary("\0\r\n--XB\xff", 8);
  const std::string body =
      build_multipart_body("XB", {{"x\"y", "line1\r\nline2"}}, "q\"b\\c\td.pdf", binary);
  EXPECT_NE(body.find("name=\"x_y\"\r\n\r\nline1\r\nline2\r\n--XB\r\n"), std::string::npos);
  EXPECT_NE(body.find("filename=\"q_b_cd.pdf\"\r\n"), std::string::npos);
  EXPECT_NE(body.find("\r\n\r\n" + binary + "\r\n--XB--\r\n"), std::string::npos);
}

TEST(MultipartEscape, DropsControlsAndReplacesQuoteAndBackslash) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Length 15 covers 14 characters plus the literal's own terminating NUL, and both NULs are
  // dropped. U+0080 to U+009F vanish as whole two-byte sequences, while the invalid byte FF
  // becomes U+FFFD.
  const Case cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"a\"b\\c\td", "a_b_cd"},
      {std::string("nul\0cr\rlf\ndel\x7f", 15), "nulcrlfdel"},
      {"c1\xC2\x80-\xC2\x9F end", "c1- end"},
      {"nbsp\xC2\xA0keep", "nbsp\xC2\xA0keep"},        // U+00A0 is not a control
      {"\xE8\xAB\x96\xE6\x96\x87.pdf", "\xE8\xAB\x96\xE6\x96\x87.pdf"},  // 論文.pdf
      {"\xD0\xA1\xD1\x82\xD0\xB0\xD1\x82\xD1\x8C\xD1\x8F; a/b", "\xD0\xA1\xD1\x82\xD0\xB0\xD1\x82\xD1\x8C\xD1\x8F; a/b"},
      {"bad\xFFutf8", "bad\xEF\xBF\xBDutf8"},
  };
  for (const Case& c : cases) EXPECT_EQ(multipart_escape(c.in), c.out) << c.in;
}

TEST(MultipartBoundary, RandomPerUploadWithAFixedShape) {
  const std::regex shape("moboundary[0-9a-f]{16}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string b = new_multipart_boundary({}, "content");
    EXPECT_TRUE(std::regex_match(b, shape)) << b;
    seen.insert(b);
  }
  // Sixteen hex digits allow 2^64 values, so a repeat within 50 draws would point to a poor random
  // source.
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(multipart_content_type("moboundary0123456789abcdef"),
            "multipart/form-data; boundary=moboundary0123456789abcdef");
}

}  // namespace
