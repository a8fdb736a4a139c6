#include "core/offline/paths.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <vector>

#include "core/base/text.h"

namespace mo::offline {
namespace {

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Letters and digits in the Unicode sense: an accented letter or an
// Arabic-Indic digit is as good as an ASCII one in a file name.
bool is_name_char(UChar32 c) {
  return text::is_letter_or_number(c) || c == '-' || c == '.' || c == '_';
}

// Names Windows reserves for devices; a figure copied to such a file system
// (a synced folder, a USB stick) must not collide with them.
constexpr std::array<std::string_view, 22> kReservedNames = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

// The figure's extension: from the last full stop to the end, dot included,
// when that is at most 10 characters; otherwise none.
std::string_view short_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = name.substr(dot);
  return text::utf8_char_count(ext) <= 10 ? ext : std::string_view{};
}

}  // namespace

std::filesystem::path bundle_dir(const std::filesystem::path& offline_root, int64_t paper_id) {
  return offline_root / "papers" / std::to_string(paper_id);
}

OfflineResult<std::filesystem::path> offline_safe_join(const std::filesystem::path& root,
                                                       std::string_view rel) {
  auto refuse = [&] { return fail(OfflineError::unsafe_path(std::string(rel))); };
  if (rel.empty()) return refuse();
  if (rel.find('\0') != std::string_view::npos || rel.find('\\') != std::string_view::npos)
    return refuse();
  if (rel.front() == '/') return refuse();

  std::filesystem::path out = root;
  bool appended = false;
  bool first = true;
  for (std::string_view piece : text::split_any(rel, "/")) {
    if (piece.empty()) continue;
    // "." in the middle is harmless and skipped, but a path that starts with
    // "." is not a bundle path any caller builds.
    if (piece == ".") {
      if (first) return refuse();
      continue;
    }
    first = false;
    if (piece == "..") return refuse();
    out /= std::string(piece);
    appended = true;
  }
  if (!appended || out == root) return refuse();
  return out;
}

bool is_plain_path_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string percent_decode(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(static_cast<unsigned char>(s[i + 1]));
      int lo = hex_value(static_cast<unsigned char>(s[i + 2]));
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 3;
        continue;
      }
    }
    bytes.push_back(s[i]);
    ++i;
  }
  return text::to_valid_utf8(bytes);
}

std::string figure_file_name(std::string_view raw) {
  std::string decoded = percent_decode(raw);

  // The last non-empty piece between separators.
  std::string_view last;
  {
    std::string_view d = decoded;
    size_t pos = 0;
    while (pos <= d.size()) {
      size_t sep = d.find_first_of("/\\", pos);
      if (sep == std::string_view::npos) sep = d.size();
      if (sep > pos) last = d.substr(pos, sep - pos);
      pos = sep + 1;
    }
  }

  std::string name;
  name.reserve(last.size());
  {
    const auto* p = reinterpret_cast<const uint8_t*>(last.data());
    int32_t len = static_cast<int32_t>(last.size());
    int32_t i = 0;
    while (i < len) {
      int32_t from = i;
      UChar32 c;
      U8_NEXT(p, i, len, c);
      if (is_name_char(c))
        name.append(last.substr(static_cast<size_t>(from), static_cast<size_t>(i - from)));
      else
        name.push_back('_');
    }
  }

  if (!name.empty() && name.front() == '.') name.front() = '_';
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (name.find_first_not_of('_') == std::string::npos) name = "figure";

  if (text::utf8_char_count(name) > 100) {
    std::string ext(short_extension(name));
    size_t keep = 100 - text::utf8_char_count(ext);
    name = text::utf8_take_chars(name, keep) + ext;
  }

  std::string_view stem = std::string_view(name).substr(0, name.find('.'));
  for (auto reserved : kReservedNames) {
    if (text::iequals_ascii(stem, reserved)) {
      name.insert(name.begin(), '_');
      break;
    }
  }

  // A hundred characters of a non-Latin script can be 400 bytes, well past
  // the 255-byte name limit of the usual Linux file systems once "-2" and
  // ".tmp" are added; shorten such a name by bytes, keeping its extension.
  if (name.size() > kFigureNameMaxBytes) {
    std::string ext(short_extension(name));
    std::string_view head = text::utf8_cut_bytes(name, kFigureNameMaxBytes - ext.size());
    name = std::string(head) + ext;
  }
  return name;
}

}  // namespace mo::offline
