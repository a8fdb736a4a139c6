#include "shell/app/app_route.h"

#include <fmt/format.h>

#include <cstdlib>

#include "core/base/log.h"

namespace mo::shell {

namespace {
constexpr std::string_view kAppPage = "mo-app://localhost/index.html";
}

std::string app_route_fragment(const AppRoute& route) {
  switch (route.kind) {
    case AppRoute::Kind::Library:
      return "#/library";
    case AppRoute::Kind::Sync:
      return "#/sync";
    case AppRoute::Kind::SyncLink:
      return fmt::format("#/sync/link?project={}", route.project_id);
  }
  return "#/library";
}

url::Url app_page_url(const AppRoute& route) {
  auto u = url::parse(std::string(kAppPage) + app_route_fragment(route));
  if (!u) {
    // Every route's text is fixed here; it always parses.
    log_line("an application page address does not parse");
    std::abort();
  }
  return *u;
}

}  // namespace mo::shell
