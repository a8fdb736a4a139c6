// Who the running program is to the desktop: the application id behind its
// single-instance name and its data, cache, cookie and window-state folders,
// and whether it makes itself the handler of morsella: links. The test-mock
// program keeps to itself, so trying it never shows in the real program.
#pragma once

#include <string>
#include <string_view>

#include "core/app/environment.h"

namespace mo::shell {

inline constexpr std::string_view kTestMockIdSuffix = ".mock";

// `identifier` (the application context's) for the service's own builds;
// with ".mock" after it under the test-mock environment.
std::string program_identifier(std::string_view identifier, const app::Environment& environment);

// Only the service's own builds, outside smoke-test mode, register the
// morsella: scheme with the desktop.
bool registers_url_scheme(const app::Environment& environment, bool smoke);

}  // namespace mo::shell
