/*
 * Turns text from outside into paths and names for use in a folder on disk. join_under_root
 * settles a relative path as text first, then walks it from the canonical root and looks at the
 * existing parts for links. sanitize_file_name makes one path component out of free text, and the
 * unique_ functions find a form of a name whose key is not yet in the caller's set. That set is
 * the state the naming calls share: a chosen name is entered at once, so successive calls with one
 * set give different names, and the disk is not consulted.
 */
#include "core/sync/names.h"

#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>

#include "core/base/file_path.h"
#include "core/base/text.h"

namespace mo::sync {

// ---- joining under a root

SafePathError SafePathError::root_unreadable(std::string reason) {
  return SafePathError{Kind::RootUnreadable, std::move(reason)};
}

std::string SafePathError::display() const {
  switch (kind) {
    case Kind::Empty: return "empty path";
    case Kind::Absolute: return "absolute or drive-prefixed paths are not allowed";
    case Kind::ClimbsOut: return "path climbs out of the root";
    case Kind::ControlChar: return "path contains a NUL or control character";
    case Kind::SymlinkOutside: return "a symlink on the path leads outside the root";
    case Kind::RootUnreadable: return "the root cannot be read: " + reason;
  }
  return "empty path";
}

namespace {

std::string errno_text(int code) { return std::generic_category().message(code); }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// Encoded C2 80 to C2 9F for U+0080-U+009F.
bool has_control_char(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // Bytes 80 to 9F are also ordinary continuation bytes, as in C3 89 for "É", so they count as a
    // control character only straight after C2.
    if (c == 0xC2 && i + 1 < s.size()) {
      auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

Result<std::filesystem::path, SafePathError> join_under_root(const std::filesystem::path& root,
                                                             std::string_view relative) {
  using K = SafePathError::Kind;
  // Refused before the disk walk, because lstat takes a C string: with a NUL inside, the path
  // looked at would end earlier than the path returned.
  if (has_control_char(relative)) return fail(SafePathError{K::ControlChar, {}});
  if (relative.empty()) return fail(SafePathError{K::Empty, {}});
  if (relative.front() == '/' || relative.front() == '\\' ||
      (relative.size() >= 2 && relative[1] == ':' && is_ascii_letter(relative[0])))
    return fail(SafePathError{K::Absolute, {}});

  // ".." is settled on the text alone, before the disk is asked anything.
  std::vector<std::string_view> kept;
  for (std::string_view part : text::split_any(relative, "/\\")) {
    if (part.empty() || part == ".") continue;
    // Each ".." takes back the part kept before it: "a/../b" leaves b, while in "a/../../b" the
    // second one finds nothing to take back and the path is refused.
    if (part == "..") {
      if (kept.empty()) return fail(SafePathError{K::ClimbsOut, {}});
      kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  // "a/.." and "." end up here: they name the root itself, not something under it.
  if (kept.empty()) return fail(SafePathError{K::Empty, {}});

  auto base = canonical_path(root.string());
  if (!base) return fail(SafePathError::root_unreadable(base.error().message()));

  std::string path = *base;
  bool checking = true;
  for (std::string_view part : kept) {
    if (path.back() != '/') path.push_back('/');
    path.append(part);
    if (!checking) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        checking = false;  // nothing below a missing part can be a link yet
        continue;
      }
      return fail(SafePathError::root_unreadable(errno_text(errno)));
    }
    if (S_ISLNK(st.st_mode)) {
      // Both sides of the comparison are resolved paths. A link whose target cannot be resolved is
      // refused too, and an accepted one stays in the result under its own name, not replaced by
      // its target.
      auto target = canonical_path(path);
      if (!target || !path_lies_under(*target, *base)) return fail(SafePathError{K::SymlinkOutside, {}});
    }
  }
  return std::filesystem::path(path);
}

// ---- names

namespace {

bool dropped(UChar32 c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
}

bool is_control(UChar32 c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string_view trim_dots_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == '.' || s.front() == ' ')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

bool is_device_name(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);  // the only space left
  std::string lowered = text::unicode_lower(stem);
  for (std::string_view d : kDeviceNames)
    if (lowered == d) return true;
  return false;
}

}  // namespace

std::string sanitize_file_name(std::string_view input) {
  std::string nfc = text::to_nfc(input);

  // Map every character, then collapse spaces.
  std::string mapped;
  mapped.reserve(nfc.size());
  const auto* p = reinterpret_cast<const uint8_t*>(nfc.data());
  int32_t len = static_cast<int32_t>(nfc.size());
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    // U8_NEXT gives a negative value for malformed bytes; they become U+FFFD, so the name built
    // here is valid UTF-8.
    if (c < 0) c = 0xFFFD;
    if (dropped(c)) continue;
    if (c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
        c == '\\' || c == '|') {
      mapped.push_back('_');
    } else if (is_control(c) || text::is_white_space(c)) {
      mapped.push_back(' ');
    } else {
      text::append_code_point(mapped, static_cast<uint32_t>(c));
    }
  }
  std::string joined;
  size_t pos = 0;
  while (pos < mapped.size()) {
    while (pos < mapped.size() && mapped[pos] == ' ') ++pos;
    size_t end = mapped.find(' ', pos);
    if (end == std::string::npos) end = mapped.size();
    if (end > pos) {
      if (!joined.empty()) joined.push_back(' ');
      joined.append(mapped, pos, end - pos);
    }
    pos = end;
  }

  // Trimming comes before the device test, so " .con. " is tested as "con" and becomes "_con"; the
  // other way round the leading dot would hide it.
  std::string name(trim_dots_spaces(joined));
  if (is_device_name(name)) name.insert(name.begin(), '_');

  if (name.size() > kMaxNameBytes) {
    auto [whole_stem, ext] = text::split_extension(name, kMaxExtBytes);
    // With a 250-byte stem and ".pdf", the stem gets 200 - 4 = 196 bytes. The cut may leave a dot
    // or space at its end, which is trimmed before the extension goes back on.
    std::string_view stem = text::utf8_cut_bytes(whole_stem, kMaxNameBytes - ext.size());
    while (!stem.empty() && (stem.back() == '.' || stem.back() == ' ')) stem.remove_suffix(1);
    std::string cut = std::string(stem) + std::string(ext);
    name = trim_dots_spaces(cut).empty() ? std::string("untitled") : std::move(cut);
  }
  if (name.empty()) name = "untitled";
  return name;
}

std::string name_key(std::string_view name) { return text::to_nfc(name); }

NameKeySet name_key_set(std::vector<std::string> names) {
  return name_key_set_with(std::move(names), nullptr);
}

NameKeySet name_key_set_with(std::optional<std::vector<std::string>> names,
                             const std::unordered_map<int64_t, std::string>* kept) {
  NameKeySet set;
  if (names) {
    set.reserve(names->size());
    for (std::string& n : *names) set.insert(name_key(n));
  }
  if (kept)
    for (const auto& [id, n] : *kept) set.insert(name_key(n));
  return set;
}

namespace {

std::string unique_name(NameKeySet& taken, std::string_view name, text::NameParts parts) {
  // The insert is both the test and the claim. A free name is returned at the length it came in;
  // the limit is applied to numbered names.
  if (taken.insert(name_key(name)).second) return std::string(name);
  auto [stem, ext] = parts;
  for (uint64_t n = 2;; ++n) {
    std::string suffix = " (" + std::to_string(n) + ")" + std::string(ext);
    // " (2).pdf" is 8 bytes and leaves 192 for the stem, " (10).pdf" leaves 191. The comparison
    // keeps the unsigned subtraction from wrapping when the suffix alone is over the limit.
    size_t room = kMaxNameBytes > suffix.size() ? kMaxNameBytes - suffix.size() : 0;
    std::string candidate = std::string(text::utf8_cut_bytes(stem, room)) + suffix;
    if (taken.insert(name_key(candidate)).second) return candidate;
  }
}

}  // namespace

std::string unique_file_name(NameKeySet& taken, std::string_view name) {
  return unique_name(taken, name, text::split_extension(name, kMaxExtBytes));
}

std::string unique_folder_name(NameKeySet& taken, std::string_view name) {
  return unique_name(taken, name, text::NameParts{name, {}});
}

std::string unique_tagged_name(NameKeySet& taken, std::string_view stem, std::string_view tag,
                               std::string_view ext) {
  for (uint64_t n = 1;; ++n) {
    std::string tail(tag);
    if (n > 1) tail += " (" + std::to_string(n) + ")";
    tail.append(ext);
    const size_t room = kMaxNameBytes > tail.size() ? kMaxNameBytes - tail.size() : 0;
    std::string candidate = std::string(text::utf8_cut_bytes(stem, room)) + tail;
    if (taken.insert(name_key(candidate)).second) return candidate;
  }
}

bool is_tagged_name_of(std::string_view name, std::string_view stem, std::string_view tag_start,
                       std::string_view ext) {
  if (!name.ends_with(ext)) return false;
  // A stem is cut only to bring the name to within a character of the limit.
  const bool cut_to_fit = name.size() + 3 >= kMaxNameBytes;
  // The stem may contain the tag text itself, so later occurrences are tried too: for stem "a
  // (conflict b)" and name "a (conflict b) (conflict c).pdf" the match at 1 fails and the one at
  // 14 holds.
  for (size_t at = name.find(tag_start); at != std::string_view::npos; at = name.find(tag_start, at + 1)) {
    if (at > stem.size()) return false;
    // A UTF-8 character has at most 4 bytes, so a cut wastes at most 3 and a cut name has at least
    // 197 bytes; in a shorter name the whole stem must stand before the tag.
    if (stem.substr(0, at) == name.substr(0, at) && (at == stem.size() || cut_to_fit)) return true;
  }
  return false;
}

bool is_sync_temp_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  return name.size() == 8 && name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace mo::sync
