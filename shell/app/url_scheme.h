// Making this program the desktop's handler of "morsella:" links: a desktop
// entry in the user's data folder that names the program (its path quoted
// as desktop entries require), then xdg-mime sets it as the default for the
// scheme. Commands are run from an argument vector, never through a shell.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace mo::shell {

inline constexpr std::string_view kUrlSchemeDesktopFile = "morsella-url-handler.desktop";
inline constexpr std::string_view kUrlSchemeMimeType = "x-scheme-handler/morsella";

// Runs a program (argv[0], looked up on PATH) with its arguments and waits;
// an error text when it could not start or did not exit with 0.
using CommandRunner = std::function<Result<Unit, std::string>(const std::vector<std::string>&)>;
Result<Unit, std::string> run_command(const std::vector<std::string>& argv);

// One argument of an Exec line: in double quotes, with the double quote,
// backquote, dollar and backslash escaped by a backslash, then every
// backslash (and %) escaped again for the desktop entry's string value.
std::string quote_exec_argument(std::string_view argument);
// The desktop entry that opens links of the scheme with `program`, showing
// the theme icon `icon` (none when empty).
std::string url_scheme_desktop_entry(const std::filesystem::path& program, std::string_view icon);

// Writes "<data_home>/applications/morsella-url-handler.desktop" and runs
// `xdg-mime default` for the scheme through `run`.
Result<Unit, std::string> register_url_scheme(const std::filesystem::path& data_home,
                                              const std::filesystem::path& program,
                                              std::string_view icon,
                                              const CommandRunner& run = run_command);

}  // namespace mo::shell
