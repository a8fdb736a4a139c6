// Google sign-in end to end on 127.0.0.1: a scripted browser follows the
// authorize address back to the loopback server, a hosted sign-in on
// 127.0.0.1 answers the authorize check and the token request, and the tokens
// land in the page's cookies.
#include <gtest/gtest.h>

#include <future>
#include <list>

#include "core/api/curl_transport.h"
#include "core/app/core.h"
#include "core/base/crypto.h"
#include "core/base/form.h"
#include "core/session/google_sign_in.h"
#include "core/session/loopback_server.h"
#include "sign_in_fixture.h"
#include "support/fake_shell_hooks.h"

using namespace mo::session;
using namespace mo::testing;
using mo::json::OrderedJson;
using namespace std::chrono_literals;
using Kind = SignInOutcome::Kind;

namespace {

// Drives google_sign_in_task from the authorize check to the stored tokens, with a fake shell in
// place of the desktop. An attempt listens on one of the fixture's ports, hands the authorize
// address to the shell and waits until a redirect, a cancel, a stop request, a newer attempt or
// the time limit ends it. Scripted browsers run on threads of their own, so tests join them before
// reading what they saw. Attempts share ctx, which carries the generation used for cancelling, the
// count of active sign-ins and the sync wake-up. The last two tests check the token helpers and
// the sharing with the core without running an attempt.
const std::string kProvider = "https://accounts.google.com/o/oauth2/v2/auth?client_id=x";

std::string signed_in_page() {
  return redirect_page("You're signed in. Return to Morsella.");
}

class GoogleSignIn : public ::testing::Test {
 protected:
  HttpFixture service;
  // Three ports, so that tests can occupy some and watch the choice move on. The list must exist
  // before h, whose settings are made from it.
  std::vector<uint16_t> ports = free_ports(3);
  SessionHarness h{sign_in_settings(service, ports), mo::api::make_curl_transport()};
  std::shared_ptr<FakeShellHooks> shell = std::make_shared<FakeShellHooks>();
  // context() copies the shell pointer, so shell has to be declared above this member.
  SignInContext ctx = context(h.store);
  std::list<std::future<SignInOutcome>> running;  // stable references

  SignInContext context(SessionPtr session) {
    SignInContext c;
    c.session = std::move(session);
    c.sign_in_generation = SignInGeneration::make();
    c.active_sign_ins = std::make_shared<std::atomic<uint32_t>>(0);
    c.sync_wake = std::make_shared<mo::Notify>();
    c.shell = shell;
    return c;
  }
  void SetUp() override {
    // The default reply sends the check on to the provider, which lets an attempt proceed. Tests
    // that want a refusal replace it.
    service.reply("/oauth2/authorize", 302, "", {{"Location", kProvider}});
  }
  void TearDown() override {
    // Whatever a failed test left waiting ends here.
    cancel_google_sign_in(ctx.sign_in_generation);
    // outcome() collects with get(), which leaves the future invalid. Waiting on an invalid future
    // is undefined, so those already collected are skipped.
    for (auto& f : running)
      if (f.valid()) f.wait();
    shell->join_browsers();
  }

  // Runs the task on a thread of its own, because it blocks until the attempt ends and the test
  // has to cancel, advance the clock or start another one meanwhile.
  std::future<SignInOutcome>& start() {
    running.push_back(std::async(std::launch::async, [this] { return google_sign_in_task(ctx); }));
    return running.back();
  }
  static SignInOutcome outcome(std::future<SignInOutcome>& f) {
    // These 20 s are real time, not the harness clock's, so a sign-in that hangs is reported
    // whatever the fake time says.
    if (f.wait_for(20s) != std::future_status::ready) ADD_FAILURE() << "the sign-in did not end";
    return f.get();
  }
  void token_endpoint_answers(std::string body, int status = 200) {
    service.reply("/oauth2/token", status, std::move(body), {}, "application/json");
  }
  // The browser follows the redirect with this attempt's state and `query`.
  void browser_completes(const std::string& query, BrowserVisit* seen = nullptr) {
    // Captures by value, since the callback runs after this function has returned. What seen
    // points to must live until the browsers are joined.
    shell->set_browser([query, seen](const std::string& authorize) {
      auto v = browse(redirect_to(authorize, "state=" + query_value(authorize, "state") + "&" +
                                                 query));
      if (seen) *seen = v;
    });
  }
  bool port_is_free(uint16_t port) {
    const uint16_t p[] = {port};
    // Binds the port for real to find out. The listener is a temporary and is gone at the end of
    // the statement, so asking does not keep the port.
    return open_loopback_listener(p).has_value();
  }
};

}  // namespace

