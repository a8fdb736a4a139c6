// Fixed values of the test-mock environment that the mock site, its pages and
// the smoke checks must agree on. Only the test-mock program and the tests
// include this; the production program never sees these values.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace mo::mock {

// The mock site listens on loopback only: nothing off this machine may reach it.
inline constexpr std::string_view mock_site_host = "127.0.0.1";

// The mock API's one project and the time stamp of its records.
inline constexpr int64_t mock_project_id = 7;
inline constexpr std::string_view mock_project_name = "Mock project";
inline constexpr std::string_view mock_time_stamp = "2023-01-01T00:00:00Z";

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

// The checks a smoke run must record, in the order the verdict lists them.
// The page command open_offline_library records the fourth one; the smoke
// driver records the others.
namespace smoke_check {
inline constexpr std::string_view core_read_the_cookie_the_page_set =
    "core_read_the_cookie_the_page_set";
inline constexpr std::string_view saved_paper_is_a_ready_bundle_on_disk =
    "saved_paper_is_a_ready_bundle_on_disk";
inline constexpr std::string_view sync_link_ran_and_left_the_folders_files_alone =
    "sync_link_ran_and_left_the_folders_files_alone";
inline constexpr std::string_view remote_page_opened_the_offline_library =
    "remote_page_opened_the_offline_library";
inline constexpr std::string_view offline_library_lists_the_saved_paper =
    "offline_library_lists_the_saved_paper";
inline constexpr std::string_view offline_reader_shows_the_saved_text =
    "offline_reader_shows_the_saved_text";
inline constexpr std::string_view offline_reader_figure_loaded_through_mo_offline =
    "offline_reader_figure_loaded_through_mo_offline";
inline constexpr std::string_view offline_search_finds_a_phrase_from_the_saved_text =
    "offline_search_finds_a_phrase_from_the_saved_text";
}  // namespace smoke_check

inline constexpr std::array<std::string_view, 8> smoke_check_ids = {
    smoke_check::core_read_the_cookie_the_page_set,
    smoke_check::saved_paper_is_a_ready_bundle_on_disk,
    smoke_check::sync_link_ran_and_left_the_folders_files_alone,
    smoke_check::remote_page_opened_the_offline_library,
    smoke_check::offline_library_lists_the_saved_paper,
    smoke_check::offline_reader_shows_the_saved_text,
    smoke_check::offline_reader_figure_loaded_through_mo_offline,
    smoke_check::offline_search_finds_a_phrase_from_the_saved_text,
};

// What the site's pages may invoke, and what they must be refused, as the
// cookie page calls them.
inline constexpr std::array<std::string_view, 6> remote_permitted_commands = {
    "offline_status",       "offline_save_paper",   "open_offline_library",
    "open_sync_settings",   "offline_remove_paper", "offline_set_keep_project",
};
inline constexpr std::array<std::string_view, 13> remote_refused_commands = {
    "session_state",       "sync_list_links",          "offline_list",
    "offline_retry_paper", "offline_read_paper",       "sync_pick_folder",
    "sync_preview_folder", "open_site",                plugin_dialog_open,
    plugin_opener_open_path, plugin_notification_notify, plugin_event_listen,
    plugin_fs_read_file,
};

}  // namespace mo::mock
