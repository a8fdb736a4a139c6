#include <gtest/gtest.h>

#include <string>

#include "core/pdf/glyph_list.h"
#include "core/pdf/to_unicode.h"

using namespace mo::pdf;

namespace {

std::string decode(const ToUnicodeMap& m, std::string_view bytes) {
  std::string out;
  return m.decode(bytes, out, SIZE_MAX) ? out : "<fails>";
}

TEST(ToUnicode, WideRangesStayRanges) {
  // The whole four-byte space in one entry: read and used without a
  // table of four billion codes.
  auto m = ToUnicodeMap::parse(
      "1 begincodespacerange <00000000> <FFFFFFFF> endcodespacerange\n"
      "1 beginbfrange <00000000> <FFFFFFFF> <0041> endbfrange");
  ASSERT_TRUE(m);
  EXPECT_EQ(decode(*m, std::string("\x00\x00\x00\x00\x00\x00\x00\x01", 8)), "AB");
  EXPECT_EQ(decode(*m, std::string("\x00\x00\x00\x19", 4)), "Z");
  EXPECT_EQ(decode(*m, "\xFF\xFF\xFF\xFF"), "\xEF\xBF\xBD");  // past U+10FFFF
  EXPECT_EQ(decode(*m, "abc"), "<fails>");
}

TEST(ToUnicode, DecodingStopsAtTheCapYetStillTellsCodesThatDoNotSplit) {
  auto m = ToUnicodeMap::parse(
      "1 begincodespacerange <0000> <FFFF> endcodespacerange\n"
      "1 beginbfchar <0001> <00410042> <0002> <00E900E9> endbfchar");
  ASSERT_TRUE(m);
  std::string out = "x";
  EXPECT_TRUE(m->decode(std::string("\0\1\0\1\0\1", 6), out, 4));
  EXPECT_EQ(out, "xABA");
  out = "x";
  EXPECT_TRUE(m->decode(std::string("\0\2\0\2", 4), out, 2));
  EXPECT_EQ(out, "x\xC3\xA9");  // the character that reaches the cap is whole
  // An odd byte at the end, long past the cap: the string does not decode.
  out = "x";
  EXPECT_FALSE(m->decode(std::string("\0\1\0\1\0\1\0", 7), out, 2));
  EXPECT_EQ(out, "x");
}

TEST(ToUnicode, LaterEntriesWinWhereTheyOverlap) {
  auto m = ToUnicodeMap::parse(
      "begincodespacerange <00> <FF> endcodespacerange\n"
      "beginbfrange <20> <2F> <0061> endbfrange\n"
      "beginbfchar <25> <0058> endbfchar\n"
      "beginbfrange <2E> <31> <0030> endbfrange\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(decode(*m, "\x20\x24\x25\x26\x2D\x2E\x2F\x30\x31\x32"), "aeXgn0123");
}

TEST(ToUnicode, EntriesThatAreMalformedAreSkipped) {
  auto m = ToUnicodeMap::parse(
      "% a comment <01> <0041>\n"
      "beginbfchar <01> <0041> <02> (x) <0003> <0043> <04> /A.sc <05> endbfchar\n"
      "beginbfrange <10> <0F> <0041> <20> <21> [<0041> /B] <30> <31> [<0041>] endbfrange\n");
  ASSERT_TRUE(m);
  // No codespace: codes are as long as the map's entries, but those come in
  // two lengths here, so only the one-byte ones read.
  EXPECT_EQ(decode(*m, "\x01\x04\x20\x21\x30\x31\x10"), "<fails>");
  auto one = ToUnicodeMap::parse("beginbfchar <01> <0041> <04> /A.sc endbfchar "
                                 "beginbfrange <20> <21> [<0041> /B] <30> <31> [<0043>] endbfrange");
  ASSERT_TRUE(one);
  EXPECT_EQ(decode(*one, "\x01\x04\x20\x21\x30\x31\x10"), "AAABC");
  EXPECT_FALSE(ToUnicodeMap::parse("begincmap endcmap"));
  EXPECT_FALSE(ToUnicodeMap::parse(""));
}

TEST(GlyphNames, ListFormsAndComponents) {
  struct Case {
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {"quoteright", "\xE2\x80\x99"}, {"uni2019", "\xE2\x80\x99"}, {"uni00410042", "AB"},
      {"u1F600", "\xF0\x9F\x98\x80"}, {"u0041", "A"},              {"f_f_i", "ffi"},
      {"a.sc", "a"},                  {"uniD800", "<none>"},       {"uni004", "<none>"},
      {"uni00e9", "<none>"},          {"u110000", "<none>"},       {"g17", "<none>"},
      {".notdef", "<none>"},          {"", "<none>"},
  };
  for (const Case& c : cases) EXPECT_EQ(glyph_name_text(c.name).value_or("<none>"), c.text) << c.name;
}

}  // namespace
