// One page call as the bridge hands it over, and its reply channel, which
// answers the page's promise exactly once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/app/command_error.h"
#include "core/base/json.h"
#include "shell/commands/args.h"

namespace mo::shell {

// What the page's promise settles with: resolved with a JSON value, or
// rejected with one (a JSON string for the plain-text rejections, the
// {"code","message"} object for a CommandError).
struct CallAnswer {
  bool ok = false;
  std::string json;  // compact JSON text of the value
  bool operator==(const CallAnswer&) const = default;
};

// Said when a command ends without an answer of its own (it threw, or a
// step it waited for was abandoned), so the page's promise never hangs.
inline constexpr std::string_view kCommandFailedMessage = "Something went wrong. Try again.";

// The reply channel of one call. Move-only; the first answer is delivered
// and any later one dropped. A channel dropped without an answer rejects the
// call with "failed", so every call the dispatcher takes is answered.
//
// The sink runs on whichever thread answers (a command task, usually); the
// bridge that supplies it hops to its own thread if it needs to.
class CallReply {
 public:
  using Sink = std::function<void(CallAnswer)>;

  CallReply() = default;
  explicit CallReply(Sink sink) : sink_(std::move(sink)) {}
  CallReply(CallReply&& o) noexcept : sink_(std::exchange(o.sink_, nullptr)) {}
  CallReply& operator=(CallReply&& o) noexcept;
  CallReply(const CallReply&) = delete;
  CallReply& operator=(const CallReply&) = delete;
  ~CallReply();

  void resolve(const json::OrderedJson& value);
  // Resolves with a value's compact JSON text, written beforehand.
  void resolve_text(std::string json);
  // A plain-text rejection ("invalid args …", "Command … not allowed by ACL").
  void reject_text(std::string_view text);
  void reject(const app::CommandError& error);

  // True until an answer was given (or the channel was moved from).
  bool open() const { return static_cast<bool>(sink_); }

 private:
  void deliver(CallAnswer answer);
  Sink sink_;
};

// A call: the command's name, its arguments, the label of the calling
// window, and where the answer goes.
struct CommandCall {
  std::string name;
  CallArgs args;
  std::string window_label;
  CallReply reply;
};

}  // namespace mo::shell
