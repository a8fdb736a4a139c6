#include "shell/commands/dispatch.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <exception>

#include "core/app/core.h"
#include "core/base/log.h"

namespace mo::shell {

namespace {

size_t index_of(const CommandInfo& info) { return static_cast<size_t>(&info - kCommands.data()); }

// MO_LOG_COMMAND_ANSWERS set: each answer is logged with the command's name
// and how long it took, for measuring the start from outside (the arguments
// and the answer are never logged).
bool log_answers() {
  static const bool on = std::getenv("MO_LOG_COMMAND_ANSWERS") != nullptr;
  return on;
}

app::CommandError generic_failure() {
  return app::command_error(app::code::kFailed, kCommandFailedMessage);
}

}  // namespace

std::string command_not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

CommandDispatcher::CommandDispatcher(CommandHandles handles) : handles_(std::move(handles)) {}

CommandDispatcher::~CommandDispatcher() { shutdown(); }

void CommandDispatcher::register_body(std::string_view name, CommandBody body, IdCheck ids) {
  const CommandInfo* info = find_command(name);
  if (!info) {
    logf("a body was registered for `{}`, which is not a command", name);
    std::abort();
  }
  std::lock_guard g(bodies_mu_);
  bodies_[index_of(*info)] = std::move(body);
  id_checks_[index_of(*info)] = ids;
}

bool CommandDispatcher::dispatch_command(CommandCall& call) {
  const CommandInfo* info = find_command(call.name);
  if (!info) return false;
  try {
    // Shared so the task stays copyable; whoever drops the last copy of an
    // unanswered call answers it.
    auto owned = std::make_shared<CommandCall>(std::move(call));
    auto task = [this, info, owned](std::stop_token stop) { run(*info, std::move(*owned), stop); };
    // After shutdown nothing starts: the task (and the call inside it) is
    // dropped, and the call's reply channel answers "failed".
    tasks_.spawn(fmt::format("command {}", info->name), std::move(task));
  } catch (const std::exception& e) {
    // No thread could be started; the call went down with the task.
    logf("a command could not be started: {}", e.what());
  }
  return true;
}

void CommandDispatcher::shutdown() { tasks_.stop_all(); }

void CommandDispatcher::run(const CommandInfo& info, CommandCall call, std::stop_token stop) {
  CallReply& reply = call.reply;
  try {
    // 1. Handles, the application handle first.
    AppHandle* app = info.takes_app ? handles_.app.get() : nullptr;
    std::shared_ptr<app::Core> core_held;
    if (info.takes_core)
      core_held = handles_.core ? handles_.core
                                : (handles_.app ? handles_.app->try_state<app::Core>() : nullptr);
    app::Core* core = core_held.get();
    if ((info.takes_app && !app) || (info.takes_core && !core)) {
      logf("command {} ran before its handles were in place", info.name);
      reply.reject(generic_failure());
      return;
    }
    // 2. Arguments, in table order.
    auto args = decode_args(info, call.args);
    if (!args) {
      reply.reject_text(args.error());
      return;
    }
    CommandBody body;
    IdCheck ids = IdCheck::InFrame;
    {
      std::lock_guard g(bodies_mu_);
      body = bodies_[index_of(info)];
      ids = id_checks_[index_of(info)];
    }
    // 3. Ids, before anything happens.
    if (ids == IdCheck::InFrame && has_invalid_id(*args)) {
      reply.reject(app::command_error(app::code::kInvalidArgument, kInvalidIdMessage));
      return;
    }
    // 4. The body.
    if (!body) {
      reply.reject(app::command_error(app::code::kFailed, kNotBuiltMessage));
      return;
    }
    CommandInput input{info, *args, app, core, handles_.blocking.get(), stop};
    const auto started = std::chrono::steady_clock::now();
    CommandResult result = body(input);
    // 5. The answer.
    const bool answered = static_cast<bool>(result);
    if (result)
      std::move(*result).resolve(reply);
    else
      reply.reject(result.error());
    if (log_answers())
      logf("command {} {} in {:.1f} ms", info.name, answered ? "answered" : "failed",
           std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
  } catch (const std::exception& e) {
    logf("command {} failed inside: {}", info.name, e.what());
    reply.reject(generic_failure());
  } catch (...) {
    logf("command {} failed inside", info.name);
    reply.reject(generic_failure());
  }
}

}  // namespace mo::shell
