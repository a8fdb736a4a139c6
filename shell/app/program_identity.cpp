/*
 * Derives the desktop identity from the environment's mode: a test-mock run gets its own id and
 * never claims the link scheme.
 */
#include "shell/app/program_identity.h"

namespace mo::shell {

std::string program_identifier(std::string_view identifier, const app::Environment& environment) {
  std::string id(identifier);
  if (environment.mode == app::EnvironmentKind::TestMock) id += kTestMockIdSuffix;
  return id;
}

bool registers_url_scheme(const app::Environment& environment, bool smoke) {
  return !smoke && environment.mode != app::EnvironmentKind::TestMock;
}

}  // namespace mo::shell
