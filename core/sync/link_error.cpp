/*
 * Builds the errors of sync links and turns each into a code and a sentence. The named
 * constructors go through one helper, so what a kind does not carry stays at 0 or empty. code()
 * and display() look at the kind alone, so the link id and the carried text reach neither result.
 */
#include "core/sync/link_error.h"

namespace mo::sync {

namespace {
LinkError make(LinkError::Kind kind, int64_t id = 0, std::string text = {}) {
  LinkError e;
  e.kind = kind;
  e.link_id = id;
  e.text = std::move(text);
  return e;
}
}  // namespace

LinkError LinkError::folder_unreadable(std::string system_text) {
  return make(Kind::FolderUnreadable, 0, std::move(system_text));
}
LinkError LinkError::not_a_folder() { return make(Kind::NotAFolder); }
LinkError LinkError::already_linked(int64_t other) { return make(Kind::AlreadyLinked, other); }
LinkError LinkError::contains_linked(int64_t other) { return make(Kind::ContainsLinked, other); }
LinkError LinkError::inside_linked(int64_t other) { return make(Kind::InsideLinked, other); }
LinkError LinkError::own_data_folder() { return make(Kind::OwnDataFolder); }
LinkError LinkError::not_linked(int64_t id) { return make(Kind::NotLinked, id); }
LinkError LinkError::store(std::string display_text) {
  return make(Kind::Store, 0, std::move(display_text));
}
LinkError LinkError::bad_identifier() { return make(Kind::BadIdentifier); }
LinkError LinkError::pdf_not_in_folder() { return make(Kind::PdfNotInFolder); }

std::string_view LinkError::code() const {
  switch (kind) {
    case Kind::NotLinked:
    case Kind::PdfNotInFolder: return "not_found";
    case Kind::Store: return "failed";
    // Takes the seven kinds without a case above; a kind added to the enum gets this code too
    // unless it is given its own case.
    default: return "invalid_argument";
  }
}

std::string LinkError::display() const {
  // There is no default case, so a compiler that warns of unhandled enum values can point out a
  // kind that has no sentence.
  switch (kind) {
    case Kind::FolderUnreadable: return "That folder does not exist or cannot be read.";
    case Kind::NotAFolder: return "That is not a folder.";
    case Kind::AlreadyLinked: return "That folder is already linked to a project.";
    case Kind::ContainsLinked: return "That folder contains a folder that is already linked.";
    case Kind::InsideLinked: return "That folder is inside a folder that is already linked.";
    case Kind::OwnDataFolder: return "That is where Morsella keeps its own files.";
    case Kind::NotLinked: return "That folder is not linked.";
    case Kind::Store: return "The sync settings could not be saved.";
    case Kind::BadIdentifier: return "That is not an arXiv identifier or a DOI.";
    case Kind::PdfNotInFolder: return "That PDF is not in the folder.";
  }
  // Reached only when kind holds a value outside the enum's names, since each named kind returns
  // above.
  return "The sync settings could not be saved.";
}

}  // namespace mo::sync
