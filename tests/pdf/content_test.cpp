/*
 * Feeds short pieces of PDF content to parse_content and checks the operations its visitor
 * receives and the end it returns. Operands gather until an operator arrives, and the visitor then
 * gets both as one Operation. The end is Complete when the content could be read through,
 * Malformed when it does not parse, and CutShort when it nests too deeply. The parse() helper
 * collects operations and reduces the end to a flag, so tests that must tell Malformed from
 * CutShort call parse_content themselves.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/pdf/content.h"

using namespace mo::pdf;

namespace {

std::vector<Operation> parse(std::string_view content, bool* ok = nullptr) {
  std::vector<Operation> ops;
  auto end = parse_content(content, [&](const Operation& op) {
    ops.push_back(op);
    return true;
  });
  if (ok) *ok = end == ContentEnd::Complete;
  return ops;
}

TEST(PdfContent, ContentOperationsWithTheirOperands) {
  bool ok = false;
  auto ops = parse("/F1 12 Tf [(a\\)b) -20.5 <41> [1]] TJ << /MCID 3 >> BDC +5 -.5 5. Td", &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(ops.size(), 4u);
  EXPECT_EQ(ops[0].op, "Tf");
  EXPECT_EQ(ops[0].operands[0].bytes, "F1");
  // The escaped bracket does not end the string, <41> is the byte for "A", and the inner array
  // stays one item with its own items.
  const Operand& tj = ops[1].operands.at(0);
  ASSERT_EQ(tj.items.size(), 4u);
  EXPECT_EQ(tj.items[0].bytes, "a)b");
  EXPECT_EQ(tj.items[1].real, -20.5);
  EXPECT_EQ(tj.items[2].bytes, "A");
  EXPECT_EQ(tj.items[3].items.at(0).integer, 1);
  EXPECT_EQ(ops[2].operands.at(0).kind, Kind::Dictionary);
  ASSERT_EQ(ops[3].operands.size(), 3u);
  // A number with a point is real even when no digit stands before or after it; a plus sign leaves
  // it an integer.
  EXPECT_EQ(ops[3].operands[0].integer, 5);
  EXPECT_EQ(ops[3].operands[1].real, -0.5);
  EXPECT_EQ(ops[3].operands[2].real, 5.0);
}

// What each token reads as: literal strings with their escapes and line
// ends, hexadecimal strings, names with #xx, the forms of numbers, comments.
TEST(PdfContent, TokensReadAsPdfWritesThem) {
  struct Case {
    std::string content;
    std::string read;  // the operands of the first operation, described
  };
  // Writes the operands, each marked by its kind, and then the operator, so that integer 5 ("i5")
  // and real 5 ("r5.000000") cannot be confused.
  auto describe = [](const Operation& op) {
    std::string out;
    for (const Operand& o : op.operands) {
      switch (o.kind) {
        case Kind::String: out += "(" + o.bytes + ")"; break;
        case Kind::Name: out += "/" + o.bytes; break;
        case Kind::Integer: out += "i" + std::to_string(o.integer); break;
        case Kind::Real: out += "r" + std::to_string(o.real); break;
        case Kind::Boolean: out += o.boolean ? "true" : "false"; break;
        case Kind::Null: out += "null"; break;
        default: out += "?";
      }
      out += " ";
    }
    return out + op.op;
  };
  // An octal escape takes at most three digits: \0611 is "1" followed by a plain "1", and \777
  // keeps its low byte, FF. Line ends in a string become \n, and a backslash before one removes
  // it. An odd last hexadecimal digit is padded with zero, so 6F7 reads as 6F 70, "op". A #
  // without two hexadecimal digits stays in the name. An integer too large for 64 bits is read as
  // a real.
  const Case cases[] = {
      {"(a\\nb\\(c\\)\\\\\\t) Tj", "(a\nb(c)\\\t) Tj"},
      {"(\\101\\0611\\7\\777) Tj", std::string("(A11\x07\xFF) Tj")},
      {"(a\r\nb\rc\nd) Tj", "(a\nb\nc\nd) Tj"},
      {"(a\\\r\nb\\\nc\\\rd) Tj", "(abcd) Tj"},
      {"(x(y)z\\q) Tj", "(x(y)zq) Tj"},
      {"<48 65\n6C6C 6F7> Tj", "(Hellop) Tj"},
      {"<> Tj", "() Tj"},
      {"/A#20B /a#b /#41#4a /x#4 Tf", "/A B /a#b /AJ /x#4 Tf"},
      {"+2 -3 .5 -.5 5. 99999999999999999999 Td",
       "i2 i-3 r0.500000 r-0.500000 r5.000000 r100000000000000000000.000000 Td"},
      {"true false null %(not this) Tj\n(this)\tTj", "true false null (this) Tj"},
      {"1.2.3 Tj", "1.2.3"},
      {"- + . Tj", "-"},
  };
  for (const Case& c : cases) {
    bool ok = false;
    auto ops = parse(c.content, &ok);
    EXPECT_TRUE(ok) << c.content;
    // Just the first operation is compared. For "- + . Tj" that is "-" without operands, since a
    // sign with no digits is taken as an operator, as is 1.2.3.
    EXPECT_EQ(ops.empty() ? "<none>" : describe(ops[0]), c.read) << c.content;
  }
}

TEST(PdfContent, InlineImageDataIsSkippedWhateverItHolds) {
  bool ok = false;
  std::string content = "(before) Tj BI /W 4 /H 1 /BPC 8 /CS /G ID ";
  // The length is given because the data holds a zero byte, where a plain literal would end. Read
  // as tokens, its unmatched brackets would spoil the content.
  content += std::string("\xFF) ]\0(", 6);
  content += " EI (after) Tj";
  auto ops = parse(content, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[1].op, "BI");
  EXPECT_EQ(ops[2].operands.at(0).bytes, "after");
}

TEST(PdfContent, ContentThatDoesNotParse) {
  // Strings, arrays, dictionaries and images left open, a closing bracket with no opening one, a
  // dictionary key that is not a name or has no value, ID without BI, braces, and a digit that is
  // not hexadecimal.
  const char* cases[] = {
      "(unterminated Tj",
      "[(a) Tj",
      "(a) ] Tj",
      "<< /K 1 Tj",
      "<< 1 2 >> BDC",
      "<< /K >> BDC",
      "BI /W 1 ID \x01\x02",
      "ID",
      "{ 1 } Tj",
      "<4G> Tj",
  };
  for (const char* c : cases) {
    bool ok = true;
    parse(c, &ok);
    EXPECT_FALSE(ok) << c;
  }
  bool ok = false;
  parse("", &ok);
  EXPECT_TRUE(ok);
  parse("1 2 3", &ok);  // operands without an operator are dropped
  EXPECT_TRUE(ok);
}

// After the visitor returns false it is not called for the second Tj, but the open string at the
// end is still found. The result thus describes the whole content and not just the part visited.
TEST(PdfContent, ParsingGoesOnAfterTheVisitorStops) {
  int seen = 0;
  EXPECT_EQ(parse_content("(a) Tj (b) Tj (c", [&](const Operation&) {
    ++seen;
    return false;
  }),
            ContentEnd::Malformed);
  EXPECT_EQ(seen, 1);
}

TEST(PdfContent, ContentTooDeepIsCutShortAfterWhatCameBefore) {
  // The 300 brackets are balanced, so depth is the one thing wrong. Nothing after them is
  // reported, not even the sound "(b) Tj".
  std::vector<std::string> ops;
  auto end = parse_content("(a) Tj " + std::string(300, '[') + std::string(300, ']') + " TJ (b) Tj",
                           [&](const Operation& op) {
                             ops.push_back(op.op);
                             return true;
                           });
  EXPECT_EQ(end, ContentEnd::CutShort);
  EXPECT_EQ(ops, std::vector<std::string>{"Tj"});
}

TEST(PdfContent, AnOperationPastTheOperandCapKeepsItsFirstOperandsAndTheContentGoesOn) {
  // 100,001 operands at the top, then inside an array (a dropped array, a
  // dropped dictionary and its pairs after the cap too), then the next
  // operations, which come whole.
  std::string flat;
  for (int i = 0; i < 100'001; ++i) flat += std::to_string(i) + " ";
  std::string nested = "[";
  for (int i = 0; i < 100'001; ++i) nested += "(g) -20 ";
  nested += "[(x)] << /K (v) >> (y)] TJ";
  struct Case {
    std::string content;
    size_t top;    // operands the crowded operation comes with
    size_t inner;  // items of its first operand, when an array
  };
  // The cap is 100,000 operands, and nested ones count too. The flat case keeps numbers 0 to
  // 99,999. In the nested case the array itself counts as one, which leaves 99,999 for its items.
  const Case cases[] = {{flat + "re", 100'000, 0}, {nested, 1, 99'999}};
  for (const Case& c : cases) {
    std::vector<Operation> ops;
    auto end = parse_content("(a) Tj " + c.content + " (b) Tj 1 2 Td", [&](const Operation& op) {
      ops.push_back(op);
      return true;
    });
    EXPECT_EQ(end, ContentEnd::Complete);
    ASSERT_EQ(ops.size(), 4u);
    const Operation& crowded = ops[1];
    ASSERT_EQ(crowded.operands.size(), c.top);
    if (c.inner) {
      const Operand& tj = crowded.operands[0];
      ASSERT_EQ(tj.items.size(), c.inner);
      EXPECT_EQ(tj.items.front().bytes, "g");
      // Strings and numbers alternate from a string, so item 99,999, an odd position, is a string
      // again.
      EXPECT_EQ(tj.items.back().bytes, "g");
    } else {
      EXPECT_EQ(crowded.operands.back().integer, 99'999);
    }
    EXPECT_EQ(ops[2].operands.at(0).bytes, "b");
    EXPECT_EQ(ops[3].operands.size(), 2u);
  }
  // A million operations of a few operands each are read to the end.
  std::string dense = "0 0 m ";
  // Two operands each make over two million in all, far beyond 100,000, so the cap must apply to
  // each operation and not to the content as a whole.
  for (int i = 0; i < 1'000'000; ++i) dense += "1 1 l ";
  size_t count = 0;
  EXPECT_EQ(parse_content(dense, [&](const Operation&) {
    ++count;
    return true;
  }),
            ContentEnd::Complete);
  EXPECT_EQ(count, 1'000'001u);
}

}  // namespace
