// The test-mock program keeps to itself: its own application id (and so its
// own folders and single-instance name), and no claim on morsella: links.
#include <gtest/gtest.h>

#include "core/app/environment.h"
#include "shell/app/program_identity.h"

namespace mo::shell {
namespace {

TEST(ProgramIdentity, TheTestMockProgramHasItsOwnIdAndNoLinkHandler) {
  const app::Environment production = app::production_environment();
  app::Environment development = production;
  development.mode = app::EnvironmentKind::Development;
  const app::Environment mock = app::test_mock_environment("http://127.0.0.1:4000/");
  struct Case {
    const app::Environment* env;
    bool smoke;
    const char* id;
    bool registers;
  };
  const Case cases[] = {
      {&production, false, "com.morsella.desktop", true},
      {&development, false, "com.morsella.desktop", true},
      {&mock, false, "com.morsella.desktop.mock", false},
      {&mock, true, "com.morsella.desktop.mock", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(program_identifier("com.morsella.desktop", *c.env), c.id);
    EXPECT_EQ(registers_url_scheme(*c.env, c.smoke), c.registers) << c.id << " smoke " << c.smoke;
  }
}

}  // namespace
}  // namespace mo::shell
