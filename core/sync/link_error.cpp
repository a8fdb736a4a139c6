#include "core/sync/link_error.h"

namespace mo::sync {

LinkError LinkError::not_linked(int64_t id) {
  LinkError e;
  e.kind = Kind::NotLinked;
  e.link_id = id;
  return e;
}

LinkError LinkError::store(std::string display_text) {
  LinkError e;
  e.kind = Kind::Store;
  e.text = std::move(display_text);
  return e;
}

std::string LinkError::display() const {
  switch (kind) {
    case Kind::NotLinked: return "That folder is not linked.";
    case Kind::Store: return "The sync settings could not be saved.";
  }
  return "The sync settings could not be saved.";
}

}  // namespace mo::sync
