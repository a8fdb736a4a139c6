// The mock API's answers served by a loopback test server: a route a test
// installs with answer_like_mock replies what the built-in mock service
// would, so a test can keep the mock's data and replace only the routes it
// is about.
#pragma once

#include <httplib.h>

namespace mo::testing {

// The mock API's answer for a request the test server received (404 for a
// path the mock does not know).
void answer_like_mock(const httplib::Request& req, httplib::Response& res);

}  // namespace mo::testing
