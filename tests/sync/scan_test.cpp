#include <gtest/gtest.h>

#include "core/sync/scan.h"

using mo::sync::is_ignored_name;

TEST(IgnoredNames, HiddenLockAndPartialFiles) {
  struct Case {
    const char* name;
    bool ignored;
  };
  const Case cases[] = {
      {".git", true},
      {".a.pdf", true},
      {".", true},
      {"~$report.docx", true},
      {"~report.pdf", false},
      {"a.pdf.part", true},
      {"a.PART", true},
      {"b.Download", true},
      {"x.crdownload", true},
      {"x.partial", true},
      {"x.TMP", true},
      {"x.tmp.pdf", false},
      {"paper.pdf", false},
      {"part", false},
      {"tmp", false},
      {"Ünïcode.Part", true},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_ignored_name(c.name), c.ignored) << '"' << c.name << '"';
}
