/*
 * Pins down the text helpers on UTF-8 input: normal form, lower case, white space, name splitting
 * and trimming. The cases lean on characters that change their byte length, look blank without
 * being white space, or are broken UTF-8.
 */
#include <gtest/gtest.h>

#include "core/base/text.h"

using namespace mo::text;

TEST(UnicodeText, NormalFormAndLowerCase) {
  EXPECT_EQ(to_nfc("e\u0301te\u0301"), "\u00e9t\u00e9");
  EXPECT_EQ(to_nfc("\u00c5ngstr\u00f6m"), "\u00c5ngstr\u00f6m");
  EXPECT_EQ(to_nfc("\u212b"), "\u00c5");  // the Angstrom sign is a canonical twin
  EXPECT_EQ(to_nfc("plain"), "plain");
  // 0xC3 opens a two-byte character, but "(" cannot continue it: only the stray byte becomes
  // U+FFFD, and "(" is kept.
  EXPECT_EQ(to_nfc("a\xc3(b"), "a\ufffd(b");

  EXPECT_EQ(unicode_lower("CON"), "con");
  EXPECT_EQ(unicode_lower("\u00c9T\u00c9 \u03a3"), "\u00e9t\u00e9 \u03c3");
  EXPECT_EQ(unicode_lower("\u0130"), "i\u0307");  // no Turkish rule
  EXPECT_EQ(unicode_lower("\u212a"), "k");        // the Kelvin sign

  for (int32_t c : {0x09, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F,
                    0x205F, 0x3000})
    EXPECT_TRUE(is_white_space(c)) << c;
  for (int32_t c : {0x00, 0x1F, 0x200B, 0xFEFF, 0x61, -1}) EXPECT_FALSE(is_white_space(c)) << c;
}

TEST(UnicodeText, ExtensionSplit) {
  struct Case {
    const char* name;
    size_t max;
    const char* stem;
    const char* ext;
  };
  // The split is at the last dot, and stem plus ext always gives the name back. A leading dot
  // starts no extension. With its dot, ".longextension1234" has 18 characters, over the limit of
  // 16, so it stays in the stem; ".verylongextension1" has 19 and fits in 20.
  const Case cases[] = {
      {"report.pdf", 16, "report", ".pdf"},
      {"a.tar.gz", 16, "a.tar", ".gz"},
      {".profile", 16, ".profile", ""},
      {"noext", 16, "noext", ""},
      {"notes.", 16, "notes", "."},
      {"x.longextension1234", 16, "x.longextension1234", ""},
      {"x.verylongextension1", 20, "x", ".verylongextension1"},
      {"", 16, "", ""},
  };
  for (const Case& c : cases) {
    NameParts p = split_extension(c.name, c.max);
    EXPECT_EQ(p.stem, c.stem) << c.name;
    EXPECT_EQ(p.ext, c.ext) << c.name;
  }
}

TEST(UnicodeText, SplitKeepsEmptyPieces) {
  using V = std::vector<std::string_view>;
  // Each character of the second argument separates on its own, so four separators give five
  // pieces, and an empty input gives one empty piece.
  EXPECT_EQ(split_any("a//b\\c/", "/\\"), (V{"a", "", "b", "c", ""}));
  EXPECT_EQ(split_any("", "/"), (V{""}));
  EXPECT_EQ(split_any("plain", "/"), (V{"plain"}));
}

TEST(UnicodeText, TrimmingTakesEveryWhiteSpaceCharacterAndNothingElse) {
  const std::string spaces[] = {"\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00a0", "\u1680",
                                "\u2000", "\u2005", "\u200a", "\u2028", "\u2029", "\u202f",
                                "\u205f", "\u3000"};
  for (const std::string& s : spaces) EXPECT_EQ(trim_unicode_space(s + "a b" + s + s), "a b") << s;
  // Format characters and stray bytes are not white space.
  for (const std::string s : {"\u200b", "\ufeff", "\u180e", "\xa0", "\xe2\x80"})
    EXPECT_EQ(trim_unicode_space(s + "a" + s), s + "a" + s);
  EXPECT_EQ(trim_unicode_space(" \u3000 "), "");
}
