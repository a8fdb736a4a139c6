// The "mo-app" scheme: the program's own pages, served from the compiled-in
// frontend with a fresh policy per page.
#pragma once

#include <string_view>

#include "shell/context/embedded_frontend.h"
#include "shell/platform/scheme_request.h"

namespace mo::shell::platform {

// Answers at once: the page, or 404 (another host, an unknown path).
void serve_app_page(const EmbeddedFrontend& frontend, std::string_view policy,
                    SchemeRequest request);

}  // namespace mo::shell::platform
