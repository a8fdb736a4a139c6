// The system's folder dialog, as the folder-picking command reaches it. The
// dialog belongs to the GTK main thread: `show` is only ever called there,
// and it answers through `done` once the user has chosen or cancelled, so
// the command waits on its own thread and never touches the toolkit.
// The GTK implementation is shell/platform/folder_dialog; tests script one.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mo::shell {

class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  // Shows the dialog titled `title` (no parent, no starting folder, no
  // filters) and returns at once. `done` is called exactly once on the main
  // thread: with the chosen folder's local path, or nothing when the user
  // cancelled or chose something that is not a local folder. Returns false,
  // without calling `done`, when the dialog cannot be shown.
  virtual bool show(std::string_view title,
                    std::function<void(std::optional<std::string>)> done) = 0;
};

}  // namespace mo::shell