TEST_F(GoogleSignIn, SignsInThroughTheBrowserAndTheLoopbackRedirect) {
  const std::string access = access_token_for(kSignInUser);
  const std::string id = make_jwt(OrderedJson{{"email", "ada@example.org"}});
  token_endpoint_answers(token_reply(access, id, "refresh-1"));

  BrowserVisit stale, done;
  std::string foreign;
  int writes_before = -1;
  // Capturing by reference holds because join_browsers() comes before the locals go out of scope.
  // It also has to come before they are read, as the browser thread writes them.
  shell->set_browser([&](const std::string& authorize) {
    const uint16_t port = static_cast<uint16_t>(std::stoi(
        query_value(authorize, "redirect_uri").substr(std::string("http://localhost:").size())));
    // A redirect of an earlier attempt, and a page of another site (its
    // browser names that site as the Host): both refused, the session untouched.
    stale = browse(redirect_to(authorize, "state=stale&code=c"));
    foreign = raw_request(port, get_request("/callback?state=" + query_value(authorize, "state") +
                                                "&code=c",
                                            "attacker.example"));
    // Counted after the two refused requests and before the good one, so the 0 expected below
    // belongs to the refusals alone.
    writes_before = h.jar->write_calls();
    done = browse(redirect_to(authorize, "state=" + query_value(authorize, "state") +
                                             "&code=the-code"));
  });

  // Blocks this thread until the redirect has been handled, which works because the scripted
  // browser has its own thread.
  SignInOutcome out = google_sign_in_task(ctx);
  shell->join_browsers();
  EXPECT_EQ(out.kind, Kind::SignedIn) << out.message;

  EXPECT_EQ(stale.status, 400);
  EXPECT_EQ(foreign, html_response("400 Bad Request", redirect_page("Bad request.")));
  EXPECT_EQ(writes_before, 0);
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, signed_in_page());

  // The authorize address: the query pairs in order, a fresh state and an
  // S256 challenge of the verifier the token request then proves.
  ASSERT_EQ(shell->opened().size(), 1u);
  const std::string authorize = shell->opened()[0];
  // rfind limited to position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(authorize.rfind(service.url("/oauth2/authorize?"), 0), 0u) << authorize;
  auto pairs = mo::text::form_decode_pairs(*mo::url::parse(authorize)->query);
  ASSERT_EQ(pairs.size(), 8u);
  const char* keys[] = {"response_type", "client_id",      "redirect_uri",          "scope",
                        "state",         "code_challenge", "code_challenge_method", "identity_provider"};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(pairs[i].first, keys[i]);
  EXPECT_EQ(pairs[0].second, "code");
  EXPECT_EQ(pairs[1].second, kClientId);
  EXPECT_EQ(pairs[2].second, "http://localhost:" + std::to_string(ports[0]) + "/callback");
  EXPECT_EQ(pairs[3].second, "openid email profile");
  // 43 characters is the length of 32 bytes in base64url without padding: 256 bits at 6 per
  // character, rounded up.
  EXPECT_EQ(pairs[4].second.size(), 43u);
  EXPECT_EQ(pairs[6].second, "S256");
  EXPECT_EQ(pairs[7].second, "Google");

  auto exchanged = service.requests("/oauth2/token");
  ASSERT_EQ(exchanged.size(), 1u);
  // query_value reads the query of an address, so the form body is hung behind a made-up one.
  const std::string verifier = query_value("http://x/?" + exchanged[0].body, "code_verifier");
  EXPECT_EQ(verifier.size(), 43u);
  // The challenge went out through the browser and the verifier goes only into the token request.
  // They must belong together, or a service that follows PKCE refuses the code.
  EXPECT_EQ(pairs[5].second, code_challenge_s256(verifier));
  EXPECT_EQ(query_value("http://x/?" + exchanged[0].body, "code"), "the-code");
  // OAuth wants the token request to repeat the redirect address of the authorize request, port
  // included.
  EXPECT_EQ(query_value("http://x/?" + exchanged[0].body, "redirect_uri"), pairs[2].second);
  EXPECT_EQ(service.requests("/oauth2/authorize").size(), 1u);

  // Tokens in the page's cookies, the state signed in, the window reloaded,
  // the sync gate woken, the Cancel item enabled while waiting, then off.
  EXPECT_EQ(h.page_value(kSignInUser, "accessToken"), access);
  EXPECT_EQ(h.page_value(kSignInUser, "refreshToken"), "refresh-1");
  EXPECT_EQ(h.store->state(), SessionState::signed_in("ada@example.org"));
  EXPECT_EQ(shell->reloads(), 1);
  EXPECT_TRUE(ctx.sync_wake->try_take());
  EXPECT_EQ(shell->cancel_item_states(), (std::vector<bool>{true, false}));
  EXPECT_TRUE(shell->dialogs().empty());
  EXPECT_EQ(ctx.active_sign_ins->load(), 0u);
  EXPECT_TRUE(port_is_free(ports[0]));
}

