/*
 * Checks how a paper's Markdown is split into sections and how its image links are found and
 * pointed at local figure files. The two halves are separate, but the image functions form a
 * chain: find_markdown_images gives each destination with its byte range, figure_name_from_link
 * picks the figure's name, and apply_text_edits replaces the ranges. The last tests run that chain
 * over whole texts. Section starts are counted in characters while link ranges are counted in
 * bytes, so the two must not be mixed.
 */
#include <gtest/gtest.h>

#include "core/offline/markdown.h"
#include "core/offline/paths.h"

using namespace mo::offline;

namespace {
// Text before the first heading shows as an empty heading, and so does a heading line with no
// words.
std::vector<std::string> headings(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& s : split_markdown_sections(text)) out.push_back(s.heading);
  return out;
}
}  // namespace

TEST(MarkdownSections, EmptyAndHeadinglessTexts) {
  EXPECT_TRUE(split_markdown_sections("").empty());
  EXPECT_TRUE(split_markdown_sections(" \n\t\n").empty());
  // Text without a heading still makes a section, with an empty heading and its line ending kept.
  EXPECT_EQ(split_markdown_sections("words\n"),
            (std::vector<MarkdownSection>{{"", "words\n", 0}}));
  // A heading on the first line leaves no heading-less section behind.
  EXPECT_EQ(split_markdown_sections("# Title\nbody"),
            (std::vector<MarkdownSection>{{"Title", "body", 0}}));
  // A heading with nothing under it stays.
  EXPECT_EQ(split_markdown_sections("# A\n# B\n"),
            (std::vector<MarkdownSection>{{"A", "", 0}, {"B", "", 4}}));
}

TEST(MarkdownSections, StartsCountCharactersNotBytes) {
  EXPECT_EQ(split_markdown_sections("a\n# H\nb"),
            (std::vector<MarkdownSection>{{"", "a\n", 0}, {"H", "b", 2}}));
  // The first line is three bytes but two characters, so the heading starts at 2, the same as in
  // the plain ASCII case above.
  EXPECT_EQ(split_markdown_sections("\xC3\xA9\n# H\nb"),
            (std::vector<MarkdownSection>{{"", "\xC3\xA9\n", 0}, {"H", "b", 2}}));
  // Bodies keep their line endings exactly, CRLF included.
  EXPECT_EQ(split_markdown_sections("x\r\n## R ##\r\ny\r\n"),
            (std::vector<MarkdownSection>{{"", "x\r\n", 0}, {"R", "y\r\n", 3}}));
}

