// The production program talks to the live service only.
#include "shell/mock_services.h"

namespace mo::shell {

std::unique_ptr<MockServices> start_mock_services() { return nullptr; }

}  // namespace mo::shell
