// The capability the shell adds at start-up for the live site: exactly six
// commands for pages of the site's origin, in the main window only.
#pragma once

#include <string>
#include <string_view>

#include "core/base/url.h"

namespace mo::shell {

// Kept as text, byte for byte, with "{{SITE_ORIGIN}}" where the origin goes.
inline constexpr std::string_view kRemoteSiteTemplate = R"({
  "identifier": "remote-site",
  "description": "The live site's origin gets exactly six commands (ids in, a status out) and nothing else: no file, shell, dialog, cookie, token, event or window access. {{SITE_ORIGIN}} is filled in at start-up from the build's environment (prod, dev or the test mock).",
  "local": false,
  "windows": [
    "main"
  ],
  "remote": {
    "urls": [
      "{{SITE_ORIGIN}}/*"
    ]
  },
  "permissions": [
    "allow-offline-save-paper",
    "allow-offline-status",
    "allow-open-offline-library",
    "allow-open-sync-settings",
    "allow-offline-remove-paper",
    "allow-offline-set-keep-project"
  ]
}
)";

inline constexpr std::string_view kSiteOriginPlaceholder = "{{SITE_ORIGIN}}";

// The template with every placeholder replaced by the site's ASCII origin.
std::string remote_site_capability(const url::Url& site_url);

}  // namespace mo::shell
