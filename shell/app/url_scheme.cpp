/*
 * Writes a desktop entry that names the program, then has xdg-mime make that entry the default for
 * the scheme. The order matters: the command refers to the entry by its file name, so the file is
 * put in place first, and a failure to write it ends the registration. The command goes through
 * the caller's runner, by default one that spawns synchronously and turns a failure into text.
 */
#include "shell/app/url_scheme.h"

#include <fmt/format.h>
#include <glib.h>

#include "core/base/fd.h"

namespace mo::shell {

namespace fs = std::filesystem;

Result<Unit, std::string> run_command(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail(std::string("no program"));
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The vector must end in a null pointer; the pointers before it borrow the strings of `argv`,
  // which outlive the synchronous call.
  args.push_back(nullptr);
  GError* error = nullptr;
  int status = 0;
  gboolean ok = g_spawn_sync(nullptr, args.data(), nullptr,
                             GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                         G_SPAWN_STDERR_TO_DEV_NULL),
                             nullptr, nullptr, nullptr, nullptr, &status, &error);
  if (!ok) {
    std::string text = error ? error->message : "could not start";
    g_clear_error(&error);
    return fail(fmt::format("{}: {}", argv[0], text));
  }
  // A successful spawn says only that the program started; a non-zero exit or death by a signal is
  // found here.
  if (!g_spawn_check_wait_status(status, &error)) {
    std::string text = error ? error->message : "failed";
    g_clear_error(&error);
    return fail(fmt::format("{}: {}", argv[0], text));
  }
  return Unit{};
}

std::string quote_exec_argument(std::string_view argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // The Exec value is itself a string value: its backslashes are escaped
  // once more, and a literal % is written %%.
  std::string value;
  // Example: the path /a$b was quoted as "/a\$b" and comes out as "/a\\$b"; one backslash in the
  // path ends as four, and 50% as 50%%.
  for (char c : quoted) {
    if (c == '\\')
      value += "\\\\";
    else if (c == '%')
      value += "%%";
    else
      value += c;
  }
  return value;
}

std::string url_scheme_desktop_entry(const fs::path& program, std::string_view icon) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Morsella\n"
      "Exec={} %u\n"
      "{}"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "MimeType={};\n",
      quote_exec_argument(program.string()),
      icon.empty() ? std::string() : fmt::format("Icon={}\n", icon), kUrlSchemeMimeType);
}

Result<Unit, std::string> register_url_scheme(const fs::path& data_home, const fs::path& program,
                                              std::string_view icon, const CommandRunner& run) {
  fs::path folder = data_home / "applications";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(fmt::format("{}: {}", folder.string(), ec.message()));
  MO_TRY(replace_file(folder / kUrlSchemeDesktopFile, url_scheme_desktop_entry(program, icon), 0644));
  return run({"xdg-mime", "default", std::string(kUrlSchemeDesktopFile),
              std::string(kUrlSchemeMimeType)});
}

}  // namespace mo::shell
