/*
 * Turns a command's JSON payload into typed values, following the argument specs in the command's
 * description. For each spec the payload object is walked for its key, the text of that member is
 * parsed as the spec's kind, and the result is stored under the key. Bad input comes back as an
 * error text naming the key and the command, whereas reading a decoded value by a wrong key or
 * type throws. The range of ids is not part of decoding: a separate pass over the decoded values
 * tests it.
 */
#include "shell/commands/args.h"

#include <fmt/format.h>

#include <stdexcept>

#include "core/base/json.h"

namespace mo::shell {

template <class T>
const T& DecodedArgs::get(std::string_view key) const {
  // The reference points into `values_`, so it must not outlive this object. The type has to match
  // exactly: an OptionalId is read as std::optional<int64_t>, and asking for int64_t throws even
  // when it holds a number.
  for (const auto& [k, v] : values_) {
    if (k != key) continue;
    if (const T* p = std::get_if<T>(&v)) return *p;
    throw std::logic_error(fmt::format("argument `{}` read as the wrong kind", key));
  }
  throw std::logic_error(fmt::format("no argument `{}`", key));
}

// The template's body is in this source file, so a type that other sources read needs its
// instantiation here to link.
template const int64_t& DecodedArgs::get<int64_t>(std::string_view) const;
template const std::optional<int64_t>& DecodedArgs::get<std::optional<int64_t>>(
    std::string_view) const;
template const std::string& DecodedArgs::get<std::string>(std::string_view) const;
template const bool& DecodedArgs::get<bool>(std::string_view) const;
template const uint64_t& DecodedArgs::get<uint64_t>(std::string_view) const;
template const std::optional<uint64_t>& DecodedArgs::get<std::optional<uint64_t>>(
    std::string_view) const;
template const sync::LinkOptions& DecodedArgs::get<sync::LinkOptions>(std::string_view) const;

namespace {

bool is_optional(ArgKind k) { return k == ArgKind::OptionalId || k == ArgKind::OptionalCount; }

// The member `key` of the object in `text`: its exact value text, or nullopt
// when the object does not hold it. Walks the whole object, so a text that
// is not one well-formed object, or names the key twice, is refused.
json::JResult<std::optional<std::string_view>> find_member(std::string_view text,
                                                           std::string_view key) {
  json::Reader reader(text);
  MO_TRY(reader.begin_object("a map"));
  std::optional<std::string_view> found;
  for (;;) {
    MO_TRY_ASSIGN(std::optional<std::string> k, reader.next_key());
    if (!k) break;
    if (*k != key) {
      MO_TRY(reader.skip_value());
      continue;
    }
    if (found) return fail(reader.duplicate_field(key));
    MO_TRY_ASSIGN(found, reader.raw_value());
  }
  MO_TRY(reader.finish());
  return found;
}

// Reads one value text as the argument kind; nothing may follow the value.
template <class T, class ReadFn>
json::JResult<ArgValue> read_whole(std::string_view value_text, ReadFn read) {
  json::Reader reader(value_text);
  MO_TRY_ASSIGN(T v, read(reader));
  MO_TRY(reader.finish());
  // Names the variant's alternative outright, so the value is stored under exactly the type that
  // `get` looks for.
  return ArgValue(std::in_place_type<T>, std::move(v));
}

json::JResult<ArgValue> read_kind(ArgKind kind, std::string_view value_text) {
  switch (kind) {
    case ArgKind::Id:
      return read_whole<int64_t>(value_text, [](json::Reader& r) { return r.read_i64(); });
    case ArgKind::OptionalId:
      return read_whole<std::optional<int64_t>>(value_text,
                                                [](json::Reader& r) { return r.read_opt_i64(); });
    case ArgKind::Text:
      return read_whole<std::string>(value_text, [](json::Reader& r) { return r.read_string(); });
    case ArgKind::Flag:
      return read_whole<bool>(value_text, [](json::Reader& r) { return r.read_bool(); });
    case ArgKind::Count:
      return read_whole<uint64_t>(value_text, [](json::Reader& r) { return r.read_u64(); });
    case ArgKind::OptionalCount:
      return read_whole<std::optional<uint64_t>>(value_text,
                                                 [](json::Reader& r) { return r.read_opt_u64(); });
    case ArgKind::LinkOptions: {
      MO_TRY_ASSIGN(sync::LinkOptions o, sync::link_options_from_json_value(value_text));
      return ArgValue(std::in_place_type<sync::LinkOptions>, o);
    }
  }
  throw std::logic_error("unknown argument kind");
}

// Called only for the optional kinds, since the caller refuses a missing required key first. The
// result is an empty optional of the type the kind reads to.
ArgValue absent_value(ArgKind kind) {
  if (kind == ArgKind::OptionalCount) return ArgValue(std::in_place_type<std::optional<uint64_t>>);
  return ArgValue(std::in_place_type<std::optional<int64_t>>);
}

std::string rejection(const CommandInfo& cmd, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd.name, reason);
}

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

Result<DecodedArgs, std::string> decode_args(const CommandInfo& cmd, const CallArgs& args) {
  DecodedArgs out;
  // Stops at the first bad argument. A command without arguments never looks at its payload, and
  // members that no spec names are skipped.
  for (size_t i = 0; i < cmd.arg_count; ++i) {
    const ArgSpec& spec = cmd.args[i];
    const auto* text = std::get_if<std::string>(&args.payload);
    if (!text) {
      return fail(rejection(
          cmd, spec.key,
          fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                      cmd.name, spec.key)));
    }
    std::optional<std::string_view> member;
    // An empty or blank payload counts as an object without members: optional arguments become
    // empty, and a required one is reported as missing, not as a JSON error.
    if (!blank(*text)) {
      auto found = find_member(*text, spec.key);
      if (!found) return fail(rejection(cmd, spec.key, found.error().display()));
      member = *found;
    }
    if (!member) {
      if (!is_optional(spec.kind))
        return fail(rejection(cmd, spec.key,
                              fmt::format("command {} missing required key {}", cmd.name, spec.key)));
      out.add(spec.key, absent_value(spec.kind));
      continue;
    }
    auto value = read_kind(spec.kind, *member);
    if (!value) return fail(rejection(cmd, spec.key, value.error().display()));
    out.add(spec.key, std::move(*value));
  }
  return out;
}

// Counts are held unsigned and not looked at, so a count of 0 passes. An id of 0 or -3 gives true;
// an empty optional id does not.
bool has_invalid_id(const DecodedArgs& args) {
  for (const auto& [key, v] : args.values()) {
    if (const auto* id = std::get_if<int64_t>(&v); id && *id < 1) return true;
    if (const auto* opt = std::get_if<std::optional<int64_t>>(&v); opt && *opt && **opt < 1)
      return true;
  }
  return false;
}

}  // namespace mo::shell
