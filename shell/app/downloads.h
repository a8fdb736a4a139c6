// Where the web view's downloads go: cleaned, unique names in the downloads
// folder, reserved from the moment a download starts until it ends, so two
// downloads started together never share a name and no file is overwritten.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/app/notice.h"

namespace mo::shell {

struct State;

// A file name that is never empty, holds no slash, backslash, control
// character or any of "*:<>?| and does not start with a full stop; at most
// 150 bytes (a long name keeps an extension of up to 10 bytes).
std::string sanitize_download_name(std::string_view name);

// The URL's last path segment, percent-decoded, as a clean name; "download"
// when the URL has none.
std::string download_name_from_url(std::string_view url);

// Under the downloads lock: cleans `name`, takes the first free path in the
// downloads folder ("report.pdf", "report (1).pdf", …) and reserves it. A
// path is free when nothing is there (a link counts as something) and no
// running download holds it.
std::filesystem::path reserve_download_path(State& state, std::string_view name);

// A download ended: its own reservation is released. A download that never
// got one releases every reservation whose file is missing.
void release_download_path(State& state, const std::optional<std::filesystem::path>& reserved);

// The notice at the end of a download, with the name the user knows it by.
app::Notice download_notice(bool succeeded, std::string_view display_name);

// The name to show: the path's file name when it is valid text, else the
// name the URL gives.
std::string download_display_name(const std::optional<std::filesystem::path>& path, std::string_view url);

// The web view's download handler. Requested: the suggested name when it
// is usable text, else the URL's, reserved in the downloads folder; gives the
// path to write to. Finished: that reservation released, the smoke run told
// of a saved file, and the notice shown.
std::filesystem::path on_webview_download_requested(State& state, std::string_view url, std::string_view suggested);
void on_webview_download_finished(State& state, app::DesktopNotifier& notifier, std::string_view url,
                                  const std::optional<std::filesystem::path>& path, bool ok);

}  // namespace mo::shell
