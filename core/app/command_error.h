// The record with which every page command is rejected.
#pragma once

#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/result.h"

namespace mo::app {

// The closed set of codes.
namespace code {
inline constexpr std::string_view kInvalidArgument = "invalid_argument";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kSignedOut = "signed_out";
inline constexpr std::string_view kNotAvailable = "not_available";
inline constexpr std::string_view kOffline = "offline";
}  // namespace code

struct CommandError {
  std::string code;
  std::string message;
  bool operator==(const CommandError&) const = default;
};

template <class T>
using CommandResult = Result<T, CommandError>;

CommandError command_error(std::string_view code, std::string_view message);
// "invalid_argument", "That is not a valid id.": every command refuses an id
// below 1 this way, before it looks anything up.
CommandError invalid_id_error();
// "failed" with this message.
inline CommandError failed_error(std::string_view message) { return command_error(code::kFailed, message); }
// {"code": …, "message": …}, always exactly these two keys.
json::OrderedJson command_error_to_json(const CommandError& e);

}  // namespace mo::app
