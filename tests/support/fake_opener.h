// An opener that records what it was asked to open instead of launching
// anything; set `fail_with` to make it report an error. Header-only: only
// the shell's tests, which link mo_shell, use it.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/commands/opener.h"

namespace mo::testing {

class RecordingOpener final : public shell::Opener {
 public:
  Result<Unit, std::string> open_path(const std::filesystem::path& path) override {
    std::lock_guard g(mu_);
    opened_.push_back(path);
    if (fail_with) return fail(*fail_with);
    return Unit{};
  }
  Result<Unit, std::string> open_uri(const std::string& uri) override {
    std::lock_guard g(mu_);
    uris_.push_back(uri);
    if (fail_with) return fail(*fail_with);
    return Unit{};
  }
  std::vector<std::string> uris() const {
    std::lock_guard g(mu_);
    return uris_;
  }
  std::vector<std::filesystem::path> opened() const {
    std::lock_guard g(mu_);
    return opened_;
  }
  std::optional<std::string> fail_with;

 private:
  mutable std::mutex mu_;
  std::vector<std::filesystem::path> opened_;
  std::vector<std::string> uris_;
};

}  // namespace mo::testing
