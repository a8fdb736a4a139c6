// Named points on the program's way where a test can stop it: a helper
// process installs a handler that holds at one point so the test can kill
// it there and look at what a restart finds. Without a handler a point costs
// one atomic load.
#pragma once

#include <string_view>

namespace mo {

using TestHookHandler = void (*)(std::string_view point);

// Installs (or, with nullptr, removes) the process's one handler.
void set_test_hook_handler(TestHookHandler handler);

// Calls the handler with `point`, if one is installed.
void test_hook(std::string_view point);

}  // namespace mo
