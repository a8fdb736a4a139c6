#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/pdf/glyph_list.h"
#include "core/pdf/to_unicode.h"
#include "support/cpu_time.h"
#include "support/plain_codespace.h"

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

TEST(ToUnicode, CodespaceRangesReadAlikeHoweverWritten) {
  // Each spelling of the ranges 8140 to 84BE and 00 to 7F, and one that
  // is not a range, splits codes as the plain spelling does.
  const std::string plain = "<8140><84BE>\n<00><7F>";
  const std::string spellings[] = {
      plain,
      "<8140> <84BE> <00> <7F>",
      "< 81 40 ><84BE\n>\t<00>\r\n<7F>",
      "<8140>% a comment\n<84BE><00><7F>",
      "<814><84BE><00><7F>",          // an odd digit is followed by a 0
      "<8140><84BE><00><7F><7F>",     // a lone string is passed over
      "<8140><84BE><0000><FF><00><7F>",  // bounds of two lengths hold nothing
      "<8140><84BE><<00>><00><7F>",
  };
  const std::string codes[] = {"\x81\x40", "\x84\xBE\x41", "\x81\x3F", "\x84\xBF", "\x7F\x00", "\x80"};
  auto map_of_spelling = [](const std::string& ranges) {
    return ToUnicodeMap::parse("2 begincodespacerange " + ranges +
                               " endcodespacerange 1 beginbfrange <0000> <FFFF> <0041> endbfrange "
                               "1 beginbfrange <00> <FF> <0061> endbfrange");
  };
  auto want = map_of_spelling(plain);
  ASSERT_TRUE(want);
  for (const std::string& spelling : spellings) {
    auto m = map_of_spelling(spelling);
    ASSERT_TRUE(m) << spelling;
    for (const std::string& code : codes) EXPECT_EQ(decode(*m, code), decode(*want, code)) << spelling;
  }
}

TEST(ToUnicode, ArraysGiveOneTextPerCodeOfTheirRange) {
  // Items past the range's last code are read through and dropped; items
  // that are no string give their code no text.
  auto m = ToUnicodeMap::parse(
      "1 begincodespacerange <00> <FF> endcodespacerange\n"
      "2 beginbfrange <20> <22> [<0041> 7 /B <0043> <0044>] <30> <31> [1 2 3] endbfrange\n"
      "1 beginbfchar <23> <0045> endbfchar\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(decode(*m, "\x20\x21\x22\x23\x24\x30\x31"), "ABE");
}

using Range = mo::test::CodespaceRange;
using mo::test::plain_code_length;

std::string hex_of(std::string_view bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02X", c);
    out += buf;
  }
  return out;
}

