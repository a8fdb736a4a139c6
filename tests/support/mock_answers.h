// The mock API's answers served by a loopback test server: a route a test
// installs with answer_like_mock replies what the built-in mock service
// would, so a test can keep the mock's data and replace only the routes it
// is about.
#pragma once

#include "support/http_fixture.h"

namespace mo::testing {

// The mock API's answer for a request the test server received (404 for a
// path the mock does not know).
void answer_like_mock(const ReceivedRequest& req, Response& res);

}  // namespace mo::testing