TEST_F(GoogleSignIn, ListensOnTheNextPortWhenTheFirstIsTaken) {
  const uint16_t first[] = {ports[0]};
  // Keeps the first port occupied until the test ends. The redirect address must then name the
  // second, since the browser is sent back to whatever port it carries.
  auto taken = open_loopback_listener(first);
  ASSERT_TRUE(taken);
  token_endpoint_answers(token_reply(access_token_for(kSignInUser), "", ""));
  browser_completes("code=c");

  EXPECT_EQ(google_sign_in_task(ctx).kind, Kind::SignedIn);
  ASSERT_EQ(shell->opened().size(), 1u);
  EXPECT_EQ(query_value(shell->opened()[0], "redirect_uri"),
            "http://localhost:" + std::to_string(ports[1]) + "/callback");
}

TEST_F(GoogleSignIn, AllPortsTakenEndsWithTheAddressesInUseMessage) {
  // Each call takes one more port: the first may use only ports[0], the other two get the whole
  // list and settle on ports[1] and ports[2].
  auto taken = open_loopback_listener(std::span(ports).first(1));
  auto taken2 = open_loopback_listener(ports);
  auto taken3 = open_loopback_listener(ports);
  ASSERT_TRUE(taken && taken2 && taken3);

  SignInOutcome out = google_sign_in_task(ctx);
  EXPECT_EQ(out.kind, Kind::Failed);
  EXPECT_EQ(shell->dialogs(),
            (std::vector<ShownDialog>{
                {"Morsella", google_sign_in_error_message(GoogleSignInError::ports_in_use())}}));
  EXPECT_TRUE(shell->opened().empty());
  // A single false and no true: the attempt ended before there was a wait to cancel, so the item
  // was not enabled.
  EXPECT_EQ(shell->cancel_item_states(), (std::vector<bool>{false}));
}

TEST_F(GoogleSignIn, CancelEndsTheWaitSilently) {
  auto& f = start();
  // Waits until the address is opened, so that the cancel meets an attempt under way. No browser
  // is scripted, so nothing else would end it.
  ASSERT_TRUE(shell->wait_opened(1));
  cancel_google_sign_in(ctx.sign_in_generation);
  EXPECT_EQ(outcome(f).kind, Kind::Cancelled);
  EXPECT_TRUE(shell->dialogs().empty());
  EXPECT_EQ(shell->reloads(), 0);
  EXPECT_FALSE(ctx.sync_wake->try_take());
  EXPECT_EQ(shell->cancel_item_states(), (std::vector<bool>{true, false}));
  EXPECT_TRUE(port_is_free(ports[0])) << "the listener is closed";
  // A cancelled attempt leaves the cookies as they were.
  EXPECT_EQ(h.jar->write_calls(), 0);
}

TEST_F(GoogleSignIn, StoppingTheTaskEndsItSilently) {
  std::stop_source stop;
  // The generation is not advanced here. The stop token alone must end the wait, with the same
  // silent outcome as a cancel.
  auto f = std::async(std::launch::async, [&] { return google_sign_in_task(ctx, stop.get_token()); });
  ASSERT_TRUE(shell->wait_opened(1));
  stop.request_stop();
  EXPECT_EQ(outcome(f).kind, Kind::Cancelled);
  EXPECT_TRUE(shell->dialogs().empty());
}

TEST_F(GoogleSignIn, ANewerAttemptCancelsTheWaitingOne) {
  token_endpoint_answers(token_reply(access_token_for(kSignInUser), "", ""));
  // Each address goes to a browser thread of its own, which may run in any
  // order: the first address opened, by the shell's record, is the tab the
  // user closed.
  shell->set_browser([this](const std::string& authorize) {
    // Going without a visit leaves the older attempt waiting, so only the start of the newer one
    // can end it.
    if (authorize == shell->opened().front()) return;
    browse(redirect_to(authorize, "state=" + query_value(authorize, "state") + "&code=c"));
  });
  auto& older = start();
  // The older address must be on record before the newer attempt starts, or front() could be the
  // newer one and the wrong browser would stay idle.
  ASSERT_TRUE(shell->wait_opened(1));
  auto& newer = start();

  EXPECT_EQ(outcome(older).kind, Kind::Cancelled);
  EXPECT_EQ(outcome(newer).kind, Kind::SignedIn);
  EXPECT_TRUE(shell->dialogs().empty());
  // One reload for two attempts: only the one that signed in has a new session to show.
  EXPECT_EQ(shell->reloads(), 1);
  // How the two attempts' changes to the item interleave is left open. What counts is that it is
  // off once both have ended.
  EXPECT_EQ(shell->cancel_item_states().back(), false);
  EXPECT_EQ(ctx.active_sign_ins->load(), 0u);
}

