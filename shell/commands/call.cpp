#include "shell/commands/call.h"

namespace mo::shell {

CallReply& CallReply::operator=(CallReply&& o) noexcept {
  if (this != &o) {
    // An unanswered channel that is overwritten still owes its call an answer.
    if (sink_) reject(app::command_error(app::code::kFailed, kCommandFailedMessage));
    sink_ = std::exchange(o.sink_, nullptr);
  }
  return *this;
}

CallReply::~CallReply() {
  if (sink_) reject(app::command_error(app::code::kFailed, kCommandFailedMessage));
}

void CallReply::deliver(CallAnswer answer) {
  Sink sink = std::exchange(sink_, nullptr);
  if (!sink) return;
  try {
    sink(std::move(answer));
  } catch (...) {
    // The page is gone or its bridge refused the answer: nothing is left to tell.
  }
}

void CallReply::resolve(const json::OrderedJson& value) {
  std::string text;
  try {
    text = json::to_compact(value);
  } catch (const std::exception& e) {
    deliver(CallAnswer{false, json::quote(e.what())});
    return;
  }
  deliver(CallAnswer{true, std::move(text)});
}

void CallReply::resolve_text(std::string json) { deliver(CallAnswer{true, std::move(json)}); }

void CallReply::reject_text(std::string_view text) { deliver(CallAnswer{false, json::quote(text)}); }

void CallReply::reject(const app::CommandError& error) {
  deliver(CallAnswer{false, json::to_compact(app::command_error_to_json(error))});
}

}  // namespace mo::shell
