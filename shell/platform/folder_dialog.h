// The folder picker over GTK's native file chooser (the desktop portal when
// there is one, GTK's own dialog otherwise). Main thread only.
#pragma once

#include "shell/app/folder_picker.h"

namespace mo::shell::platform {

class GtkFolderPicker final : public FolderPicker {
 public:
  bool show(std::string_view title,
            std::function<void(std::optional<std::string>)> done) override;
};

}  // namespace mo::shell::platform
