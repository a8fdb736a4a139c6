// Calls one command through the dispatcher and waits for its one answer.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <ostream>
#include <string>

#include "core/app/command_error.h"
#include "shell/commands/dispatch.h"

namespace mo::testing {

// Dispatches one command; its answer comes through the future.
inline std::future<shell::CallAnswer> start_command(shell::CommandDispatcher& d, std::string name,
                                                    std::string args) {
  auto answer = std::make_shared<std::promise<shell::CallAnswer>>();
  auto got = answer->get_future();
  shell::CommandCall call{std::move(name), shell::CallArgs::json(std::move(args)), "main",
                          shell::CallReply([answer](shell::CallAnswer a) { answer->set_value(std::move(a)); })};
  EXPECT_TRUE(d.dispatch_command(call));
  return got;
}

inline shell::CallAnswer call_command(shell::CommandDispatcher& d, std::string name, std::string args) {
  return start_command(d, std::move(name), std::move(args)).get();
}

// The rejection a CommandError gives, as the page receives it.
inline shell::CallAnswer rejected(std::string_view code, std::string_view message) {
  return {false, json::to_compact(app::command_error_to_json(app::command_error(code, message)))};
}
inline shell::CallAnswer resolved(std::string json) { return {true, std::move(json)}; }

}  // namespace mo::testing

namespace mo::shell {
// So a failed comparison shows the answer the page would get.
inline void PrintTo(const CallAnswer& a, std::ostream* os) { *os << (a.ok ? "resolved " : "rejected ") << a.json; }
}  // namespace mo::shell