TEST(MarkdownSections, WhatCountsAsAHeading) {
  struct Case {
    const char* line;
    std::vector<std::string> want;  // headings found in "intro\n" + line
  };
  // A heading is one to six # marks after at most three spaces, followed by white space or the end
  // of the line. Closing # marks are dropped even when they touch the word, so "# C#" gives "C".
  // The leading "" in each result is the "intro" section.
  const Case cases[] = {
      {"#word\n", {""}},
      {"####### seven\n", {""}},
      {"    # four spaces\n", {""}},
      {"   ### three spaces\n", {"", "three spaces"}},
      {"\t# tab\n", {""}},
      {"##\nbody\n", {"", ""}},
      {"## Results ##\n", {"", "Results"}},
      {"# C#\n", {"", "C"}},
      {"#\tTabbed\n", {"", "Tabbed"}},
      {"###### six\n", {"", "six"}},
      {"# spaced   \r\n", {"", "spaced"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(headings(std::string("intro\n") + c.line), c.want) << c.line;
}

TEST(MarkdownSections, FencesHideHeadings) {
  // ~~~ inside ``` does not close it; a tab-indented ``` does.
  std::string text =
      "# A\n"
      "```python\n"
      "# not a heading\n"
      "~~~\n"
      "# still code\n"
      "\t```\n"
      "# B\n"
      "~~~~\n"
      "# code again\n"
      "```\n"
      "~~~\n"
      "# C\n";
  auto s = split_markdown_sections(text);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].heading, "A");
  EXPECT_EQ(s[0].body, "```python\n# not a heading\n~~~\n# still code\n\t```\n");
  // The fence opened by four tildes is closed by three: the character must match, but the closing
  // run may be shorter.
  EXPECT_EQ(s[1].heading, "B");
  EXPECT_EQ(s[1].body, "~~~~\n# code again\n```\n~~~\n");
  EXPECT_EQ(s[2].heading, "C");
  // A fence that never closes swallows the rest.
  EXPECT_EQ(headings("``\n# x\n```\n# y\n"), (std::vector<std::string>{"", "x"}));
}

TEST(MarkdownImages, FoundLinks) {
  struct Case {
    std::string text;
    std::vector<std::string> targets;
  };
  // Parentheses in a destination must balance, angle brackets allow spaces, and a title is left
  // out of the target. Images inside code blocks are found too. An image nested in another's text
  // is passed over in favour of the outer one, but an opener that never closes does not hide a
  // link after it.
  const Case cases[] = {
      {"![alt](images/fig1.png)", {"images/fig1.png"}},
      {"![a [nested] b](images/x.png \"Title\")", {"images/x.png"}},
      {"![x](<a b.png>)", {"a b.png"}},
      {"![x](f(1).png)", {"f(1).png"}},
      {"![x](  a.png  'single'  )", {"a.png"}},
      {"![a\\]b](c.png)", {"c.png"}},
      {"![line\nbreak](d.png)", {"d.png"}},
      {"![x](a.png) and ![y](b.png)", {"a.png", "b.png"}},
      {"```\n![in code](c.png)\n```", {"c.png"}},
      {"![![inner](i.png)](o.png)", {"o.png"}},
      {"![unclosed ![x](ok.png)", {"ok.png"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& l : find_markdown_images(c.text)) {
      // The range covers the destination alone, without brackets or title, so replacing it leaves
      // the rest of the link as written.
      EXPECT_EQ(c.text.substr(l.start, l.end - l.start), l.target) << c.text;
      got.push_back(l.target);
    }
    EXPECT_EQ(got, c.targets) << c.text;
  }
  auto one = find_markdown_images("see ![alt](images/fig1.png)!");
  ASSERT_EQ(one.size(), 1u);
  // "see ![alt](" is 11 bytes and the destination 15, so the range is 11 to 26, with the end not
  // included.
  EXPECT_EQ(one[0], (ImageLink{"images/fig1.png", 11, 26}));
}

TEST(MarkdownImages, RejectedLinks) {
  // A title must close and nothing else may follow the destination. A blank line ends the image
  // text, an empty destination does not count, and the parenthesis must touch the closing bracket.
  const char* cases[] = {
      "![x](a.png \"no close)",
      "![x]\n(a.png)",
      "![x](a.png word)",
      "![blank\n\nline](a.png)",
      "![x]()",
      "![x](<>)",
      "![x](<a\nb>)",
      "![x](a.png",
      "![x](",
      "![",
      "!",
      "[x](link.png)",
      "![x] (a.png)",
      // text that is not UTF-8: a destination would start inside a character
      "![x](\x80" "a.png)",
      "![x](<\xBF" "a.png>)",
  };
  for (const char* c : cases) EXPECT_TRUE(find_markdown_images(c).empty()) << c;
}

TEST(MarkdownImages, ManyUnclosedCandidatesStayLinear) {
  // Each "![" would otherwise rescan the rest of the paragraph.
  std::string text;
  // 200,000 openers that never close. Scanning on from each to the end would take some 40 billion
  // byte steps; there is no time check, so a slow scan would show as a test that hardly ends.
  for (int i = 0; i < 200000; ++i) text += "![";
  text += "![x](y.png)";
  auto links = find_markdown_images(text);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].target, "y.png");
}

