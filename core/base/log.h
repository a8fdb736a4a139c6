// Short diagnostic lines on standard error with the program's prefix.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace mo {

inline constexpr std::string_view kLogPrefix = "[mo-desktop] ";

// Writes "[mo-desktop] <line>\n" to stderr in one write, so lines from
// different threads never interleave. Never pass tokens, codes, cookie values
// or signed URLs here.
void log_line(std::string_view line);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  log_line(fmt::format(format, std::forward<Args>(args)...));
}

// Keeps scheme://host/path of a URL and drops user info, query and fragment,
// so a signed storage link can be named in a log line or an error text.
std::string redact_url(std::string_view url);

}  // namespace mo
