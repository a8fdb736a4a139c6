// Fixed values of the test-mock environment that the mock site, its pages and
// the smoke checks must agree on. Only the test-mock program and the tests
// include this; the production program never sees these values.
#pragma once

#include <array>
#include <string_view>

namespace mo::mock {

// The mock site listens on loopback only: nothing off this machine may reach it.
inline constexpr std::string_view mock_site_host = "127.0.0.1";

// The file the mock site serves as an attachment, and the name of the file the
// root page makes inside the page; the smoke checks look for both downloads.
inline constexpr std::string_view smoke_download_name = "smoke-download.txt";
inline constexpr std::string_view smoke_blob_name = "smoke-blob.txt";

// The root page's external link. The host is under the reserved ".invalid"
// top-level domain, so it can never be the service or resolve anywhere; the
// shell's navigation note watches for exactly this host.
inline constexpr std::string_view smoke_external_host = "external.mock.invalid";
inline constexpr std::string_view smoke_external_url = "https://external.mock.invalid/smoke";

// The only authorization scheme the mock API accepts. Any token after it
// passes: the mock checks that the client sends a bearer header, not who it is.
inline constexpr std::string_view mock_bearer_prefix = "Bearer ";

// The page-side global through which the shell's page command bridge is
// reached: the cookie page calls `window[page_bridge_global].invoke(name, args)`,
// which must give a promise of the reply (rejected with the error value).
inline constexpr std::string_view page_bridge_global = "__MO_BRIDGE__";

// Command keys of the shell's platform plugins as pages call them
// ("plugin:{plugin}|{command}"). The cookie page calls each of these and the
// smoke checks expect every one of them to be refused to the site.
inline constexpr std::string_view plugin_dialog_open = "plugin:dialog|open";
inline constexpr std::string_view plugin_opener_open_path = "plugin:opener|open_path";
inline constexpr std::string_view plugin_notification_notify = "plugin:notification|notify";
inline constexpr std::string_view plugin_event_listen = "plugin:event|listen";
inline constexpr std::string_view plugin_fs_read_file = "plugin:fs|read_file";

}  // namespace mo::mock
