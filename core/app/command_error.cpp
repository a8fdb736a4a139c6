/*
 * Builds the code and message records that commands are rejected with and turns them into JSON;
 * each record owns copies of its texts, not views.
 */
#include "core/app/command_error.h"

namespace mo::app {

CommandError command_error(std::string_view code, std::string_view message) {
  return CommandError{std::string(code), std::string(message)};
}

CommandError invalid_id_error() {
  return command_error(code::kInvalidArgument, "That is not a valid id.");
}

json::OrderedJson command_error_to_json(const CommandError& e) {
  json::OrderedJson j = json::OrderedJson::object();
  j["code"] = e.code;
  j["message"] = e.message;
  return j;
}

}  // namespace mo::app
