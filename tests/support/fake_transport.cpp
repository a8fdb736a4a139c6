/*
 * Plays scripted HTTP exchanges: perform records the request, takes one reply from the queue or
 * the default, and feeds it to the sink as a head followed by chunks. The builder methods fill in
 * a FakeReply beforehand, and a Gate can keep an exchange waiting until a test opens it. The
 * transport's mutex covers its own records only, so gates and sinks run without it and other calls
 * can proceed meanwhile.
 */
#include "support/fake_transport.h"

#include "core/base/text.h"

namespace mo::testing {

using api::TransportError;

void Gate::open() {
  {
    std::lock_guard g(mu_);
    open_ = true;
  }
  cv_.notify_all();
}

bool Gate::is_open() {
  std::lock_guard g(mu_);
  return open_;
}

bool Gate::wait(std::stop_token stop) {
  std::unique_lock lock(mu_);
  ++waiting_;
  // Returns the predicate's last value, so an open gate gives true even if a stop was requested
  // too. The lock is released while waiting, which lets waiting() see the raised count.
  bool ok = cv_.wait(lock, stop, [&] { return open_; });
  --waiting_;
  return ok;
}

int Gate::waiting() {
  std::lock_guard g(mu_);
  return waiting_;
}

FakeReply FakeReply::status(uint16_t code, std::string body) {
  FakeReply r;
  r.status_code = code;
  // An empty body adds no chunk, so the length worked out in perform is 0 and on_data is not
  // called.
  if (!body.empty()) r.chunks.push_back(std::move(body));
  return r;
}

FakeReply FakeReply::json(uint16_t code, std::string body) {
  FakeReply r = status(code, std::move(body));
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

FakeReply FakeReply::error(TransportError::Kind kind, std::string message) {
  FakeReply r;
  r.fail_before = TransportError{kind, std::move(message)};
  return r;
}

FakeReply& FakeReply::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}
FakeReply& FakeReply::chunk(std::string bytes) {
  chunks.push_back(std::move(bytes));
  return *this;
}
FakeReply& FakeReply::stated(uint64_t length) {
  // This and unstated() each undo the other, so the last one called decides.
  length_override = length;
  length_unstated = false;
  return *this;
}
FakeReply& FakeReply::unstated() {
  length_unstated = true;
  length_override.reset();
  return *this;
}
FakeReply& FakeReply::broken(TransportError::Kind kind, std::string message) {
  fail_after = TransportError{kind, std::move(message)};
  return *this;
}
FakeReply& FakeReply::hold(std::shared_ptr<Gate> g) {
  gate = std::move(g);
  return *this;
}

std::optional<std::string> SentRequest::header(std::string_view name) const {
  for (const auto& [k, v] : request.headers)
    if (text::iequals_ascii(k, name)) return v;
  return std::nullopt;
}

FakeTransport::FakeTransport(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

void FakeTransport::push(FakeReply reply) {
  std::lock_guard g(mu_);
  script_.push_back(std::move(reply));
}

void FakeTransport::push(FakeReply reply, size_t times) {
  for (size_t i = 0; i < times; ++i) push(reply);
}

void FakeTransport::set_default(FakeReply reply) {
  std::lock_guard g(mu_);
  default_ = std::move(reply);
}

size_t FakeTransport::calls() {
  std::lock_guard g(mu_);
  return sent_.size();
}

std::vector<SentRequest> FakeTransport::sent() {
  std::lock_guard g(mu_);
  return sent_;
}

uint64_t FakeTransport::bytes_delivered() {
  std::lock_guard g(mu_);
  return delivered_;
}

bool FakeTransport::wait_for_calls(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return sent_.size() >= n; });
}

Result<Unit, TransportError> FakeTransport::perform(const api::HttpRequest& request,
                                                     api::BodySink& sink, std::stop_token stop) {
  std::optional<FakeReply> reply;
  {
    std::lock_guard g(mu_);
    // Recorded before the gate and every failure, so held, failed and unscripted calls count as
    // well.
    sent_.push_back(SentRequest{request, clock_ ? clock_->now_ms() : 0});
    if (!script_.empty()) {
      reply = std::move(script_.front());
      script_.pop_front();
    } else if (default_) {
      reply = *default_;
    }
  }
  cv_.notify_all();
  if (!reply) return fail(TransportError{TransportError::Kind::Other, "no scripted reply"});
  if (reply->gate && !reply->gate->wait(stop))
    return fail(TransportError{TransportError::Kind::Aborted, "cancelled"});
  // Needed even after the gate, whose wait succeeds when it is open despite a stop request.
  if (stop.stop_requested()) return fail(TransportError{TransportError::Kind::Aborted, "cancelled"});
  if (reply->fail_before) return fail(*reply->fail_before);

  api::HttpResponseHead head;
  head.status = reply->status_code;
  head.headers = reply->headers;
  // Chunks of 3 and 2 bytes give a length of 5, while stated(10) gives 10 with the same 5 bytes
  // delivered. After unstated() neither branch sets a length.
  if (reply->length_override) {
    head.content_length = reply->length_override;
  } else if (!reply->length_unstated) {
    uint64_t total = 0;
    for (const auto& c : reply->chunks) total += c.size();
    head.content_length = total;
  }
  if (!sink.on_head(head))
    return fail(TransportError{TransportError::Kind::Aborted, "stopped by the receiver"});
  // A HEAD call still gets the length of the scripted chunks, but neither the chunks nor a
  // fail_after error.
  if (request.method == "HEAD") return Unit{};
  for (const auto& c : reply->chunks) {
    if (stop.stop_requested()) return fail(TransportError{TransportError::Kind::Aborted, "cancelled"});
    if (c.empty()) continue;
    bool more = sink.on_data(c);
    {
      // Counted even when the sink asks to stop, since it was already handed the whole chunk. The
      // lock is taken only after on_data has returned.
      std::lock_guard g(mu_);
      delivered_ += c.size();
    }
    if (!more) return fail(TransportError{TransportError::Kind::Aborted, "stopped by the receiver"});
  }
  if (reply->fail_after) return fail(*reply->fail_after);
  return Unit{};
}

}  // namespace mo::testing
