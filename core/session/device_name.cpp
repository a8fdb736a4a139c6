/*
 * Looks up a host name through two replaceable functions, trims it and falls back to a fixed word;
 * system_device_name binds those functions to the process and the file system.
 */
#include "core/session/device_name.h"

#include "core/sync/names.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/base/text.h"

namespace mo::session {

DeviceNameSources system_device_name_sources() {
  DeviceNameSources s;
  s.env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  s.read_file = [](const char* path) -> std::optional<std::string> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return out.str();
  };
  return s;
}

std::string device_name(const DeviceNameSources& sources, const NameSanitizer& sanitize) {
  std::optional<std::string> raw;
  for (const char* var : {"HOSTNAME", "COMPUTERNAME"}) {
    // A lookup that was not supplied counts as a missing value, since calling an empty
    // std::function throws.
    auto v = sources.env ? sources.env(var) : std::nullopt;
    if (v && text::is_valid_utf8(*v)) {
      raw = std::move(v);
      break;
    }
  }
  if (!raw) {
    auto file = sources.read_file ? sources.read_file("/etc/hostname") : std::nullopt;
    // The file is text we show; bytes that are not UTF-8 become U+FFFD.
    raw = file ? text::to_valid_utf8(*file) : std::string();
  }
  // The trim also removes the newline that usually ends the host name file: "box\n" becomes "box".
  // Testing for empty afterwards lets a text of blanks give "computer" too.
  std::string trimmed(text::trim_unicode_space(*raw));
  if (trimmed.empty()) return "computer";
  return sanitize(trimmed);
}

std::string system_device_name() {
  return device_name(system_device_name_sources(),
                     [](std::string_view t) { return sync::sanitize_file_name(t); });
}

}  // namespace mo::session
