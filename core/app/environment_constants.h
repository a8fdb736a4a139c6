// The fixed names of the service deployment the program talks to, and of the
// outside hosts the navigation policy knows by role. Kept in one place so a
// change of host is one edit.
#pragma once

#include <cstdint>
#include <string_view>

namespace mo::app::constants {

// --- the production service ---
inline constexpr std::string_view kProductionSiteUrl = "https://www.morsella.app/";
inline constexpr std::string_view kProductionApiUrl = "https://api.morsella.app/";
inline constexpr std::string_view kProductionSignInHost = "auth.morsella.app";
// The desktop program's public sign-in client: it identifies the program to
// the hosted sign-in and is not a secret (a public client has none).
inline constexpr std::string_view kProductionClientId = "6k1q3v8d2h9r4t0m5n7c2b1x8s";
inline constexpr std::string_view kProductionDownloadsUrl = "https://downloads.morsella.app/";

// Storage bucket names: the service's short name put into two templates.
inline constexpr std::string_view kServiceShortName = "morsella";
inline constexpr std::string_view kPapersBucketTemplate = "{}-papers";
inline constexpr std::string_view kProjectFilesBucketTemplate = "{}-project-files";

// Loopback ports the desktop sign-in may listen on, in the order tried.
inline constexpr uint16_t kLoopbackPorts[3] = {47821, 47822, 47823};

// --- the test-mock service (mock site and API on 127.0.0.1) ---
// The mock site's address is only known once it listens; the API is the
// site's address followed by this path.
inline constexpr std::string_view kMockApiPath = "api";
// Placeholder site address of the test-mock build before the mock site runs.
inline constexpr std::string_view kMockSitePlaceholderUrl = "http://127.0.0.1/";
// Addresses a smoke run never uses; reserved names that can never resolve.
inline constexpr std::string_view kMockSignInHost = "auth.mock.invalid";
inline constexpr std::string_view kMockClientId = "mo-desktop-test-mock";
inline constexpr std::string_view kMockDownloadsUrl = "https://downloads.mock.invalid/";

// --- schemes ---
// Deep links into the program.
inline constexpr std::string_view kDeepLinkScheme = "morsella";
// The scheme and host under which the shell serves the program's own pages.
inline constexpr std::string_view kAppPagesScheme = "mo-app";
inline constexpr std::string_view kAppPagesHost = "localhost";

// --- outside hosts, known by role ---
// The payment provider's checkout and billing-portal hosts.
inline constexpr std::string_view kCheckoutHost = "checkout.stripe.com";
inline constexpr std::string_view kBillingPortalHost = "billing.stripe.com";
// Privacy-enhanced video embeds shown inside the site's pages (path /embed/…).
inline constexpr std::string_view kVideoEmbedHost = "www.youtube-nocookie.com";
// The AI model gateway the site embeds.
inline constexpr std::string_view kAiGatewayHost = "openrouter.ai";
// Domain suffix of the object store that serves pre-signed downloads.
inline constexpr std::string_view kObjectStoreDomain = "amazonaws.com";

}  // namespace mo::app::constants
