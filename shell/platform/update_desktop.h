// The updater's dialogs and restart on GTK: message dialogs shown from the
// main loop without blocking anyone, their answer handed back through a
// OneShot, an address in a message made a link that the system opener
// opens; the restart executes the new program in place of this one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "shell/app/main_thread.h"
#include "shell/commands/opener.h"
#include "shell/update/updater.h"

namespace mo::shell::platform {

class GtkUpdateDesktop final : public update::UpdateDesktop {
 public:
  // `args`: the command line after the program's name, given again on restart.
  // `opener`: where a message's link is opened.
  GtkUpdateDesktop(std::shared_ptr<MainThread> main, std::vector<std::string> args,
                   std::shared_ptr<Opener> opener)
      : main_(std::move(main)), args_(std::move(args)), opener_(std::move(opener)) {}
  OneShot<bool> ask_restart(std::string_view version) override;
  OneShot<bool> show_message(std::string_view message, std::string_view link) override;
  void restart(const std::filesystem::path& program) override;

 private:
  OneShot<bool> show(std::string message, bool ask, std::string link);
  std::shared_ptr<MainThread> main_;
  std::vector<std::string> args_;
  std::shared_ptr<Opener> opener_;
};

}  // namespace mo::shell::platform
