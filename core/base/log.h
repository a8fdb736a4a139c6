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
//
// A line often carries text the program read (a record, a file name, an
// error a server sent): whatever it holds, it stays one line of the log and
// drives no terminal. Control characters (C0, DEL, C1), the Unicode line and
// paragraph separators and bytes that are not UTF-8 are written escaped
// ("\n", "\r", "\xNN" for the other C0 controls, DEL and each byte that
// is not UTF-8, "\u{NNNN}" for the C1 controls and U+2028, U+2029), so no
// text can start a line of its own or send an escape sequence to the
// terminal; a tab and everything else is written as it is.
void log_line(std::string_view line);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  log_line(fmt::format(format, std::forward<Args>(args)...));
}

// Keeps scheme://host/path of a URL and drops user info, query and fragment,
// so a signed storage link can be named in a log line or an error text.
std::string redact_url(std::string_view url);

}  // namespace mo
