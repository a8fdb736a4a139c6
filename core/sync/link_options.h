// A sync link's three switches and their JSON: the stored text, the lenient
// reader of that text and the strict reader of a command argument.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/result.h"

namespace mo::sync {

struct LinkOptions {
  bool add_pdfs = false;  // identify PDFs put into the folder and add their papers
  bool mirror = false;    // keep a copy of the project in the folder
  bool files = false;     // sync the project's "Files" area both ways
  bool operator==(const LinkOptions&) const = default;
};

// The field a key names ("add_pdfs", "mirror", "files"), matched exactly;
// nullopt for any other key, which readers skip.
enum class LinkOptionsField { AddPdfs, Mirror, Files };
std::optional<LinkOptionsField> link_options_field(std::string_view key);

// {"add_pdfs":…,"mirror":…,"files":…}: compact, keys in field order. Writing
// into memory cannot fail, so callers need no fallback text.
std::string serialize_link_options(const LinkOptions& o);
// The text stored in a link's options_json column.
inline std::string link_options_to_json(const LinkOptions& o) { return serialize_link_options(o); }

// Reads one LinkOptions value where the reader stands: an object whose three
// keys are each optional (missing is false, other keys skipped with their
// values, a repeated key is "duplicate field `k`", values must be booleans),
// or an array of at most three booleans in field order. Anything else fails
// with the reader's own wording ("invalid type: null, expected struct
// LinkOptions", "invalid length 4, expected fewer elements in array", …).
json::JResult<LinkOptions> read_link_options(json::Reader& reader);

// A command argument's JSON text: one value as above and nothing after it.
// The error's display() is the reason the command layer puts into its
// "invalid args `{}` for command `{}`: {}" rejection.
json::JResult<LinkOptions> link_options_from_json_value(std::string_view value_text);

// A link's stored options_json: one object as above and only white space
// around it (an array is not a stored form). Never fails: anything else gives
// all switches off, so a damaged row still lists as a link (with nothing to
// do) instead of hiding the link from the user. The stored text is not
// touched; it stays as it is until the options are next written.
LinkOptions deserialize_link_options(std::string_view stored);

}  // namespace mo::sync
