// What the shell hands the core when it opens it: the environment, the
// folders and names, and the tuning values, which differ for the test-mock
// service (it answers at once) from those of the live service.
#pragma once

#include <filesystem>
#include <string>

#include "core/app/core.h"

namespace mo::shell {

// The core's settings for `environment`: the test-mock column of tuning
// values when its kind is TestMock (smoke mode or not), the production one
// otherwise. The callbacks (cookie jar, notifier) are left to the caller.
app::CoreConfig core_settings(const app::Environment& environment,
                              std::filesystem::path data_dir, std::string device_name);

}  // namespace mo::shell
