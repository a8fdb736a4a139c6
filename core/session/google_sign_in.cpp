/*
 * Runs one browser sign-in from the first random token to the final dialog or window reload.
 * google_sign_in_task takes a new generation number, starts a watcher thread and calls
 * run_attempt, which opens the listener, builds the authorize address, checks it, opens the
 * browser and waits for the redirect. The generation watch is shared by the attempts: raising it
 * makes the watcher of an older attempt request a stop. The result comes back as an AttemptEnd,
 * which the task turns into what the user sees.
 */
#include "core/session/google_sign_in.h"

#include <fmt/format.h>

#include <thread>
#include <utility>

#include "core/base/crypto.h"
#include "core/base/form.h"
#include "core/base/log.h"
#include "core/base/url.h"
#include "core/session/loopback_server.h"

namespace mo::session {

namespace {

// Keeps the reply's head and ends the exchange before any body byte.
class HeadOnlySink final : public api::BodySink {
 public:
  bool on_head(const api::HttpResponseHead& head) override {
    head_ = head;
    return false;
  }
  bool on_data(std::string_view) override { return false; }
  const std::optional<api::HttpResponseHead>& head() const { return head_; }

 private:
  std::optional<api::HttpResponseHead> head_;
};

// How one attempt's sign-in branch ended.
struct AttemptEnd {
  enum class Kind { SignedIn, Stopped, Message };
  Kind kind = Kind::Stopped;
  std::string message;

