#include <gtest/gtest.h>

#include "shell/commands/opener.h"
#include "support/fake_opener.h"
#include "support/temp_dir.h"

using namespace mo;
using namespace mo::shell;

TEST(OpenWithSystem, GoesThroughTheOpenerAndHidesItsError) {
  mo::testing::RecordingOpener opener;
  const std::filesystem::path pdf = "/home/r/Morsella/papers/12/paper.pdf";
  EXPECT_TRUE(open_with_system(opener, pdf));
  opener.fail_with = "Failed to find default application for content type ‘application/pdf’";
  auto r = open_with_system(opener, pdf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), app::command_error("failed", "The system could not open that."));
  EXPECT_EQ(opener.opened(), (std::vector<std::filesystem::path>{pdf, pdf}));
}

TEST(OpenWithSystem, GioReportsAFileItCannotOpen) {
  // A name that is not valid UTF-8 and does not exist: GIO is asked about
  // the right file and says it cannot open it; nothing is launched.
  mo::testing::TempDir dir;
  GioOpener opener;
  auto r = open_with_system(opener, dir.path() / "missing-\xff.pdf");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "failed");
}
