// Reading the raw text of one HTTP request the way the mock site and mock API
// do: lines, header lines matched by name, whitespace trimming.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace mo::mock {

// Lines split at line feeds; a carriage return before the line feed is
// dropped, and a final line feed does not start one more (empty) line.
std::vector<std::string_view> request_lines(std::string_view text);

// Surrounding ASCII whitespace removed.
std::string_view trim_whitespace(std::string_view s);

// The value of `line` when it is a header line named `name`: the text before
// its first ":" must be exactly the name, ignoring ASCII case (so "Name :" with
// a space does not match); the value is the rest with whitespace trimmed.
std::optional<std::string_view> header_line_value(std::string_view line, std::string_view name);

}  // namespace mo::mock
