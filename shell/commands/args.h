// A page call's arguments and their decoding in a command's table order:
// the plain-text rejections for arguments that do not read, and the decoded
// values a command body works with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/result.h"
#include "core/sync/link_options.h"
#include "shell/commands/command_list.h"

namespace mo::shell {

// What the bridge carries as a call's arguments: the JSON text of one object
// (an empty text counts as {}), or a raw byte body, which no command accepts.
struct CallArgs {
  struct Bytes {
    std::vector<uint8_t> data;
  };
  std::variant<std::string, Bytes> payload = std::string();

  static CallArgs json(std::string text) { return CallArgs{std::move(text)}; }
  static CallArgs bytes(std::vector<uint8_t> data) { return CallArgs{Bytes{std::move(data)}}; }
};

// One decoded argument.
using ArgValue = std::variant<int64_t, std::optional<int64_t>, std::string, bool, uint64_t,
                              std::optional<uint64_t>, sync::LinkOptions>;

// The decoded arguments of one call, looked up by key. Asking for a key the
// command does not declare, or with the wrong kind, is a programming error:
// it throws, and the command frame answers the call with a failure.
class DecodedArgs {
 public:
  DecodedArgs() = default;
  void add(std::string_view key, ArgValue v) { values_.emplace_back(key, std::move(v)); }

  int64_t id(std::string_view key) const { return get<int64_t>(key); }
  std::optional<int64_t> optional_id(std::string_view key) const {
    return get<std::optional<int64_t>>(key);
  }
  const std::string& text(std::string_view key) const { return get<std::string>(key); }
  bool flag(std::string_view key) const { return get<bool>(key); }
  uint64_t count(std::string_view key) const { return get<uint64_t>(key); }
  std::optional<uint64_t> optional_count(std::string_view key) const {
    return get<std::optional<uint64_t>>(key);
  }
  const sync::LinkOptions& link_options(std::string_view key) const {
    return get<sync::LinkOptions>(key);
  }
  const std::vector<std::pair<std::string_view, ArgValue>>& values() const { return values_; }

 private:
  template <class T>
  const T& get(std::string_view key) const;
  std::vector<std::pair<std::string_view, ArgValue>> values_;
};

// Decodes every argument of `cmd`, in table order, from the call's
// arguments. The first that does not read ends decoding with the page's
// rejection text: "invalid args `{key}` for command `{name}`: {reason}".
// Keys the command does not know are ignored; a command without arguments
// ignores whatever came.
Result<DecodedArgs, std::string> decode_args(const CommandInfo& cmd, const CallArgs& args);

// The ids among the decoded values (an optional one only when present) that
// are below 1; checked before a command does anything.
bool has_invalid_id(const DecodedArgs& args);

}  // namespace mo::shell