  static AttemptEnd signed_in() { return {Kind::SignedIn, {}}; }
  static AttemptEnd stopped() { return {Kind::Stopped, {}}; }
  static AttemptEnd message_of(std::string_view text) { return {Kind::Message, std::string(text)}; }
  // A cancelled error becomes Stopped, so that no dialog follows. For other errors the log gets
  // the debug form and the user the text of google_sign_in_error_message.
  static AttemptEnd error(const GoogleSignInError& e) {
    if (e.kind == GoogleSignInError::Kind::Cancelled) return stopped();
    logf("sign-in: Google sign-in failed: {}", e.debug());
    return message_of(google_sign_in_error_message(e));
  }
};

AttemptEnd run_attempt(const SignInContext& ctx, std::stop_token stop) {
  SessionStore& session = *ctx.session;
  RedirectExpectation expect;
  // The verifier stays in this process until the token exchange; the browser's address carries
  // just its SHA-256 challenge. The state does travel with the browser and is compared when the
  // redirect arrives.
  expect.verifier = random_url_token();
  expect.state = random_url_token();

  // The listener comes before the address, because redirect_uri has to name the port that was
  // really bound. It also means the port is already listening when the browser is sent off.
  auto listener = open_loopback_listener(session.loopback_ports());
  if (!listener) return AttemptEnd::error(GoogleSignInError::ports_in_use());
  expect.redirect_uri = redirect_uri_for_port(listener->port);
  auto authorize = authorize_url(session.sign_in_base(), session.client_id(), expect.redirect_uri,
                                 expect.state, code_challenge_s256(expect.verifier));
  if (!authorize) return AttemptEnd::error(GoogleSignInError::local());

  if (google_sign_in_switched_off(session.http(), *authorize, stop)) {
    logf("sign-in: the hosted sign-in refused Google for this build");
    return AttemptEnd::message_of(kSignInNotSwitchedOn);
  }
  // A stop during the check looks like a check that found nothing, so it is asked for here before
  // a browser window opens.
  if (stop.stop_requested()) return AttemptEnd::stopped();
  if (ctx.smoke) {
    logf("sign-in: smoke-test mode opens no browser");
    return AttemptEnd::message_of(kBrowserNotOpened);
  }
  // The shell's text may quote the address, which carries the state: not logged.
  if (!ctx.shell->open_externally(*authorize)) {
    logf("sign-in: the system browser could not be opened");
    return AttemptEnd::message_of(kBrowserNotOpened);
  }
  ctx.shell->set_cancel_google_enabled(true);
  logf("sign-in: waiting for the browser on 127.0.0.1:{}", listener->port);

  // Ownership of the listener moves into the wait; this function must not use it afterwards.
  auto result = wait_for_oauth_redirect(std::move(*listener), expect, session,
                                        session.sign_in_time_limit(), stop);
  if (!result) return AttemptEnd::error(result.error());
  if (result->kind != SessionState::Kind::SignedIn) {
    logf("sign-in: tokens stored, but the session does not read as signed in");
    return AttemptEnd::message_of(kFinishedNotSignedIn);
  }
  return AttemptEnd::signed_in();
}

}  // namespace

SignInGeneration SignInGeneration::make() {
  // The mutex and the watch are shared pointers, so copies of one SignInGeneration count on the
  // same number.
  return {std::make_shared<std::mutex>(), std::make_shared<Watch<uint64_t>>(0)};
}

uint64_t advance_sign_in_generation(std::mutex& mu, Watch<uint64_t>& generation) {
  // Reading and sending under one lock keeps the numbers distinct. Without it two attempts could
  // both read 4 and both send 5, and neither would see the other as newer.
  std::lock_guard g(mu);
  uint64_t next = generation.get() + 1;
  generation.send(next);
  return next;
}

uint64_t SignInGeneration::advance() const { return advance_sign_in_generation(*mu, *watch); }

std::pair<uint64_t, Watch<uint64_t>::Receiver> SignInGeneration::advance_and_subscribe() const {
  // The number and the subscription are taken under the same lock, so no other advance through
  // this mutex can fall between them.
  std::lock_guard g(*mu);
  uint64_t next = watch->get() + 1;
  watch->send(next);
  return {next, watch->subscribe()};
}

std::string random_url_token() { return crypto::base64url_encode(crypto::random_bytes(32)); }

std::string code_challenge_s256(std::string_view verifier) {
  crypto::Sha256 h;
  h.update(verifier);
  return crypto::base64url_encode(h.raw());
}

std::string redirect_uri_for_port(uint16_t port) {
  return fmt::format("http://localhost:{}{}", port, kRedirectPath);
}

std::optional<std::string> authorize_url(std::string_view sign_in_base, std::string_view client_id,
                                         std::string_view redirect_uri, std::string_view state,
                                         std::string_view code_challenge) {
  auto base = url::parse(sign_in_base);
  if (!base) return std::nullopt;
  auto joined = url::resolve(*base, "oauth2/authorize");
  if (!joined) return std::nullopt;
  joined->query = text::form_encode_pairs({{"response_type", "code"},
                                           {"client_id", std::string(client_id)},
                                           {"redirect_uri", std::string(redirect_uri)},
                                           {"scope", "openid email profile"},
                                           {"state", std::string(state)},
                                           {"code_challenge", std::string(code_challenge)},
                                           {"code_challenge_method", "S256"},
                                           {"identity_provider", "Google"}});
  joined->fragment.reset();
  return joined->to_string();
}

bool google_sign_in_switched_off(api::HttpTransport& http, const std::string& authorize,
                                 std::stop_token stop) {
  api::HttpRequest req;
  req.url = authorize;
  req.total_timeout = kAuthorizeCheckTimeout;
  // Plain http is permitted just for an address on this machine; for other hosts the request keeps
  // its default.
  if (auto u = url::parse(authorize); u && u->scheme == "http" && url::is_loopback_host(u->host))
    req.allow_http = true;
  HeadOnlySink sink;
  (void)http.perform(req, sink, std::move(stop));  // ends Aborted once the head is in
  // The result of perform says nothing here, since the sink breaks off on purpose. A missing head
  // is the sign that the check itself failed.
  if (!sink.head()) return false;
  if (sink.head()->status == 400) return true;
  auto location = sink.head()->header("Location");
  if (!location) return false;
  return location->find("redirect_mismatch") != std::string::npos ||
         location->find("/error") != std::string::npos;
}

SignInOutcome google_sign_in_task(const SignInContext& ctx, std::stop_token stop) {
  // Counted before the generation is raised: an older attempt that ends because of the raise then
  // still sees this one running and leaves the Cancel item enabled.
  ctx.active_sign_ins->fetch_add(1);
  auto started = ctx.sign_in_generation.advance_and_subscribe();
  const uint64_t generation = started.first;

  // The attempt ends early when a newer generation appears or the task is
  // stopped; either way it was cancelled and nothing is shown.
  std::stop_source attempt;
  // Written by the stop callback and the watcher thread while this thread is inside run_attempt,
  // hence atomic.
  std::atomic<bool> cancelled{false};
  std::stop_callback on_stop(stop, [&] {
    cancelled = true;
    attempt.request_stop();
  });
  AttemptEnd end;
  {
    std::jthread watcher([&, rx = std::move(started.second)](std::stop_token st) mutable {
      while (rx.changed(st)) {
        // If this attempt holds number 7 and a later one or a cancel sends 8, the values differ
        // and the attempt is stopped. A wake-up that still shows 7 is ignored.
        if (rx.borrow_and_update() != generation) {
          cancelled = true;
          attempt.request_stop();
          return;
        }
      }
    });
    end = run_attempt(ctx, attempt.get_token());
  }  // the watcher is stopped and joined here

  // fetch_sub returns the count before the subtraction. With two attempts running, the first to
  // end gets 2 - 1 = 1 and keeps the Cancel item enabled; the last gets 0 and disables it.
  const uint32_t still_running = ctx.active_sign_ins->fetch_sub(1) - 1;
  ctx.shell->set_cancel_google_enabled(still_running > 0);

  // Tokens that were stored are a sign-in even when a cancel came late.
  if (end.kind == AttemptEnd::Kind::SignedIn) {
    logf("sign-in: signed in with Google");
    ctx.shell->reload_main_window();
    ctx.sync_wake->notify_one();
    return {SignInOutcome::Kind::SignedIn, {}};
  }
  // A cancel can coincide with a failure that ended as Message, so the flag is tested too and the
  // dialog is dropped.
  if (end.kind == AttemptEnd::Kind::Stopped || cancelled) {
    logf("sign-in: Google sign-in cancelled");
    return {SignInOutcome::Kind::Cancelled, {}};
  }
  ctx.shell->show_error_dialog(kProductName, end.message);
  return {SignInOutcome::Kind::Failed, std::move(end.message)};
}

// With no attempt running this does no harm to later ones, as each takes a fresh number when it
// starts.
void cancel_google_sign_in(const SignInGeneration& generation) { generation.advance(); }

}  // namespace mo::session
