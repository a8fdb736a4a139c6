// The updater's dialogs and restart on GTK: message dialogs shown from the
// main loop without blocking anyone, their answer handed back through a
// OneShot; the restart executes the new program in place of this one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "shell/app/main_thread.h"
#include "shell/update/updater.h"

namespace mo::shell::platform {

class GtkUpdateDesktop final : public update::UpdateDesktop {
 public:
  // `args`: the command line after the program's name, given again on restart.
  GtkUpdateDesktop(std::shared_ptr<MainThread> main, std::vector<std::string> args)
      : main_(std::move(main)), args_(std::move(args)) {}
  OneShot<bool> ask_restart(std::string_view version) override;
  OneShot<bool> show_message(std::string_view message) override;
  void restart(const std::filesystem::path& program) override;

 private:
  OneShot<bool> show(std::string message, bool ask);
  std::shared_ptr<MainThread> main_;
  std::vector<std::string> args_;
};

}  // namespace mo::shell::platform
