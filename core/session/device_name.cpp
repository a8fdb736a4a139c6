#include "core/session/device_name.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/base/text.h"

namespace mo::session {

namespace {

// Unicode White_Space (as UTF-8 byte sequences) at the start of `s`: its
// length in bytes, 0 when `s` does not start with one.
size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  static constexpr std::string_view kWide[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto w : kWide)
    if (s.starts_with(w)) return w.size();
  return 0;
}

size_t trailing_space(std::string_view s) {
  if (s.empty()) return 0;
  // Step back over continuation bytes to the start of the last character.
  size_t start = s.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::string_view last = s.substr(start);
  return leading_space(last) == last.size() ? last.size() : 0;
}

std::string trim_unicode_space(std::string_view s) {
  while (size_t n = leading_space(s)) s.remove_prefix(n);
  while (size_t n = trailing_space(s)) s.remove_suffix(n);
  return std::string(s);
}

}  // namespace

DeviceNameSources system_device_name_sources() {
  DeviceNameSources s;
  s.env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  s.read_file = [](const char* path) -> std::optional<std::string> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return out.str();
  };
  return s;
}

std::string device_name(const DeviceNameSources& sources, const NameSanitizer& sanitize) {
  std::optional<std::string> raw;
  for (const char* var : {"HOSTNAME", "COMPUTERNAME"}) {
    auto v = sources.env ? sources.env(var) : std::nullopt;
    if (v && text::is_valid_utf8(*v)) {
      raw = std::move(v);
      break;
    }
  }
  if (!raw) {
    auto file = sources.read_file ? sources.read_file("/etc/hostname") : std::nullopt;
    // The file is text we show; bytes that are not UTF-8 become U+FFFD.
    raw = file ? text::to_valid_utf8(*file) : std::string();
  }
  std::string trimmed = trim_unicode_space(*raw);
  if (trimmed.empty()) return "computer";
  return sanitize(trimmed);
}

}  // namespace mo::session