TEST_F(GoogleSignIn, TimeLimitEndsWithTheRedirectHint) {
  auto& f = start();
  ASSERT_TRUE(shell->wait_opened(1));
  // The task must be sleeping on the clock before it is advanced. Moved earlier, the clock would
  // only shift the starting point, and the 300 s would still lie ahead.
  ASSERT_TRUE(h.clock->wait_for_sleepers(1));
  h.clock->advance(300s);
  EXPECT_EQ(outcome(f).kind, Kind::Failed);
  EXPECT_EQ(shell->dialogs(),
            (std::vector<ShownDialog>{
                {"Morsella",
                 "Google sign-in did not finish in time. If the Google page showed a redirect "
                 "error, google sign-in is not switched on for this build yet. Sign in with your "
                 "email address and password instead."}}));
  EXPECT_TRUE(port_is_free(ports[0]));
}

// The authorize check stops the attempt only on a positive sign.
TEST_F(GoogleSignIn, AuthorizeCheckStopsOnlyOnARefusal) {
  struct Case {
    const char* what;
    int status;
    std::string location;
    // When true, the attempt must fail with kSignInNotSwitchedOn and open no address.
    bool stops;
  };
  // An error in the Location or a status of 400 stops the attempt. The second case leads to
  // Google's own host and is stopped all the same, because the address names redirect_mismatch.
  // The plain provider address and a 404 let the browser open.
  const Case cases[] = {
      {"error redirect", 302, service.url("/error?error=redirect_mismatch"), true},
      {"mismatch named", 302, "https://accounts.google.com/?e=redirect_mismatch", true},
      {"bad request", 400, "", true},
      {"to the provider", 302, kProvider, false},
      {"not found", 404, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mo::testing::HeaderList headers;
    if (!c.location.empty()) headers.push_back({"Location", c.location});
    service.reply("/oauth2/authorize", c.status, "", headers);
    // The shell's record grows over the loop, so each round compares with the count before it. "to
    // the provider" brings it from 0 to 1, and "not found" then waits for 2.
    const size_t opened_before = shell->opened().size();
    auto& f = start();
    if (c.stops) {
      SignInOutcome out = outcome(f);
      EXPECT_EQ(out.kind, Kind::Failed);
      EXPECT_EQ(out.message, kSignInNotSwitchedOn);
      EXPECT_EQ(shell->opened().size(), opened_before) << "the browser was opened";
    } else {
      ASSERT_TRUE(shell->wait_opened(opened_before + 1));
      // No browser is scripted to finish an attempt that goes on, so it is cancelled to get to the
      // next case.
      cancel_google_sign_in(ctx.sign_in_generation);
      EXPECT_EQ(outcome(f).kind, Kind::Cancelled);
    }
  }
}

TEST_F(GoogleSignIn, AuthorizeCheckThatCannotConnectStillOpensTheBrowser) {
  auto settings = sign_in_settings(service, ports);
  // Nothing listens on this port, so the check gets no reply at all. That is not a refusal, and
  // the attempt must carry on.
  settings.sign_in_base = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  SessionHarness unreachable{settings, mo::api::make_curl_transport()};
  ctx.session = unreachable.store;
  auto& f = start();
  ASSERT_TRUE(shell->wait_opened(1));
  cancel_google_sign_in(ctx.sign_in_generation);
  EXPECT_EQ(outcome(f).kind, Kind::Cancelled);
}

TEST_F(GoogleSignIn, BrowserThatCannotBeOpenedEndsWithTheBrowserMessage) {
  shell->fail_opening();
  EXPECT_EQ(google_sign_in_task(ctx).message, kBrowserNotOpened);
  ctx.smoke = true;  // smoke-test mode never opens one
  // A new shell has an empty record and no failure set, so the empty opened() below is due to
  // smoke alone. ctx keeps its own pointer and has to be given the new one too.
  shell = std::make_shared<FakeShellHooks>();
  ctx.shell = shell;
  SignInOutcome out = google_sign_in_task(ctx);
  EXPECT_EQ(out.kind, Kind::Failed);
  EXPECT_EQ(out.message, kBrowserNotOpened);
  EXPECT_TRUE(shell->opened().empty());
  EXPECT_EQ(shell->dialogs(), (std::vector<ShownDialog>{{"Morsella", std::string(kBrowserNotOpened)}}));
}

TEST_F(GoogleSignIn, RedirectsThatDoNotSignInShowTheirMessage) {
  struct Case {
    const char* what;
    std::string query;
    // Left empty where the redirect already fails, as the token endpoint is then not asked.
    std::string token_body;
    std::string message;
  };
  const Case cases[] = {
      {"not switched on", "error=redirect_mismatch", "", std::string(kSignInNotSwitchedOn)},
      {"denied", "error=access_denied", "", "Google sign-in was not completed."},
      {"no code", "x=1", "", "Google sign-in did not give the app what it needed. Please try again."},
      {"refused code", "code=c", R"({"error":"invalid_grant"})",
       "Google sign-in could not be finished. Check your internet connection and try again."},
      // Stored, but an access token without an expiry never reads as signed in.
      {"not signed in", "code=c",
       token_reply(make_jwt(OrderedJson{{"username", kSignInUser}}), "", ""),
       std::string(kFinishedNotSignedIn)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Derives the status from the body: one that contains "error" is sent with 400, the others
    // with 200.
    token_endpoint_answers(c.token_body, c.token_body.find("error") != std::string::npos ? 400 : 200);
    BrowserVisit visit;
    browser_completes(c.query, &visit);
    SignInOutcome out = google_sign_in_task(ctx);
    shell->join_browsers();
    EXPECT_EQ(out.kind, Kind::Failed);
    EXPECT_EQ(out.message, c.message);
    // Dialogs pile up over the rounds, so only the latest is compared.
    EXPECT_EQ(shell->dialogs().back(), (ShownDialog{"Morsella", c.message}));
    // The browser's page and the outcome can differ. In the last case the exchange and the storing
    // succeed, so the page says 200, and only afterwards does the task find the session not signed
    // in. The std::string makes this a comparison of text and not of pointers.
    EXPECT_EQ(visit.status, c.what == std::string("not signed in") ? 200 : 400);
  }
  // None of the failures reloads the window, not even the one whose tokens were stored.
  EXPECT_EQ(shell->reloads(), 0);
}

TEST(SignInTokens, VerifierStateAndChallenge) {
  const std::string a = random_url_token(), b = random_url_token();
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a, b);
  // These are the base64url characters, which can stand in a query without escaping.
  EXPECT_EQ(a.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(code_challenge_s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // The base already ends in a slash and the path follows without a second one. The spaces in the
  // scope become plus signs, while the colons and slashes of the redirect address are escaped.
  EXPECT_EQ(authorize_url("https://auth.example.org/base/", "c", "http://localhost:1/callback",
                          "s", "h"),
            "https://auth.example.org/base/oauth2/authorize?response_type=code&client_id=c"
            "&redirect_uri=http%3A%2F%2Flocalhost%3A1%2Fcallback&scope=openid+email+profile"
            "&state=s&code_challenge=h&code_challenge_method=S256&identity_provider=Google");
}

// The core hands its own members over; cancelling through either side is seen by the other.
TEST(SignInContextFromCore, SharesTheCoresGenerationAndCounters) {
  auto core = std::make_shared<mo::app::Core>();
  SignInContext ctx;
  // Each of these pointers shares ownership of the whole core while pointing at one member, so the
  // core lives as long as any of them does.
  ctx.sign_in_generation = {std::shared_ptr<std::mutex>(core, &core->sign_in_generation_mu),
                            std::shared_ptr<mo::Watch<uint64_t>>(core, &core->sign_in_generation)};
  ctx.active_sign_ins = std::shared_ptr<std::atomic<uint32_t>>(core, &core->active_sign_ins);
  ctx.sync_wake = std::shared_ptr<mo::Notify>(core, &core->sync_wake);

  cancel_google_sign_in(ctx.sign_in_generation);
  EXPECT_EQ(core->sign_in_generation.get(), 1u);
  // Advances from the core's side after the cancel came from the context's: the counter goes from
  // 0 to 1 to 2, and each side reads what the other wrote.
  advance_sign_in_generation(core->sign_in_generation_mu, core->sign_in_generation);
  EXPECT_EQ(ctx.sign_in_generation.current(), 2u);
  ctx.sync_wake->notify_one();
  EXPECT_TRUE(core->sync_wake.try_take());
}
