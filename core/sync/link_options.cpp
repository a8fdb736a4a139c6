#include "core/sync/link_options.h"

namespace mo::sync {

namespace {
constexpr std::string_view kWhat = "struct LinkOptions";
json::JResult<LinkOptions> read_link_options_members(json::Reader& reader);
}  // namespace

std::optional<LinkOptionsField> link_options_field(std::string_view key) {
  if (key == "add_pdfs") return LinkOptionsField::AddPdfs;
  if (key == "mirror") return LinkOptionsField::Mirror;
  if (key == "files") return LinkOptionsField::Files;
  return std::nullopt;
}

std::string serialize_link_options(const LinkOptions& o) {
  json::OrderedJson j = json::OrderedJson::object();
  j["add_pdfs"] = o.add_pdfs;
  j["mirror"] = o.mirror;
  j["files"] = o.files;
  return json::to_compact(j);
}

namespace {
// The members of an opened object: each of the three keys at most once and
// true or false, other keys skipped with their values.
json::JResult<LinkOptions> read_link_options_members(json::Reader& reader) {
  LinkOptions out;
  bool seen[3] = {false, false, false};
  for (;;) {
    MO_TRY_ASSIGN(std::optional<std::string> key, reader.next_key());
    if (!key) break;
    auto field = link_options_field(*key);
    if (!field) {
      MO_TRY(reader.skip_value());
      continue;
    }
    auto i = static_cast<size_t>(*field);
    if (seen[i]) return fail(reader.duplicate_field(*key));
    seen[i] = true;
    MO_TRY_ASSIGN(bool v, reader.read_bool());
    switch (*field) {
      case LinkOptionsField::AddPdfs: out.add_pdfs = v; break;
      case LinkOptionsField::Mirror: out.mirror = v; break;
      case LinkOptionsField::Files: out.files = v; break;
    }
  }
  return out;
}
}  // namespace

json::JResult<LinkOptions> read_link_options(json::Reader& reader) {
  LinkOptions out;
  MO_TRY_ASSIGN(json::Kind kind, reader.begin_record(kWhat));
  if (kind == json::Kind::Array) {
    bool* fields[] = {&out.add_pdfs, &out.mirror, &out.files};
    size_t n = 0;
    for (;;) {
      MO_TRY_ASSIGN(bool more, reader.next_element());
      if (!more) break;
      if (n == std::size(fields)) {
        // Count the whole array so the message names its real length.
        ++n;
        MO_TRY(reader.skip_value());
        for (;;) {
          MO_TRY_ASSIGN(bool again, reader.next_element());
          if (!again) break;
          ++n;
          MO_TRY(reader.skip_value());
        }
        return fail(reader.too_many_elements(n));
      }
      MO_TRY_ASSIGN(*fields[n], reader.read_bool());
      ++n;
    }
    return out;
  }
  return read_link_options_members(reader);
}

json::JResult<LinkOptions> link_options_from_json_value(std::string_view value_text) {
  json::Reader reader(value_text);
  MO_TRY_ASSIGN(LinkOptions o, read_link_options(reader));
  MO_TRY(reader.finish());
  return o;
}

LinkOptions deserialize_link_options(std::string_view stored) {
  // Only an object was ever stored; the array form belongs to command
  // arguments, so a stored array is damage like any other.
  json::Reader reader(stored);
  auto read = [&]() -> json::JResult<LinkOptions> {
    MO_TRY(reader.begin_object(kWhat));
    MO_TRY_ASSIGN(LinkOptions o, read_link_options_members(reader));
    MO_TRY(reader.finish());
    return o;
  };
  return read().value_or(LinkOptions{});
}

}  // namespace mo::sync
