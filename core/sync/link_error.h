// The error of reading and changing sync links. Only the variants the store
// layer produces exist so far; the sync engine adds the rest.
#pragma once

#include <cstdint>
#include <string>

#include "core/store/store.h"

namespace mo::sync {

struct LinkError {
  enum class Kind { NotLinked, Store };
  Kind kind = Kind::Store;
  int64_t link_id = 0;  // NotLinked: the id asked for
  std::string text;     // Store: the store error's display text (for logs, never shown)

  LinkError() = default;
  // A store failure keeps only the store error's display text.
  LinkError(const store::StoreError& e) : kind(Kind::Store), text(e.display()) {}  // NOLINT

  static LinkError not_linked(int64_t id);
  static LinkError store(std::string display_text);

  // The sentence the user sees; the carried store text is left out.
  std::string display() const;
  bool operator==(const LinkError&) const = default;
};

}  // namespace mo::sync
