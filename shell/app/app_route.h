// The program's own pages the main window can be sent to, as addresses of
// the single-page application ("mo-app://localhost/index.html#/library").
#pragma once

#include <cstdint>
#include <string>

#include "core/base/url.h"

namespace mo::shell {

struct AppRoute {
  enum class Kind { Library, Sync, SyncLink };
  Kind kind = Kind::Library;
  int64_t project_id = 0;  // SyncLink

  static AppRoute library() { return {Kind::Library, 0}; }
  static AppRoute sync() { return {Kind::Sync, 0}; }
  static AppRoute sync_link(int64_t project_id) { return {Kind::SyncLink, project_id}; }
};

// "#/library", "#/sync", "#/sync/link?project={id}"
std::string app_route_fragment(const AppRoute& route);
// The application page with the route as its fragment.
url::Url app_page_url(const AppRoute& route);

}  // namespace mo::shell
