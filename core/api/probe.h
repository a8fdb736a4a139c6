// Whether an address answers at all: the start-up check that decides between
// showing the service's site and the offline library.
#pragma once

#include <stop_token>
#include <string_view>

#include "core/api/http.h"
#include "core/base/clock.h"

namespace mo::api {

// Sends one HEAD request to `url` (http or https), following no redirect,
// with `limit` as the whole exchange's time limit. Any reply, whatever its
// status (404, 503, a redirect), is true; a transport error, the time limit
// or `stop` is false. Never fails otherwise.
bool probe_reachable(HttpTransport& transport, std::string_view url, Millis limit,
                     std::stop_token stop = {});

}  // namespace mo::api
