#include "shell/app/downloads.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <limits>
#include <mutex>

#include "core/base/text.h"
#include "core/offline/paths.h"
#include "shell/app/state.h"

namespace mo::shell {

namespace {

constexpr std::string_view kFallbackName = "download";
constexpr size_t kMaxNameBytes = 150;
constexpr size_t kMaxKeptExtensionBytes = 10;

bool is_replaced(uint32_t cp) {
  if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
  switch (cp) {
    case '"': case '*': case ':': case '<': case '>': case '?': case '|':
      return true;
    default:
      return false;
  }
}

// Decodes one code point of valid UTF-8 at `i`, moving `i` past it.
uint32_t next_code_point(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  uint32_t cp = len == 1 ? b : b & (0x3F >> (len - 1));
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

bool nothing_at(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) != 0;
}

}  // namespace

std::string sanitize_download_name(std::string_view raw) {
  const std::string valid = text::to_valid_utf8(raw);
  std::string_view name = valid;
  if (size_t cut = name.find_last_of("/\\"); cut != std::string_view::npos) name = name.substr(cut + 1);

  std::string cleaned;
  for (size_t i = 0; i < name.size();) {
    const size_t start = i;
    const uint32_t cp = next_code_point(name, i);
    if (is_replaced(cp))
      cleaned += '_';
    else
      cleaned.append(name.substr(start, i - start));
  }

  std::string_view out = text::trim_unicode_space(cleaned);
  while (!out.empty() && out.front() == '.') out.remove_prefix(1);
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.remove_suffix(1);
  if (out.empty()) return std::string(kFallbackName);
  if (out.size() <= kMaxNameBytes) return std::string(out);

  std::string suffix;
  if (size_t dot = out.rfind('.'); dot != std::string_view::npos) {
    std::string_view ext = out.substr(dot + 1);
    if (ext.size() <= kMaxKeptExtensionBytes && text::is_valid_utf8(ext)) suffix = "." + std::string(ext);
  }
  std::string result(text::utf8_cut_bytes(out, kMaxNameBytes - suffix.size()));
  result += suffix;
  return result.empty() ? std::string(kFallbackName) : result;
}

std::string download_name_from_url(std::string_view url_text) {
  // Read by hand rather than through the URL parser: the web view hands over
  // addresses such as ".../100%.pdf" that a strict parser refuses, and their
  // name is still wanted. The path of a hierarchical address runs from the
  // slash after the authority to the query or fragment; an address without
  // one (data:, blob: and the like) has no segment to name the file by.
  std::string_view rest = url_text.substr(0, url_text.find_first_of("?#"));
  std::string segment;
  if (size_t scheme_end = rest.find(':'); scheme_end != std::string_view::npos && scheme_end > 0 &&
                                           rest.substr(scheme_end, 3) == "://") {
    rest.remove_prefix(scheme_end + 3);
    if (size_t path = rest.find('/'); path != std::string_view::npos) {
      std::string_view p = rest.substr(path);
      segment = p.substr(p.rfind('/') + 1);
    }
  }
  return sanitize_download_name(offline::percent_decode(segment));
}

std::filesystem::path reserve_download_path(State& state, std::string_view name) {
  std::lock_guard g(state.downloads_mu);
  const std::string clean = sanitize_download_name(name);
  auto is_free = [&](const std::filesystem::path& p) { return nothing_at(p) && !state.downloads.contains(p); };
  std::filesystem::path candidate = state.downloads_dir / clean;
  if (!is_free(candidate)) {
    const auto parts = text::split_extension(clean, std::numeric_limits<size_t>::max());
    for (uint64_t n = 1;; ++n) {
      candidate = state.downloads_dir / fmt::format("{} ({}){}", parts.stem, n, parts.ext);
      if (is_free(candidate)) break;
    }
  }
  state.downloads.insert(candidate);
  return candidate;
}

void release_download_path(State& state, const std::optional<std::filesystem::path>& reserved) {
  std::lock_guard g(state.downloads_mu);
  if (reserved) {
    state.downloads.erase(*reserved);
    return;
  }
  std::erase_if(state.downloads, [](const std::filesystem::path& p) { return nothing_at(p); });
}

app::Notice download_notice(bool succeeded, std::string_view display_name) {
  if (succeeded) return app::notice_new("Download complete", fmt::format("{} was saved to your Downloads folder", display_name));
  return app::notice_new("Download failed", fmt::format("{} could not be saved", display_name));
}

std::string download_display_name(const std::optional<std::filesystem::path>& path, std::string_view url) {
  if (path) {
    std::string name = path->filename().string();
    if (!name.empty() && text::is_valid_utf8(name)) return name;
  }
  return download_name_from_url(url);
}

std::filesystem::path on_webview_download_requested(State& state, std::string_view url, std::string_view suggested) {
  const bool usable = !text::trim_unicode_space(suggested).empty() && text::is_valid_utf8(suggested);
  return reserve_download_path(state, usable ? std::string(suggested) : download_name_from_url(url));
}

void on_webview_download_finished(State& state, app::DesktopNotifier& notifier, std::string_view url,
                                  const std::optional<std::filesystem::path>& path, bool ok) {
  release_download_path(state, path);
  const std::string name = download_display_name(path, url);
  if (ok && state.smoke && path) {
    std::string file = path->filename().string();
    if (!file.empty() && text::is_valid_utf8(file)) state.smoke->note_download(std::move(file));
  }
  notifier.notify(download_notice(ok, name));
}

}  // namespace mo::shell
