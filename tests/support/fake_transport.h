// A scripted HttpTransport for unit tests: replies are queued per call, and
// every request is recorded with the clock time at which it was sent.
//
//   auto fake = std::make_shared<FakeTransport>(clock);   // clock optional
//   fake->push(FakeReply::status(503).header("Retry-After", "3"));
//   fake->push(FakeReply::json(200, R"({"id":7})"));
//   fake->push(FakeReply::error(TransportError::Kind::Connect, "could not connect"));
//   ... code under test calls fake->perform(...) ...
//   EXPECT_EQ(fake->calls(), 3u);
//   EXPECT_EQ(fake->sent()[0].request.url, "https://api.test/papers/7");
//
// Replies are used in the order pushed, one per perform(); when the queue is
// empty, the default reply (set_default) is used, and without one the call
// fails with TransportError::Other "no scripted reply". Like the real
// transport: on_head comes first, then the chunks; a sink returning false
// ends the call with Aborted; the stop token is honoured while a reply is
// held (FakeReply::hold) and between chunks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/api/http.h"
#include "core/base/clock.h"

namespace mo::testing {

// Lets a test keep a scripted exchange "in flight" until it opens the gate.
class Gate {
 public:
  void open();
  bool is_open();
  // Blocks until opened; false when `stop` was requested first.
  bool wait(std::stop_token stop);
  // Number of exchanges currently held at this gate.
  int waiting();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool open_ = false;
  int waiting_ = 0;
};

struct FakeReply {
  uint16_t status_code = 200;
  api::Headers headers;
  std::vector<std::string> chunks;
  // Content-Length handed to on_head: by default the sum of the chunks;
  // `unstated()` leaves it out (a chunked reply), `stated(n)` can lie.
  std::optional<uint64_t> length_override;
  bool length_unstated = false;
  // Fails the exchange before any reply...
  std::optional<api::TransportError> fail_before;
  // ...or after the head and the chunks were delivered (a broken body).
  std::optional<api::TransportError> fail_after;
  // Held at this gate (after recording the request, before replying).
  std::shared_ptr<Gate> gate;

  static FakeReply status(uint16_t code, std::string body = "");
  static FakeReply json(uint16_t code, std::string body);
  static FakeReply error(api::TransportError::Kind kind, std::string message);
  FakeReply& header(std::string name, std::string value);
  FakeReply& chunk(std::string bytes);
  FakeReply& stated(uint64_t length);
  FakeReply& unstated();
  FakeReply& broken(api::TransportError::Kind kind, std::string message);
  FakeReply& hold(std::shared_ptr<Gate> g);
};

// One call as the transport saw it.
struct SentRequest {
  api::HttpRequest request;
  uint64_t at_ms = 0;  // clock time when perform() was entered (0 without a clock)
  // First header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

class FakeTransport final : public api::HttpTransport {
 public:
  explicit FakeTransport(std::shared_ptr<Clock> clock = nullptr);

  void push(FakeReply reply);
  void push(FakeReply reply, size_t times);
  void set_default(FakeReply reply);

  Result<Unit, api::TransportError> perform(const api::HttpRequest& request, api::BodySink& sink,
                                            std::stop_token stop = {}) override;

  size_t calls();
  std::vector<SentRequest> sent();
  // Bytes handed to sinks through on_data, over all calls.
  uint64_t bytes_delivered();
  // Blocks (real time, up to `limit`) until at least `n` calls were made.
  bool wait_for_calls(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<FakeReply> script_;
  std::optional<FakeReply> default_;
  std::vector<SentRequest> sent_;
  uint64_t delivered_ = 0;
};

}  // namespace mo::testing
