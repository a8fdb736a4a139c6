// The production program talks to the live service only.
#include "shell/smoke/mock_services.h"

namespace mo::shell {

std::unique_ptr<MockServices> start_mock_services(bool) { return nullptr; }

}  // namespace mo::shell
