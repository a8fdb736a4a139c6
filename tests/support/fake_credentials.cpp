/*
 * Hands out scripted tokens under one mutex, counting each request before deciding whether it
 * fails. A refresh makes the scripted fresh tokens the current ones, so later requests get those;
 * a scripted failure leaves the current ones as they were. Failures stay set, as no method clears
 * them.
 */
#include "support/fake_credentials.h"

namespace mo::testing {

FakeCredentials::FakeCredentials(api::Credentials current) : current_(std::move(current)) {}

void FakeCredentials::set_refresh_result(api::Credentials fresh) {
  std::lock_guard g(mu_);
  refreshed_ = std::move(fresh);
}

void FakeCredentials::fail_current(std::string text) {
  std::lock_guard g(mu_);
  current_failure_ = std::move(text);
}

void FakeCredentials::fail_refresh(std::string text) {
  std::lock_guard g(mu_);
  refresh_failure_ = std::move(text);
}

Result<api::Credentials, std::string> FakeCredentials::current_credentials(std::stop_token) {
  std::lock_guard g(mu_);
  ++current_calls_;
  if (current_failure_) return fail(*current_failure_);
  return current_;
}

Result<api::Credentials, std::string> FakeCredentials::refresh_credentials(
    const api::Credentials& rejected, std::stop_token) {
  std::lock_guard g(mu_);
  ++refresh_calls_;
  // Recorded before the failure check, so a refresh that fails is listed too.
  rejected_.push_back(rejected);
  if (refresh_failure_) return fail(*refresh_failure_);
  // Copied rather than moved, so a second refresh can return the same tokens.
  current_ = refreshed_;
  return refreshed_;
}

int FakeCredentials::current_calls() {
  std::lock_guard g(mu_);
  return current_calls_;
}

int FakeCredentials::refresh_calls() {
  std::lock_guard g(mu_);
  return refresh_calls_;
}

std::vector<api::Credentials> FakeCredentials::rejected() {
  std::lock_guard g(mu_);
  return rejected_;
}

}  // namespace mo::testing
