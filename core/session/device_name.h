// This computer's name as the sync engine shows it to the service: the host
// name, made into one safe file-name component.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mo::session {

// Where the name comes from; the tests drive these instead of the process.
struct DeviceNameSources {
  // A variable's value; none when it is unset.
  std::function<std::optional<std::string>(const char* name)> env;
  // The whole text of a file; none when it cannot be read.
  std::function<std::optional<std::string>(const char* path)> read_file;
};

// The process environment and the file system.
DeviceNameSources system_device_name_sources();

// Turns a text into one safe file-name component (the shell passes the sync
// engine's file-name sanitiser).
using NameSanitizer = std::function<std::string(std::string_view)>;

// HOSTNAME when set, else COMPUTERNAME when set, else the text of
// "/etc/hostname" (empty when unreadable). A variable that is set but not
// valid UTF-8 counts as unset. The text is trimmed of white space; empty
// gives "computer", anything else is passed through `sanitize`.
std::string device_name(const DeviceNameSources& sources, const NameSanitizer& sanitize);

// This computer's name as the program uses it: the process's sources and the
// file-name sanitiser used for names written into linked folders.
std::string system_device_name();

}  // namespace mo::session
