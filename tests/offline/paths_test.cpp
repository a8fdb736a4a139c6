#include <gtest/gtest.h>

#include "core/base/text.h"
#include "core/offline/paths.h"

using namespace mo::offline;
namespace fs = std::filesystem;

TEST(BundlePaths, BundleDirIsPapersThenId) {
  EXPECT_EQ(bundle_dir("/d/offline", 42), fs::path("/d/offline/papers/42"));
}

TEST(BundlePaths, SafeJoinAcceptsAndNormalises) {
  const fs::path root = "/r/papers/7";
  struct Case {
    const char* rel;
    const char* want;
  };
  const Case cases[] = {
      {"figures/a.png", "/r/papers/7/figures/a.png"},
      {"a//b/", "/r/papers/7/a/b"},
      {"a/./b", "/r/papers/7/a/b"},
      {"meta.json", "/r/papers/7/meta.json"},
      {"...", "/r/papers/7/..."},
      {"a/.", "/r/papers/7/a"},
  };
  for (const auto& c : cases) {
    auto r = offline_safe_join(root, c.rel);
    ASSERT_TRUE(r) << c.rel;
    EXPECT_EQ(*r, fs::path(c.want)) << c.rel;
  }
}

TEST(BundlePaths, SafeJoinRefusesWithThePathAsGiven) {
  const std::string cases[] = {
      "",   "/etc/passwd", "../x", "a/../b", "./a", ".", "a\\b", std::string("a\0b", 3),
      "a/..", "//", "./", ".hidden/../../x",
  };
  for (const auto& rel : cases) {
    auto r = offline_safe_join("/r", rel);
    ASSERT_FALSE(r) << rel;
    EXPECT_EQ(r.error().kind, OfflineError::Kind::UnsafePath) << rel;
    EXPECT_EQ(r.error().display(), "refusing unsafe path " + mo::text::to_valid_utf8(rel));
  }
  // A leading dot that is part of a name is just a name.
  EXPECT_TRUE(offline_safe_join("/r", ".hidden"));
}

TEST(BundlePaths, PlainComponents) {
  for (std::string_view ok : {"fig 1.png", "...", ".hidden", "\x01", "Abbildung-ü.png"})
    EXPECT_TRUE(is_plain_path_component(ok)) << ok;
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                               std::string_view("a/b"), std::string_view("a\\b"),
                               std::string_view("a\0b", 3)})
    EXPECT_FALSE(is_plain_path_component(bad)) << bad;
}

TEST(BundlePaths, PercentDecode) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"Fig%201.png", "Fig 1.png"},
      {"%E2%82%AC", "\xE2\x82\xAC"},
      {"%e2%82%ac", "\xE2\x82\xAC"},
      {"%41%zz%4", "A%zz%4"},
      {"%ff", "\xEF\xBF\xBD"},
      {"%", "%"},
      {"a%4", "a%4"},
      {"a%41", "aA"},
      {"a+b", "a+b"},
      {"%2Fx", "/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.want) << c.in;
}

TEST(BundlePaths, FigureFileNames) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"images/Fig%201.png", "Fig_1.png"},
      {"Fig%201.png", "Fig_1.png"},
      {".hidden.png", "_hidden.png"},
      {"..a", "_.a"},
      {"a b(c).PNG", "a_b_c_.PNG"},
      {"...", "figure"},
      {"", "figure"},
      {"___", "figure"},
      {"x.", "x"},
      {"COM1.jpg", "_COM1.jpg"},
      {"lpt9", "_lpt9"},
      {"com10.jpg", "com10.jpg"},
      {"console.png", "console.png"},
      {"a/b/", "b"},
      {"dir\\evil.png", "evil.png"},
      {"%2e%2e%2fetc%2fpasswd", "passwd"},
      {"Abbildung_ü-٣.png", "Abbildung_ü-٣.png"},
      {"fig%ff.png", "fig_.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(figure_file_name(c.in), c.want) << c.in;
}

TEST(BundlePaths, LongFigureNamesAreCut) {
  std::string stem(146, 'a');
  // Ends in a short extension: first 96 characters plus the extension.
  EXPECT_EQ(figure_file_name(stem + ".png"), std::string(96, 'a') + ".png");
  // The last full stop starts a suffix of 11 characters or more: plain cut.
  std::string long_suffix = std::string(139, 'b') + "." + std::string(10, 'c');
  ASSERT_EQ(long_suffix.size(), 150u);
  EXPECT_EQ(figure_file_name(long_suffix), long_suffix.substr(0, 100));
}

TEST(BundlePaths, LongNonLatinFigureNameFitsTheFileSystem) {
  // 150 CJK characters are 450 bytes; the character cut alone would leave
  // 96 of them, 292 bytes with ".png", past the 255-byte name limit once a
  // "-N" suffix and ".tmp" are added.
  std::string cjk;
  for (int i = 0; i < 150; ++i) cjk += "\xE5\x9B\xBE";  // 图
  std::string name = figure_file_name(cjk + ".png");
  EXPECT_LE(name.size(), kFigureNameMaxBytes);
  EXPECT_TRUE(name.ends_with(".png"));
  EXPECT_TRUE(mo::text::is_valid_utf8(name));
  EXPECT_EQ(name.size(), 65u * 3 + 4);  // 65 whole characters fit beside ".png"
  EXPECT_LE((name + "-12.tmp").size(), 255u);

  // Four-byte characters and a reserved stem still end on a boundary.
  std::string emoji_ext = "con.";
  for (int i = 0; i < 60; ++i) emoji_ext += "\xF0\x9D\x90\x80";  // mathematical bold A, a letter
  emoji_ext += ".jpeg";
  std::string n2 = figure_file_name(emoji_ext);
  EXPECT_LE(n2.size(), kFigureNameMaxBytes);
  EXPECT_TRUE(n2.starts_with("_con."));
  EXPECT_TRUE(n2.ends_with(".jpeg"));
  EXPECT_TRUE(mo::text::is_valid_utf8(n2));
}
