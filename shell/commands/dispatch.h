// The command dispatcher: matches a page call to one of the 36 commands and
// runs it in a task of its own through the frame every command shares
// (handles, argument decoding, the id check, the body, the answer).
//
// Bodies are registered by the modules that implement them; a command with
// no body yet answers "failed". The permission check is not done here: the
// bridge asks CommandAuthority::authorize_call before it dispatches.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/app/command_error.h"
#include "core/base/json.h"
#include "core/base/result.h"
#include "core/base/runtime.h"
#include "shell/commands/args.h"
#include "shell/commands/call.h"
#include "shell/commands/command_list.h"
#include "shell/app/app_handle.h"
#include "shell/commands/opener.h"

namespace mo::app {
class Core;
}

namespace mo::shell {

// The shared handles, placed once when the application is built and kept
// for the whole run. Commands that take the application handle reach the
// windows, the shell's State, the opener and the main thread through it.
struct CommandHandles {
  std::shared_ptr<AppHandle> app;
  // When left empty, the Core the application manages (once the set-up has
  // opened it).
  std::shared_ptr<app::Core> core;
  // Where bodies run blocking steps (store statements, file walks, dialogs).
  std::shared_ptr<BlockingPool> blocking;
};

// What a body is given. `app` and `core` are set when the command declares them.
struct CommandInput {
  const CommandInfo& info;
  const DecodedArgs& args;
  AppHandle* app = nullptr;
  app::Core* core = nullptr;
  BlockingPool* blocking = nullptr;
  std::stop_token stop;  // requested when the program ends
};

// A body's reply: a JSON value (null for "no result"), or the compact text
// of one, written by the body itself where the value would be large.
class CommandReply {
 public:
  // Anything a JSON value is made from (a value, null, a number …) is a reply.
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, CommandReply> &&
             std::is_constructible_v<json::OrderedJson, T &&>)
  CommandReply(T&& value) : value_(std::forward<T>(value)) {}  // NOLINT: implicit by design
  static CommandReply text(std::string compact_json) {
    CommandReply r(nullptr);
    r.text_ = std::move(compact_json);
    return r;
  }
  // Answers the call with it.
  void resolve(CallReply& reply) && {
    if (text_)
      reply.resolve_text(std::move(*text_));
    else
      reply.resolve(value_);
  }

 private:
  json::OrderedJson value_;
  std::optional<std::string> text_;
};

// A body's result: the reply, or the command's own rejection.
using CommandResult = Result<CommandReply, app::CommandError>;
using CommandBody = std::function<CommandResult(const CommandInput&)>;

// Who refuses an id below 1: the frame, before the body runs, or the body
// itself, for a command whose own first check comes before the ids.
enum class IdCheck { InFrame, InBody };

inline constexpr std::string_view kInvalidIdMessage = "That is not a valid id.";
inline constexpr std::string_view kNotBuiltMessage =
    "That is not available in this version of Morsella.";

// "Command {} not found": the bridge's answer when dispatch_command did not
// take a call.
std::string command_not_found_text(std::string_view name);

class CommandDispatcher {
 public:
  explicit CommandDispatcher(CommandHandles handles);
  ~CommandDispatcher();
  CommandDispatcher(const CommandDispatcher&) = delete;
  CommandDispatcher& operator=(const CommandDispatcher&) = delete;

  // Installs the body of one of the 36 commands (a later registration
  // replaces an earlier one). A name outside the list is a programming
  // error and stops the program.
  void register_body(std::string_view name, CommandBody body, IdCheck ids = IdCheck::InFrame);

  // Compares the call's name byte for byte with the 36 names. No match:
  // returns false and leaves the call untouched, for the bridge to answer.
  // Match: moves the call into a new task that runs the command and returns
  // true at once; the task answers the call exactly once.
  bool dispatch_command(CommandCall& call);

  // Stops every running command (their stop tokens are requested) and waits
  // for them; calls dispatched afterwards are answered "failed" at once.
  void shutdown();

  // Commands started and not yet answered.
  size_t running() { return tasks_.running(); }

 private:
  void run(const CommandInfo& info, CommandCall call, std::stop_token stop);

  CommandHandles handles_;
  std::mutex bodies_mu_;
  std::array<CommandBody, kCommands.size()> bodies_;
  std::array<IdCheck, kCommands.size()> id_checks_{};
  TaskRegistry tasks_;
};

// Why a blocking step gave no result: it threw, or the pool would not take
// it, or the program is ending.
struct BlockingAborted {};

// Runs `f` on the handles' blocking pool and waits for its result. A step
// that throws, or that cannot be run, comes back as BlockingAborted, so the
// body answers with its own failure instead of leaving the call pending.
template <class F>
auto run_blocking(const CommandInput& in, F f) -> Result<decltype(f()), BlockingAborted> {
  using T = decltype(f());
  if (!in.blocking) return fail(BlockingAborted{});
  OneShot<std::optional<T>> cell;
  bool queued = in.blocking->submit([cell, f = std::move(f)]() mutable {
    try {
      cell.set(std::optional<T>(f()));
    } catch (...) {
      cell.set(std::nullopt);
    }
  });
  if (!queued) return fail(BlockingAborted{});
  std::optional<std::optional<T>> got = cell.wait(in.stop);
  if (!got || !*got) return fail(BlockingAborted{});
  return std::move(**got);
}

}  // namespace mo::shell
