#include <gtest/gtest.h>

#include "core/sync/names.h"

using mo::sync::sanitize_file_name;

TEST(SafeNames, SanitisedNames) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"Why: a/b test?", "Why_ a_b test_"},
      {"several   spaces\tand\na line", "several spaces and a line"},
      {"...hidden.", "hidden"},
      {"con", "_con"},
      {"CON.txt", "_CON.txt"},
      {"nul.tar.gz", "_nul.tar.gz"},
      {"con .txt", "_con .txt"},
      {"Aux.tar.gz", "_Aux.tar.gz"},
      {"LPT1", "_LPT1"},
      {"console", "console"},
      {"com10", "com10"},
      {"   ", "untitled"},
      {"...", "untitled"},
      {"\u200b\ufeff", "untitled"},
      {"", "untitled"},
      {"e\u0301", "\u00e9"},
      {"a\u00a0b\u3000c", "a b c"},
      {"left\u202eright", "leftright"},
      {"my-host.local\n", "my-host.local"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
}

TEST(SafeNames, LongNamesKeepShortExtensions) {
  std::string letters(300, 'a');
  EXPECT_EQ(sanitize_file_name(letters + ".pdf"), std::string(196, 'a') + ".pdf");
  EXPECT_EQ(sanitize_file_name(letters + ".longextension1234"), std::string(200, 'a'));
  EXPECT_EQ(sanitize_file_name(std::string(200, 'b')), std::string(200, 'b'));
  EXPECT_EQ(sanitize_file_name(std::string(201, 'b')), std::string(200, 'b'));
  // A multi-byte character is never split.
  std::string greek;
  for (int i = 0; i < 150; ++i) greek += "\u03b1";  // 2 bytes each
  auto cut = sanitize_file_name(greek + ".pdf");
  EXPECT_LE(cut.size(), 200u);
  EXPECT_EQ(cut.substr(cut.size() - 4), ".pdf");
  EXPECT_EQ((cut.size() - 4) % 2, 0u);
}
