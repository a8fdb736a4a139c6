/*
 * Keeps windows by label under a mutex, and aborts the process, after logging the type's readable
 * name, when a required managed value is absent.
 */
#include "shell/app/app_handle.h"

#include <cxxabi.h>

#include <cstdlib>

#include "core/base/log.h"

namespace mo::shell {

void missing_managed_state(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  logf("{} is not managed by the application", status == 0 && name ? name : type.name());
  std::free(name);
  std::abort();
}

void AppHandle::add_window(std::shared_ptr<WindowHandle> window) {
  std::lock_guard g(mu_);
  std::string label = window->label();
  // A window added under a label already in use replaces the earlier one.
  windows_[label] = std::move(window);
}

void AppHandle::remove_window(std::string_view label) {
  std::lock_guard g(mu_);
  if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
}

std::shared_ptr<WindowHandle> AppHandle::window(std::string_view label) const {
  std::lock_guard g(mu_);
  auto it = windows_.find(label);
  // A closed window not yet removed is reported as absent.
  if (it == windows_.end() || !it->second->is_open()) return nullptr;
  return it->second;
}

}  // namespace mo::shell
