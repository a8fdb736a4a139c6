// What the user is told when saving, checking or reading offline fails: one
// plain sentence per kind of failure, and the command error records built
// from offline and store errors.
#pragma once

#include <string>
#include <string_view>

#include "core/app/command_error.h"
#include "core/offline/errors.h"
#include "core/store/store.h"

namespace mo::offline {

// The error's own text, the one stored as a bundle's or a job's last error.
inline std::string display_offline_error(const OfflineError& e) { return e.display(); }

// The sentence for the user, chosen by keywords of an error text (ASCII case
// ignored); used for commands, the library status and the failure notice.
std::string friendly_offline_message(std::string_view error_text);

// For commands that save, change or remove: "signed_out" when the service
// refused for want of a session, else "failed"; the message is the friendly
// sentence of the error's text.
app::CommandError offline_command_error(OfflineError e);

// For commands that only read the store: "not_found" with "That is not in the
// offline library." for NotFound, else "failed" with "The offline library
// could not be read.".
app::CommandError library_read_error(store::StoreError e);

}  // namespace mo::offline
