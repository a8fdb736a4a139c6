/*
 * Builds the page for a request's address and finishes the request with it before returning,
 * moving the content type, headers and body instead of copying them.
 */
#include "shell/platform/app_scheme.h"

#include "shell/context/page_server.h"

namespace mo::shell::platform {

void serve_app_page(const EmbeddedFrontend& frontend, std::string_view policy,
                    SchemeRequest request) {
  PageResponse page = app_scheme_response(frontend, policy, request.uri());
  request.finish(SchemeReply{page.status, std::move(page.content_type), std::move(page.headers),
                             std::move(page.body)});
}

}  // namespace mo::shell::platform
