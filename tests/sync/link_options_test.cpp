/*
 * Pins down how the three link options turn into JSON and back. One reader takes text the
 * serializer wrote, another takes a command's argument, and the latter's error text is compared
 * whole, down to line and column. A separate entry point works on a reader that already stands at
 * the value inside a larger object. Most cases are rows of a table, each text read on its own with
 * no state carried over.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/sync/link_options.h"

using namespace mo::sync;

namespace {

TEST(LinkOptions, WrittenCompactInFieldOrderAndReadBack) {
  EXPECT_EQ(serialize_link_options({true, true, false}),
            R"({"add_pdfs":true,"mirror":true,"files":false})");
  for (int bits = 0; bits < 8; ++bits) {
    // Bit 0 sets add_pdfs, bit 1 mirror and bit 2 files, so 0 to 7 covers each combination: 5
    // gives add_pdfs and files without mirror.
    LinkOptions o{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0};
    EXPECT_EQ(deserialize_link_options(serialize_link_options(o)), o) << bits;
    EXPECT_EQ(*link_options_from_json_value(serialize_link_options(o)), o) << bits;
  }
}

TEST(LinkOptions, CommandArgumentsThatRead) {
  struct Case {
    const char* arg;
    LinkOptions options;
  };
  // Omitted fields stay false and unknown keys are skipped with whatever they hold. An array fills
  // the fields by position, so "[false,true,true]" sets mirror and files, and a short array leaves
  // the rest false.
  const Case cases[] = {
      {"{}", {}},
      {R"({"mirror":true})", {false, true, false}},
      {R"({"files":true,"add_pdfs":true,"note":{"a":[1,null]}})", {true, false, true}},
      {"[]", {}},
      {"[true]", {true, false, false}},
      {"[false,true,true]", {false, true, true}},
      {" \n{\"mirror\":false}\t", {}},
  };
  for (const Case& c : cases) {
    auto r = link_options_from_json_value(c.arg);
    ASSERT_TRUE(r) << c.arg << ": " << r.error().display();
    EXPECT_EQ(*r, c.options) << c.arg;
  }
}

// The command layer puts the reader's reason into its rejection text.
std::string rejection(std::string_view arg) {
  auto r = link_options_from_json_value(arg);
  // A plain word instead of a failure here, so that a text wrongly let through shows up in the
  // caller's comparison.
  if (r) return "accepted";
  return fmt::format("invalid args `{}` for command `{}`: {}", "options", "sync_set_options",
                     r.error().display());
}

TEST(LinkOptions, CommandArgumentsThatAreRefused) {
  struct Case {
    const char* arg;
    const char* text;
  };
  // Columns count from 1. A wrong type is reported at the last character of the value: the null in
  // "[true,null]" ends at column 10. The repeated key closes at column 23 and is reported at 24,
  // the colon after it.
  const Case cases[] = {
      {R"({"mirror":true,"mirror":false})",
       "invalid args `options` for command `sync_set_options`: duplicate field `mirror` at line 1 "
       "column 24"},
      {"[true,false,true,false]",
       "invalid args `options` for command `sync_set_options`: invalid length 4, expected fewer "
       "elements in array at line 1 column 23"},
      {"null",
       "invalid args `options` for command `sync_set_options`: invalid type: null, expected struct "
       "LinkOptions at line 1 column 4"},
      {R"({"files":"yes"})",
       "invalid args `options` for command `sync_set_options`: invalid type: string \"yes\", "
       "expected a boolean at line 1 column 14"},
      {R"({"add_pdfs":1})",
       "invalid args `options` for command `sync_set_options`: invalid type: integer `1`, expected "
       "a boolean at line 1 column 13"},
      {"[true,null]",
       "invalid args `options` for command `sync_set_options`: invalid type: null, expected a "
       "boolean at line 1 column 10"},
      {"true",
       "invalid args `options` for command `sync_set_options`: invalid type: boolean `true`, "
       "expected struct LinkOptions at line 1 column 4"},
  };
  for (const Case& c : cases) EXPECT_EQ(rejection(c.arg), c.text) << c.arg;
  // Anything after the value is refused too, unlike a stored text it is not ignored.
  EXPECT_NE(rejection(R"({"mirror":true} x)"), "accepted");
}

TEST(LinkOptions, ReadInPlaceFromACommandsArgumentObject) {
  // The command layer walks the call's argument object and hands the reader
  // over at the value, so errors point into the whole call.
  mo::json::Reader reader(R"({"linkId":3,"options":{"files":true}})");
  ASSERT_TRUE(reader.begin_object("arguments"));
  ASSERT_EQ(**reader.next_key(), "linkId");
  // The value of linkId has to be consumed before the next key can be asked for.
  ASSERT_TRUE(reader.skip_value());
  ASSERT_EQ(**reader.next_key(), "options");
  auto o = read_link_options(reader);
  ASSERT_TRUE(o);
  EXPECT_EQ(*o, (LinkOptions{false, false, true}));
  // An empty inner optional marks the end of the object, which holds only if the options reader
  // stopped right after its own closing brace.
  EXPECT_EQ(*reader.next_key(), std::nullopt);
  EXPECT_TRUE(reader.finish());
}

TEST(LinkOptions, FieldNamesMatchExactly) {
  EXPECT_EQ(link_options_field("add_pdfs"), LinkOptionsField::AddPdfs);
  EXPECT_EQ(link_options_field("mirror"), LinkOptionsField::Mirror);
  EXPECT_EQ(link_options_field("files"), LinkOptionsField::Files);
  // Case and spelling both count: the camelCase used for argument names such as linkId is not
  // accepted for a field.
  EXPECT_EQ(link_options_field("Files"), std::nullopt);
  EXPECT_EQ(link_options_field("addPdfs"), std::nullopt);
}

}  // namespace
