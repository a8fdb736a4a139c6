/*
 * Builds the errors of offline work and words them for display: each factory sets the kind and at
 * most the one field that kind uses, and display picks the text by kind, so fields of other kinds
 * stay at their defaults and are not shown.
 */
#include "core/offline/errors.h"

#include <fmt/format.h>

#include "core/base/text.h"

namespace mo::offline {

OfflineError OfflineError::io(std::string t) {
  OfflineError e;
  e.kind = Kind::Io;
  e.text = std::move(t);
  return e;
}
OfflineError OfflineError::cap_exceeded(uint64_t cap) {
  OfflineError e;
  e.kind = Kind::CapExceeded;
  e.cap = cap;
  return e;
}
OfflineError OfflineError::unsafe_path(std::string path) {
  OfflineError e;
  e.kind = Kind::UnsafePath;
  // Repaired on the way in, so display and anything else reading `text` gets valid UTF-8 even from
  // a path with raw bytes.
  e.text = text::to_valid_utf8(path);
  return e;
}
OfflineError OfflineError::not_saved(int64_t paper_id) {
  OfflineError e;
  e.kind = Kind::NotSaved;
  e.paper_id = paper_id;
  return e;
}
OfflineError OfflineError::bad_job(std::string t) {
  OfflineError e;
  e.kind = Kind::BadJob;
  e.text = std::move(t);
  return e;
}
OfflineError OfflineError::cancelled() {
  OfflineError e;
  e.kind = Kind::Cancelled;
  return e;
}
OfflineError OfflineError::stopped() {
  OfflineError e;
  e.kind = Kind::Stopped;
  return e;
}

std::string OfflineError::display() const {
  switch (kind) {
    case Kind::Api: return api.display();
    case Kind::Store: return store.display();
    case Kind::Io: return fmt::format("file error: {}", text);
    case Kind::CapExceeded: return fmt::format("the storage cap of {} bytes would be exceeded", cap);
    case Kind::UnsafePath: return fmt::format("refusing unsafe path {}", text);
    case Kind::NotSaved: return fmt::format("paper {} is not saved offline", paper_id);
    case Kind::BadJob: return fmt::format("bad job: {}", text);
    case Kind::Cancelled: return "cancelled";
    case Kind::Stopped: return "stopped";
  }
  // For a kind value outside the enum; every listed kind has returned above.
  return "file error";
}

}  // namespace mo::offline