TEST(ToUnicode, CodespaceRangesSplitCodesAsTryingEachRangeDoes) {
  // Generated maps: up to 40 ranges of each length (now and then 3,000),
  // bounds drawn near each other so that ranges overlap, nest and run the
  // wrong way round; every code of a length maps to a text that begins with
  // the length's digit, so the text tells how the bytes were split.
  std::mt19937 rng(81);
  auto byte = [&](int around) {
    int v = around + static_cast<int>(rng() % 9) - 4;
    return static_cast<char>(std::clamp(v, 0, 255));
  };
  const int anchors[] = {0, 0x20, 0x7F, 0x80, 0xA0, 0xFF};
  auto anchor = [&] { return anchors[rng() % std::size(anchors)]; };
  for (int map = 0; map < 400; ++map) {
    std::vector<Range> ranges;
    std::string cmap;
    for (size_t len = 1; len <= 4; ++len) {
      size_t count = rng() % 3 == 0 ? 0 : (rng() % 50 == 0 ? 3'000 : rng() % 40);
      for (size_t k = 0; k < count; ++k) {
        Range r;
        for (size_t i = 0; i < len; ++i) {
          int a = anchor();
          r.lo += byte(a);
          r.hi += rng() % 8 == 0 ? byte(a) : byte(a + static_cast<int>(rng() % 64));
        }
        ranges.push_back(r);
        cmap += "1 begincodespacerange <" + hex_of(r.lo) + "> <" + hex_of(r.hi) +
                "> endcodespacerange\n";
      }
      if (count > 0) {
        std::string zeros(2 * len, '0'), ones(2 * len, 'F');
        cmap += "1 beginbfrange <" + zeros + "> <" + ones + "> <003" + std::to_string(len) +
                "0041> endbfrange\n";
      }
    }
    auto m = ToUnicodeMap::parse(cmap);
    if (!m) continue;
    for (int k = 0; k < 30; ++k) {
      std::string bytes;
      size_t n = rng() % 10;
      for (size_t i = 0; i < n; ++i) bytes += byte(anchor() + static_cast<int>(rng() % 64));
      // The plain rule's split, as the digits the text should begin each code with.
      std::string want;
      bool splits = true;
      for (size_t pos = 0; pos < bytes.size() && splits;) {
        auto len = plain_code_length(ranges, bytes, pos);
        if (!len) {
          splits = false;
          break;
        }
        want += static_cast<char>('0' + *len);
        pos += *len;
      }
      std::string out;
      bool ok = m->decode(bytes, out, SIZE_MAX);
      ASSERT_EQ(ok, splits) << "map " << map << ", bytes " << hex_of(bytes);
      if (!ok) continue;
      // Each code's text is its digit and one more character.
      std::string digits;
      bool digit = true;
      for (size_t i = 0; i < out.size(); digit = !digit) {
        auto lead = static_cast<unsigned char>(out[i]);
        if (digit) digits += out[i];
        i += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      }
      ASSERT_EQ(digits, want) << "map " << map << ", bytes " << hex_of(bytes) << ", text " << out;
    }
  }
}

// Ranges of `len` bytes in the shapes an index may cost on, `count` of
// them, from `seed`:
//  - Crossing: each range takes in codes whose bytes lie in 40 to BF
//    except in one byte, which it misses: every byte of such a code lies in
//    most ranges, yet no range holds the code;
//  - Hidden: the same, but missing by a wide stretch of values, and
//    narrowest in another byte, where it holds 50 to 6F;
//  - Boxes: bounds at random, some of one value and some wide;
//  - Points: one code each, strewn over the space;
//  - Runs: one code each, one after another.
enum class Shape { Crossing, Boxes, Points, Runs, Hidden };

std::vector<Range> many_ranges(Shape shape, size_t len, size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Range> out;
  for (size_t k = 0; k < count; ++k) {
    Range r;
    for (size_t i = 0; i < len; ++i) {
      uint8_t lo = 0, hi = 0;
      switch (shape) {
        case Shape::Crossing:
          if (i == k % len) {
            lo = hi = static_cast<uint8_t>(rng() % 2 ? rng() % 0x40 : 0xC0 + rng() % 0x40);
          } else {
            lo = static_cast<uint8_t>(rng() % 0x40);
            hi = static_cast<uint8_t>(0xC0 + rng() % 0x40);
          }
          break;
        case Shape::Boxes: {
          static constexpr int kSpreads[] = {0, 1, 3, 15, 63, 255};
          lo = static_cast<uint8_t>(rng() % 256);
          hi = static_cast<uint8_t>(std::min(255, lo + kSpreads[rng() % std::size(kSpreads)]));
          break;
        }
        case Shape::Hidden:
          if (i == k % len) {
            lo = static_cast<uint8_t>(rng() % 2 ? rng() % 0x10 : 0xB0 + rng() % 0x10);
            hi = static_cast<uint8_t>(lo + 0x3F);
          } else if (i == (k / len + 1 + k) % len) {
            lo = static_cast<uint8_t>(0x50 - rng() % 4);
            hi = static_cast<uint8_t>(0x6F + rng() % 4);
          } else {
            lo = static_cast<uint8_t>(rng() % 0x40);
            hi = static_cast<uint8_t>(0xC0 + rng() % 0x40);
          }
          break;
        case Shape::Points: lo = hi = static_cast<uint8_t>(rng() % 256); break;
        case Shape::Runs: lo = hi = static_cast<uint8_t>((k + seed) >> (8 * (len - 1 - i))); break;
      }
      r.lo += static_cast<char>(lo);
      r.hi += static_cast<char>(hi);
    }
    out.push_back(r);
  }
  return out;
}

// A map of `ranges` (written without spaces, as a map near the cap on its
// size would be) in which every code of their length has a text.
std::string map_of(const std::vector<Range>& ranges) {
  std::string cmap = std::to_string(ranges.size()) + " begincodespacerange\n";
  for (const Range& r : ranges) cmap += "<" + hex_of(r.lo) + "><" + hex_of(r.hi) + ">";
  size_t len = ranges.front().lo.size();
  cmap += "\nendcodespacerange\n1 beginbfrange <" + std::string(2 * len, '0') + "> <" +
          std::string(2 * len, 'F') + "> <0041> endbfrange\n";
  return cmap;
}

bool in_ranges(const std::vector<Range>& ranges, std::string_view code) {
  return plain_code_length(ranges, code, 0) == code.size();
}

TEST(ToUnicode, ManyCodespaceRangesSplitCodesAsTryingEachRangeDoes) {
  // Maps of more ranges than a bit per range is kept for, codes tried near
  // and inside their bounds.
  std::mt19937 rng(105);
  for (Shape shape : {Shape::Crossing, Shape::Boxes, Shape::Points, Shape::Runs, Shape::Hidden}) {
    for (size_t len : {3, 4}) {
      for (size_t count : {1'500, 6'000}) {
        auto ranges = many_ranges(shape, len, count, static_cast<uint32_t>(rng()));
        if (shape == Shape::Crossing) ranges.push_back({std::string(len, '\x50'), std::string(len, '\x6F')});
        auto m = ToUnicodeMap::parse(map_of(ranges));
        ASSERT_TRUE(m);
        for (int k = 0; k < 3'000; ++k) {
          // A range's bound, each byte moved by up to one, or any code.
          const Range& near = ranges[rng() % ranges.size()];
          std::string code;
          for (size_t i = 0; i < len; ++i) {
            int b = static_cast<uint8_t>((rng() % 2 ? near.lo : near.hi)[i]) + static_cast<int>(rng() % 3) - 1;
            code += static_cast<char>(k % 4 == 0 ? static_cast<int>(rng() % 256) : std::clamp(b, 0, 255));
          }
          std::string out;
          ASSERT_EQ(m->decode(code, out, SIZE_MAX), in_ranges(ranges, code))
              << static_cast<int>(shape) << " " << len << "-byte ranges, " << count << ", code " << hex_of(code);
        }
      }
    }
  }
}

TEST(ToUnicode, CodespaceIndexCostsAFewReadsACodeAndAFewBytesARange) {
  // Maps of 100,000 ranges of three or four bytes, in the shapes that cost
  // an index most, with the range 50 to 6F in every byte last; 20,000
  // codes in that range, which most ranges all but hold, and 20,000 codes
  // anywhere.
  for (size_t len : {3, 4}) {
    for (Shape shape : {Shape::Crossing, Shape::Hidden, Shape::Boxes, Shape::Points}) {
      auto ranges = many_ranges(shape, len, 100'000, 7);
      ranges.push_back({std::string(len, '\x50'), std::string(len, '\x6F')});
      auto m = ToUnicodeMap::parse(map_of(ranges));
      ASSERT_TRUE(m);
      std::mt19937 rng(5);
      for (int anywhere = 0; anywhere < 2; ++anywhere) {
        const uint64_t before = m->codespace_steps();
        for (int k = 0; k < 20'000; ++k) {
          std::string code, out;
          for (size_t i = 0; i < len; ++i) code += static_cast<char>(anywhere ? rng() % 256 : 0x50 + rng() % 0x20);
          m->decode(code, out, 100);
        }
        EXPECT_LE(m->codespace_steps() - before, 128u * 20'000)
            << static_cast<int>(shape) << ", " << len << " bytes, codes " << (anywhere ? "anywhere" : "50 to 6F");
      }
      EXPECT_LE(m->codespace_bytes(), 16u * ranges.size()) << static_cast<int>(shape) << ", " << len << " bytes";
    }
  }
}

TEST(ToUnicode, FourByteCodespaceReadsAreBoundedOnTheWhole) {
  // 100,000 crossing ranges of four bytes with the range 50 to 6F last:
  // every code in 60 to 6F is all but held by most ranges. Drawn again and
  // again, a few codes cost a read each; drawn all different, the reads
  // stay within a few per range and per code however long the page, and
  // past them the map no longer splits four-byte codes (the string reads
  // as if the map could not split it) instead of reading on.
  auto ranges = many_ranges(Shape::Crossing, 4, 100'000, 7);
  ranges.push_back({std::string(4, '\x50'), std::string(4, '\x6F')});
  auto m = ToUnicodeMap::parse(map_of(ranges));
  ASSERT_TRUE(m);
  const uint64_t kCodes = 1'000'000;
  auto bound = [&](uint64_t codes) { return 64 * ranges.size() + 40 * codes; };

  std::string repeated;
  for (uint64_t k = 0; k < 4 * kCodes; ++k) repeated += static_cast<char>(0x60 + k % 16);
  std::string out;
  EXPECT_TRUE(m->decode(repeated, out, 100));
  EXPECT_LE(m->codespace_steps(), 2 * kCodes);

  std::mt19937 rng(3);
  std::string distinct;
  for (uint64_t k = 0; k < 4 * kCodes; ++k) distinct += static_cast<char>(0x60 + rng() % 16);
  out = "kept";
  const bool split = m->decode(distinct, out, 100);
  EXPECT_LE(m->codespace_steps(), bound(2 * kCodes));
  if (!split) {
    EXPECT_EQ(out, "kept");
    out.clear();
    EXPECT_FALSE(m->decode(repeated.substr(0, 4), out, 100)) << "the map tells codes again once out of reads";
  }
  // Within its reads, a map tells codes as trying each range does.
  auto fresh = ToUnicodeMap::parse(map_of(ranges));
  for (int k = 0; k < 300; ++k) {
    std::string code = distinct.substr(4 * k, 4);
    if (k % 3 == 0) code[rng() % 4] = static_cast<char>(rng() % 256);
    out.clear();
    ASSERT_EQ(fresh->decode(code, out, 100), in_ranges(ranges, code)) << hex_of(code);
  }
}

// The same ranges, `per_block` to a block as CMaps write them (100 at
// most), each range on a line of its own.
std::string map_in_blocks(const std::vector<Range>& ranges, size_t per_block) {
  std::string cmap;
  for (size_t at = 0; at < ranges.size(); at += per_block) {
    size_t n = std::min(per_block, ranges.size() - at);
    cmap += std::to_string(n) + " begincodespacerange\n";
    for (size_t k = at; k < at + n; ++k) cmap += "<" + hex_of(ranges[k].lo) + "> <" + hex_of(ranges[k].hi) + ">\n";
    cmap += "endcodespacerange\n";
  }
  size_t len = ranges.front().lo.size();
  return cmap + "1 beginbfrange <" + std::string(2 * len, '0') + "> <" + std::string(2 * len, 'F') +
         "> <0041> endbfrange\n";
}

TEST(ToUnicode, AMapCostsWhatItsRangesDoHoweverItIsWritten) {
  // The same 200,000 crossing ranges written in one block and in blocks
  // of 10; and 100 maps of 1,100 ranges strewn over every byte's values,
  // against one map of all their ranges. Each spelling splits codes
  // alike, and none costs a multiple of the other's processor time (a
  // reader that copies what it read at each block, or builds a table of
  // every three-byte code for each small map, costs ten times and more).
  std::mt19937 rng(120);
  for (size_t len : {3, 4}) {
    auto ranges = many_ranges(Shape::Crossing, len, 200'000, 11);
    ranges.push_back({std::string(len, '\x50'), std::string(len, '\x6F')});
    std::optional<ToUnicodeMap> whole, blocks;
    const double one = mo::test::cpu_seconds_of([&] { whole = ToUnicodeMap::parse(map_of(ranges)); });
    const std::string written = map_in_blocks(ranges, 10);
    const double many = mo::test::cpu_seconds_of([&] { blocks = ToUnicodeMap::parse(written); });
    ASSERT_TRUE(whole && blocks);
    for (int k = 0; k < 2'000; ++k) {
      std::string code, a, b;
      for (size_t i = 0; i < len; ++i) code += static_cast<char>(k % 2 ? rng() % 256 : 0x48 + rng() % 0x30);
      ASSERT_EQ(whole->decode(code, a, 100), blocks->decode(code, b, 100)) << hex_of(code);
      ASSERT_EQ(a, b);
    }
    EXPECT_LE(many, 3 * one + 0.2) << len << "-byte ranges in blocks of 10: " << many << " s, in one: " << one << " s";
  }

  std::vector<std::vector<Range>> small;
  std::vector<Range> all;
  for (int map = 0; map < 100; ++map) {
    small.push_back(many_ranges(Shape::Boxes, 3, 1'100, static_cast<uint32_t>(map)));
    all.insert(all.end(), small.back().begin(), small.back().end());
  }
  std::vector<std::string> codes;
  for (int k = 0; k < 50; ++k) {
    std::string code;
    for (int i = 0; i < 3; ++i) code += static_cast<char>(rng() % 256);
    codes.push_back(code);
  }
  const double each = mo::test::cpu_seconds_of([&] {
    for (const auto& ranges : small) {
      auto m = ToUnicodeMap::parse(map_in_blocks(ranges, 100));
      ASSERT_TRUE(m);
      for (const std::string& code : codes) {
        std::string out;
        ASSERT_EQ(m->decode(code, out, 100), in_ranges(ranges, code)) << hex_of(code);
      }
    }
  });
  const double together = mo::test::cpu_seconds_of([&] {
    auto m = ToUnicodeMap::parse(map_in_blocks(all, 100));
    ASSERT_TRUE(m);
    for (const std::string& code : codes) {
      std::string out;
      for (int map = 0; map < 100; ++map) m->decode(code, out, 100);
    }
  });
  EXPECT_LE(each, 3 * together + 0.2) << "100 maps of 1,100 ranges: " << each << " s, one map of them all: "
                                      << together << " s";
}

TEST(ToUnicode, AMapOfStrewnRangesTellsCodesAlikeAsItsIndexGrows) {
  // 3,000 three-byte ranges strewn over every byte's values: the first
  // codes are told by a bit a range; once telling them has read as many
  // words as a table of every code would take to build, the table stands
  // in. Codes read as trying every range does before and after, and the
  // reads stay within the table's cost and a few a code.
  auto ranges = many_ranges(Shape::Boxes, 3, 3'000, 21);
  auto m = ToUnicodeMap::parse(map_of(ranges));
  ASSERT_TRUE(m);
  std::mt19937 rng(4);
  constexpr int kCodes = 1'000'000;
  for (int k = 0; k < kCodes; ++k) {
    const Range& near = ranges[rng() % ranges.size()];
    std::string code;
    for (size_t i = 0; i < 3; ++i) {
      int b = static_cast<uint8_t>((rng() % 2 ? near.lo : near.hi)[i]) + static_cast<int>(rng() % 3) - 1;
      code += static_cast<char>(std::clamp(b, 0, 255));
    }
    std::string out;
    const bool split = m->decode(code, out, 100);
    if (k % 97 == 0) {
      ASSERT_EQ(split, in_ranges(ranges, code)) << "code " << k << ": " << hex_of(code);
    }
  }
  EXPECT_LE(m->codespace_steps(), 2u * 256 * 256 * 256 + 4u * kCodes);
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
