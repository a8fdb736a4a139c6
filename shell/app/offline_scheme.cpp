#include "shell/app/offline_scheme.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "core/app/core.h"
#include "core/base/fd.h"
#include "core/offline/paths.h"
#include "shell/app/state.h"

namespace mo::shell {

namespace {

namespace fs = std::filesystem;

OfflineSchemeResponse refusal(int status) { return offline_scheme_response(status, "text/plain", {}); }

// The path of the address as it arrived (still percent-encoded), without
// query or fragment; nullopt when there is none.
std::optional<std::string_view> request_path(std::string_view uri) {
  size_t colon = uri.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view rest = uri.substr(colon + 1);
  if (rest.starts_with("//")) {
    size_t end = rest.find_first_of("/?#", 2);
    if (end == std::string_view::npos) return std::nullopt;
    rest = rest.substr(end);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.empty() || rest.front() != '/') return std::nullopt;
  return rest;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::optional<int64_t> paper_id(std::string_view seg) {
  if (seg.empty() || seg.size() > 15) return std::nullopt;
  int64_t v = 0;
  for (char c : seg) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < 1) return std::nullopt;
  return v;
}

bool acceptable_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.front() == '.') return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<fs::path> resolved_path(const fs::path& p) {
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  fs::path out(resolved);
  ::free(resolved);
  return out;
}

// The file `name` of the folder `dir` (both canonical), opened without
// following a link at any step, so nothing swapped in after the check is
// read; nullopt unless it is a regular file of at most `max_bytes` that
// reads whole. The open never waits: this runs on the window's thread, and
// opening a pipe would block it until some writer came. A larger file is
// refused before a byte of it is read, so none can hold the window or its
// memory.
std::optional<std::string> read_regular_file(const fs::path& dir, const fs::path& name, uint64_t max_bytes) {
  Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirfd) return std::nullopt;
  Fd fd(::openat(dirfd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > max_bytes) return std::nullopt;
  // A regular file is read as usual from here on.
  if (int flags = ::fcntl(fd.get(), F_GETFL); flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::nullopt;
  std::string bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  int err = 0;
  // A file that grew since does not get past the cap either.
  if (!read_to_end(fd.get(), bytes, err, static_cast<size_t>(max_bytes))) return std::nullopt;
  return bytes;
}

}  // namespace

OfflineSchemeResponse offline_scheme_response(int status, std::string_view content_type,
                                              std::string body) {
  OfflineSchemeResponse r;
  r.status = status;
  r.headers = {{"Content-Type", std::string(content_type)},
               {"Content-Security-Policy", "default-src 'none'"},
               {"X-Content-Type-Options", "nosniff"},
               // Never kept by the engine: a copy in its cache would reach a
               // remote page without asking us again.
               {"Cache-Control", "no-store"}};
  r.body = std::move(body);
  return r;
}

std::optional<std::string_view> image_content_type(std::string_view file_name) {
  size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string ext(file_name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "svg") return "image/svg+xml";
  return std::nullopt;
}

OfflineSchemeResponse handle_offline_request(const State* state, const app::Core* core,
                                             std::string_view request_uri) {
  if (!state || !core) return refusal(503);
  if (state->remote_page.load()) return refusal(403);
  const fs::path offline_root = core->data_dir / "offline";

  auto path = request_path(request_uri);
  if (!path) return refusal(400);
  std::vector<std::string_view> seg = split(path->substr(1), '/');
  if (seg.size() != 4 || seg[0] != "papers" || seg[2] != "figures") return refusal(400);
  auto id = paper_id(seg[1]);
  if (!id) return refusal(400);
  std::string name = offline::percent_decode(seg[3]);
  if (!acceptable_name(name)) return refusal(400);
  auto type = image_content_type(name);
  if (!type) return refusal(400);

  auto dir = resolved_path(offline::bundle_dir(offline_root, *id) / "figures");
  if (!dir) return refusal(404);
  auto file = resolved_path(*dir / name);
  // A link that leads out of the folder (or into a folder below it) is not served.
  if (!file || file->parent_path() != *dir) return refusal(404);
  // No saved figure is larger than the saver's cap.
  const uint64_t max_bytes =
      core->offline ? core->offline->settings.figure_max_bytes : app::OfflineSettings{}.figure_max_bytes;
  auto bytes = read_regular_file(*dir, file->filename(), max_bytes);
  if (!bytes) return refusal(404);
  return offline_scheme_response(200, *type, std::move(*bytes));
}

}  // namespace mo::shell