TEST(MarkdownImages, FigureNameFromLink) {
  struct Case {
    const char* target;
    int64_t paper;
    std::optional<std::string> want;
  };
  // A relative link must start with images/, and a web link must be http or https and hold this
  // paper's own id, so 70 does not pass for 7. The query and fragment are cut from web links but
  // kept in relative ones. Percent escapes are decoded, and an empty name gives none.
  const Case cases[] = {
      {"images/Fig%201.png", 7, "Fig 1.png"},
      {"./images/a.png", 7, "a.png"},
      {"  images/a.png\n", 7, "a.png"},
      {"https://cdn.example.org/papers/7/images/b.png?sig=1#frag", 7, "b.png"},
      {"http://x/papers/7/images/b.png", 7, "b.png"},
      {"https://cdn.example.org/papers/7/images/b.png?sig=1#frag", 8, std::nullopt},
      {"https://x/papers/70/images/b.png", 7, std::nullopt},
      {"ftp://x/papers/7/images/b.png", 7, std::nullopt},
      {"figures/a.png", 7, std::nullopt},
      {"images/", 7, std::nullopt},
      {"https://x/papers/7/images/?q", 7, std::nullopt},
      {"images/a.png?raw=1", 7, "a.png?raw=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(figure_name_from_link(c.target, c.paper), c.want) << c.target;
}

TEST(MarkdownEdits, ApplyTextEdits) {
  EXPECT_EQ(apply_text_edits("abc", {}), "abc");
  EXPECT_EQ(apply_text_edits("abc", {{0, 3, "xyz!"}}), "xyz!");
  // Both ranges refer to the text before any edit. The second stays at 24 to 36 although the first
  // replacement makes the text one byte longer.
  EXPECT_EQ(apply_text_edits("![a](images/x.png) ![b](images/y.png)",
                             {{5, 17, "figures/x.png"}, {24, 36, "figures/y.png"}}),
            "![a](figures/x.png) ![b](figures/y.png)");
  // Edits that would cut a character or run backwards leave the text alone.
  EXPECT_EQ(apply_text_edits("\xC3\xA9x", {{1, 2, "y"}}), "\xC3\xA9x");
  // Edits must come in rising order. If one is refused, none is applied, so the text comes back
  // whole and not half changed.
  EXPECT_EQ(apply_text_edits("abcd", {{2, 3, "x"}, {0, 1, "y"}}), "abcd");
  EXPECT_EQ(apply_text_edits("abcd", {{2, 9, "x"}}), "abcd");
}

// Whatever the bytes, every link found can be rewritten: one bad link does
// not make the whole list of edits refused.
TEST(MarkdownImages, EditsFromFoundLinksAlwaysApply) {
  // The first destination starts with a byte that can only continue a character, so it is not
  // reported. The other two are, although there are broken bytes beside or inside them.
  const std::string md = "![a](\x80x.png) \xC3![b](y.png) ![c](\xE2\x82z.png)";
  std::vector<TextEdit> edits;
  std::string want;
  size_t at = 0;
  // The expected text is pieced together from the same ranges without apply_text_edits; `at` marks
  // the end of the last link copied.
  for (const auto& l : find_markdown_images(md)) {
    edits.push_back({l.start, l.end, "F"});
    want += md.substr(at, l.start - at) + "F";
    at = l.end;
  }
  want += md.substr(at);
  ASSERT_EQ(edits.size(), 2u);
  EXPECT_EQ(apply_text_edits(md, edits), want);
}

TEST(MarkdownImages, RewriteRoundTrip) {
  std::string md = "Intro ![F](images/Fig%201.png \"t\") and ![G](<images/g 2.png>).\n";
  std::vector<TextEdit> edits;
  for (const auto& l : find_markdown_images(md)) {
    // The name comes back decoded, "Fig 1.png", and figure_file_name then makes it "Fig_1.png".
    // Leaving out the decoding would carry the percent escape into the file name.
    auto name = figure_name_from_link(l.target, 1);
    ASSERT_TRUE(name);
    edits.push_back({l.start, l.end, "figures/" + figure_file_name(*name)});
  }
  EXPECT_EQ(apply_text_edits(md, edits),
            "Intro ![F](figures/Fig_1.png \"t\") and ![G](<figures/g_2.png>).\n");
}
