// The application handle: what every handler, command and task of the shell
// holds. It keeps the managed state (looked up by type), the windows (by
// label), the system opener, the way to the main thread and the shell's own
// tasks. Window-free: the GTK layer fills the seams.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "core/base/runtime.h"
#include "shell/app/main_thread.h"
#include "shell/app/window_handle.h"
#include "shell/commands/opener.h"

namespace mo::shell {

// Stops the program: a managed value that must exist does not (a
// programming error).
[[noreturn]] void missing_managed_state(const std::type_info& type);

class AppHandle {
 public:
  AppHandle() = default;
  AppHandle(std::shared_ptr<MainThread> main, std::shared_ptr<Opener> opener)
      : main_(std::move(main)), opener_(std::move(opener)) {}
  ~AppHandle() { tasks_.stop_all(); }
  AppHandle(const AppHandle&) = delete;
  AppHandle& operator=(const AppHandle&) = delete;

  // Registers one value per type for the whole run. A second registration
  // of the same type is ignored (false).
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard g(mu_);
    return managed_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value)))
        .second;
  }
  // The value of type T, or null before it is registered.
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard g(mu_);
    auto it = managed_.find(std::type_index(typeid(T)));
    if (it == managed_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }
  // The value of type T; its absence stops the program.
  template <class T>
  std::shared_ptr<T> state() const {
    if (auto v = try_state<T>()) return v;
    missing_managed_state(typeid(T));
  }

  // Windows by label; a window is added when it is built and removed when
  // it is destroyed.
  void add_window(std::shared_ptr<WindowHandle> window);
  void remove_window(std::string_view label);
  std::shared_ptr<WindowHandle> window(std::string_view label) const;

  // Null only in tests that need neither.
  MainThread* main() const { return main_.get(); }
  const std::shared_ptr<Opener>& opener() const { return opener_; }

  // Starts one of the shell's tasks on its own thread; stop_tasks (run at
  // exit, before the core stops) asks each to stop and joins them.
  TaskHandle spawn(std::string name, std::function<void(std::stop_token)> fn) {
    return tasks_.spawn(std::move(name), std::move(fn));
  }
  void stop_tasks() { tasks_.stop_all(); }
  size_t running_tasks() { return tasks_.running(); }

 private:
  std::shared_ptr<MainThread> main_;
  std::shared_ptr<Opener> opener_;
  mutable std::mutex mu_;
  std::map<std::type_index, std::shared_ptr<void>> managed_;
  std::map<std::string, std::shared_ptr<WindowHandle>, std::less<>> windows_;
  TaskRegistry tasks_;
};

// The window labelled "main": the one window of the program.
inline constexpr std::string_view kMainWindowLabel = "main";

}  // namespace mo::shell
