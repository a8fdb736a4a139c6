/*
 * Pins down the JSON reader and writers, the UTF-8 and saturating number helpers, and what the log
 * lets through. The reader is tested as a strict parse of a whole text, as single typed reads and
 * as a walk over a record, with error texts compared to the letter. CompactWriter is held to the
 * output of to_compact, which serves as its reference. The log tests capture stderr to see the
 * line as written.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/base/json.h"
#include "core/base/json_writer.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "support/stderr_capture.h"

using namespace mo;
using namespace mo::json;

// Duplicates are found at any depth and before the second value is read: in the first case the
// second key ends at column 10 and the error names column 11, the colon. Empty input is reported
// at column 0.
TEST(Json, StrictReaderErrors) {
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 11"},
      {R"({"x":{"b":1,"b":1}})", "duplicate field `b` at line 1 column 16"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\n  \"a\": tru }", "expected ident at line 2 column 11"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().display(), c.error) << c.input;
  }
  EXPECT_TRUE(parse_strict("  {\"a\":[1,2.5,\"\\u00e9\\ud83d\\ude00\",null,true]} \n"));
}

// A number with a fraction part is refused even when it is whole, as 2.0 is. Arrays and objects
// are reported at their opening bracket, column 1, because their contents are not read. One above
// the largest i64 is an invalid value, while the smallest i64 is still accepted.
TEST(Json, TypedReadsNameWhatWasFoundAndExpected) {
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {"null", "invalid type: null, expected i64 at line 1 column 4"},
      {"1.5", "invalid type: floating point `1.5`, expected i64 at line 1 column 3"},
      {"2.0", "invalid type: floating point `2.0`, expected i64 at line 1 column 3"},
      {"\"7\"", "invalid type: string \"7\", expected i64 at line 1 column 3"},
      {"true", "invalid type: boolean `true`, expected i64 at line 1 column 4"},
      {"[1]", "invalid type: sequence, expected i64 at line 1 column 1"},
      {"{}", "invalid type: map, expected i64 at line 1 column 1"},
      {"9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
  };
  for (const auto& c : cases) {
    Reader r(c.input);
    auto v = r.read_i64();
    ASSERT_FALSE(v) << c.input;
    EXPECT_EQ(v.error().display(), c.error) << c.input;
  }
  Reader s("5");
  EXPECT_EQ(s.read_string().error().text, "invalid type: integer `5`, expected a string");
  Reader ok("-9223372036854775808");
  EXPECT_EQ(*ok.read_i64(), INT64_MIN);
}

TEST(Json, PullReaderWalksRecords) {
  Reader r(R"( {"id": 3, "tags": ["a", "b"], "skip": {"deep": [1, {"x": null}]}, "n": null} )");
  ASSERT_TRUE(r.begin_object("struct T"));
  int64_t id = 0;
  std::vector<std::string> tags;
  // Starts with a value, so that the final check proves that the null was read and replaced it.
  std::optional<std::string> n = "unset";
  // The outer result reports a parse error and the inner optional is empty at the end of the
  // object. Each key's value has to be read or skipped before the next key, which is why unknown
  // members go to skip_value.
  while (auto key = r.next_key()) {
    if (!*key) break;
    if (**key == "id") {
      id = *r.read_i64();
    } else if (**key == "tags") {
      ASSERT_TRUE(r.begin_array("a sequence"));
      while (*r.next_element()) tags.push_back(*r.read_string());
    } else if (**key == "n") {
      n = *r.read_opt_string();
    } else {
      ASSERT_TRUE(r.skip_value());
    }
  }
  EXPECT_TRUE(r.finish());
  EXPECT_EQ(id, 3);
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(n, std::nullopt);
}

// OrderedJson keeps the order of insertion, so z comes before a. In the pretty form empty arrays
// and objects stay on one line.
TEST(Json, CompactAndPrettyLayouts) {
  OrderedJson v = OrderedJson::object();
  v["z"] = 1;
  v["a"] = "é\"\\\n";
  v["empty_list"] = OrderedJson::array();
  v["empty_map"] = OrderedJson::object();
  v["list"] = OrderedJson::array({1, nullptr});
  v["nested"] = OrderedJson::object({{"k", true}});
  EXPECT_EQ(to_compact(v),
            "{\"z\":1,\"a\":\"é\\\"\\\\\\n\",\"empty_list\":[],\"empty_map\":{},\"list\":[1,null],"
            "\"nested\":{\"k\":true}}");
  EXPECT_EQ(to_pretty(v),
            "{\n"
            "  \"z\": 1,\n"
            "  \"a\": \"é\\\"\\\\\\n\",\n"
            "  \"empty_list\": [],\n"
            "  \"empty_map\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    null\n"
            "  ],\n"
            "  \"nested\": {\n"
            "    \"k\": true\n"
            "  }\n"
            "}");
  // Sorted values come out in ascending byte order of their keys.
  SortedJson s = {{"b", 1}, {"B", 2}, {"a", 3}};
  // B is byte 0x42 and a is 0x61, so the capital comes first.
  EXPECT_EQ(to_compact(s), R"({"B":2,"a":3,"b":1})");
  // Invalid UTF-8 in a string is replaced, not thrown.
  EXPECT_EQ(to_compact(OrderedJson(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"");
  EXPECT_EQ(to_compact(OrderedJson(std::string("\x1f"))), "\"\\u001f\"");
}

TEST(Json, CompactWriterPrintsWhatToCompactPrints) {
  // Strings: plain ones, ones to escape, well-formed UTF-8 of every length
  // and every kind of ill-formed UTF-8, each on its own and run together.
  const std::string strings[] = {
      "",
      "plain ASCII, eight+ bytes",
      "~\x7f",
      "quote \" back \\ slash",
      "\b\f\n\r\t",
      std::string("nul\0in", 6),
      "\x01\x1f",
      "Schr\xc3\xb6"
      "dinger",
      "\xe6\xbc\xa2\xe5\xad\x97",
      "\xf0\x9f\x98\x80 emoji",
      "\xef\xbb\xbf"
      "BOM",
      "\xc3\xa9\"\xc3\xa9",
      "\xff",
      "a\xc3",
      "\xc0\x80 overlong",
      "\xe0\x9f\xbf",
      "\xed\xa0\x80 surrogate",
      "\xf4\x90\x80\x80 beyond",
      "\xf0\x9f\x98 cut",
      "\x80\x80 lone",
      "\xc3\xa9\xff\xc3\xa9",
      "12345678\xe2\x82",
      "1234567\"",
      // Longer than the writer holds at once, with nothing to escape and with.
      std::string(10000, 'a'),
      std::string(9000, '"'),
  };
  // Each value goes both into this array and through the writer, in the same order, and the two
  // texts are compared at the end.
  OrderedJson whole = OrderedJson::array();
  std::string written;
  CompactWriter w(written);
  w.raw("[");
  bool first = true;
  // The writer adds no separators itself, so the commas are written by hand, before each value
  // except the first.
  auto comma = [&] {
    if (!first) w.raw(",");
    first = false;
  };
  for (const std::string& s : strings) {
    std::string alone;
    // There is no flush call: the text must have reached alone by the time the temporary writer is
    // destroyed.
    CompactWriter(alone).string(s);
    EXPECT_EQ(alone, to_compact(OrderedJson(s))) << ::testing::PrintToString(s);
    comma();
    w.string(s);
    whole.push_back(s);
  }
  // Numbers, booleans, null and absent values; enough of them to fill the
  // writer many times over.
  for (int64_t i = 0; i < 3000; ++i) {
    comma();
    // The products run from 0 to 23749081, so the numbers vary between 1 and 8 digits.
    w.integer(i * 7919);
    whole.push_back(i * 7919);
  }
  for (int64_t v : {int64_t{0}, int64_t{-1}, INT64_MIN, INT64_MAX}) {
    comma();
    w.integer(v);
    whole.push_back(v);
  }
  comma();
  // Does not fit in an int64_t, so it must be printed as unsigned.
  w.integer(UINT64_MAX);
  whole.push_back(UINT64_MAX);
  comma();
  w.integer_or_null(std::optional<int32_t>(-123));
  whole.push_back(-123);
  comma();
  w.integer_or_null(std::optional<int64_t>());
  whole.push_back(nullptr);
  comma();
  w.string_or_null(std::optional<std::string_view>());
  whole.push_back(nullptr);
  comma();
  w.boolean(false);
  whole.push_back(false);
  w.raw("]");
  // The writer is still alive here, so what it holds must be pushed out before written is
  // compared.
  w.flush();
  EXPECT_EQ(written, to_compact(whole));
}

TEST(Text, Utf8CutsAndNumbers) {
  EXPECT_EQ(text::utf8_take_chars("aé€😀b", 4), "aé€😀");
  // The text is 3 bytes long and a cut at 2 would split the é, so the whole character is dropped.
  EXPECT_EQ(text::utf8_cut_bytes("aé", 2), "a");
  EXPECT_EQ(text::utf8_char_count("aé€😀"), 4u);
  EXPECT_FALSE(text::is_valid_utf8("\xC0\x80"));
  EXPECT_FALSE(text::is_valid_utf8("\xED\xA0\x80"));
  EXPECT_EQ(text::sat_sub(INT64_MIN, 1), INT64_MIN);
  // The exact result would be 2^63, one more than an int64_t can hold, so it stops at the maximum.
  EXPECT_EQ(text::sat_sub(0, INT64_MIN), INT64_MAX);
  EXPECT_EQ(text::sat_add(UINT64_MAX, uint64_t{1}), UINT64_MAX);
}

// Whatever a line carries of what the program read (a record, a name, a
// server's error), it is one line of the log, sends the terminal no escape
// and is UTF-8; what is escaped reads as it was written.
TEST(Log, ATextReadCannotForgeALineOrDriveTheTerminal) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"plain words, a tab\tand caf\u00e9 \u6570\u636e", "plain words, a tab\tand caf\u00e9 \u6570\u636e"},
      {"a\n[mo-desktop] forged", "a\\n[mo-desktop] forged"},
      {"a\r[mo-desktop] over it", "a\\r[mo-desktop] over it"},
      {"\x1b[2J\x1b[31mred\x1b[0m", "\\x1b[2J\\x1b[31mred\\x1b[0m"},
      {"\xc2\x9b" "31m C1", "\\u{009b}31m C1"},
      {"\xc2\x85next", "\\u{0085}next"},
      {"line\u2028sep\u2029para", "line\\u{2028}sep\\u{2029}para"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      {"caf\xe9 \xff\xfe \xe2\x82", "caf\\xe9 \\xff\\xfe \\xe2\\x82"},
      {"back\\slash", "back\\slash"},
  };
  for (const Case& c : cases) {
    // Created before the call and anew for each case, so text() holds just this one line.
    mo::testing::StderrCapture log;
    log_line(c.text);
    const std::string out = log.text();
    EXPECT_EQ(out, "[mo-desktop] " + c.written + "\n");
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    EXPECT_TRUE(text::is_valid_utf8(out)) << out;
  }
}

// User name, password, query and fragment are dropped, while a port is kept. Text that is not a
// URL is still cut at the question mark.
TEST(Log, RedactedUrlsKeepSchemeHostAndPath) {
  EXPECT_EQ(redact_url("https://u:p@h.example/a/b?X-Amz-Signature=s#f"), "https://h.example/a/b");
  EXPECT_EQ(redact_url("http://127.0.0.1:8080?q"), "http://127.0.0.1:8080");
  EXPECT_EQ(redact_url("not a url?x"), "not a url");
}
