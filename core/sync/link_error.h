// The one error of reading and changing sync links and of the per-PDF
// actions: what went wrong, with the little the logs need (never shown), and
// the sentence and code a page is given for it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/store/store.h"

namespace mo::sync {

struct LinkError {
  enum class Kind {
    FolderUnreadable,
    NotAFolder,
    AlreadyLinked,
    ContainsLinked,
    InsideLinked,
    OwnDataFolder,
    NotLinked,
    Store,
    BadIdentifier,
    PdfNotInFolder,
  };
  Kind kind = Kind::Store;
  // AlreadyLinked / ContainsLinked / InsideLinked: the link that has the
  // folder; NotLinked: the id asked for.
  int64_t link_id = 0;
  // FolderUnreadable: the system's error text; Store: the store error's
  // display text. For logs only.
  std::string text;

  LinkError() = default;
  // A store failure keeps only the store error's display text.
  LinkError(const store::StoreError& e) : kind(Kind::Store), text(e.display()) {}  // NOLINT

  static LinkError folder_unreadable(std::string system_text);
  static LinkError not_a_folder();
  static LinkError already_linked(int64_t other);
  static LinkError contains_linked(int64_t other);
  static LinkError inside_linked(int64_t other);
  static LinkError own_data_folder();
  static LinkError not_linked(int64_t id);
  static LinkError store(std::string display_text);
  static LinkError bad_identifier();
  static LinkError pdf_not_in_folder();

  // "invalid_argument", "not_found" or "failed".
  std::string_view code() const;
  // The sentence the user sees; the carried texts are left out.
  std::string display() const;
  bool operator==(const LinkError&) const = default;
};

}  // namespace mo::sync
