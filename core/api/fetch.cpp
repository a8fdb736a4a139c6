/*
 * Downloads a URL into a file, or asks whether its ETag still holds, with one exchange at a time
 * per Fetcher. Both public operations check the URL, take lock_, and pass a sink to
 * send_conditional_get(), which waits out the host's interval and follows redirects itself.
 * RedirectSink sits between transport and caller, so FileSink or HeadSink sees just the final
 * reply. A download is hashed and counted while it goes into a .part file, which replaces the
 * destination only after it has been closed without error.
 */
#include "core/api/fetch.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>

#include "core/base/crypto.h"
#include "core/base/text.h"

namespace mo::api {

namespace fs = std::filesystem;

std::string FetchError::display() const {
  switch (kind) {
    case Kind::NotFetchable: return "not a fetchable URL";
    case Kind::Http: return fmt::format("HTTP {}", status);
    case Kind::TooLarge: return fmt::format("larger than the {} byte cap", cap);
    case Kind::Network: return fmt::format("network error: {}", text);
    case Kind::Io: return fmt::format("file error: {}", text);
  }
  return "network error";
}

// Accepts a value made of tabs and printable ASCII alone; one other byte makes the whole ETag
// count as absent. The value may come back later as an If-None-Match request header.
std::optional<std::string> read_etag_header(const HttpResponseHead& head) {
  auto v = head.header("etag");
  if (!v) return std::nullopt;
  for (unsigned char c : *v)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
  return v;
}

// "/a/b.pdf" becomes "/a/b.pdf.part". Staying in the same directory lets the final rename replace
// the destination in one step instead of copying between file systems.
fs::path part_file_path(const fs::path& destination) {
  std::string name = destination.filename().string();
  return destination.parent_path() / (name + ".part");
}

Fetcher::Fetcher(FetcherSettings settings, TransportPtr transport, std::shared_ptr<Clock> clock)
    : settings_(std::move(settings)), transport_(std::move(transport)), clock_(std::move(clock)) {}

std::optional<FetchTarget> Fetcher::parse_fetchable_url(std::string_view text) const {
  auto u = url::parse(text);
  if (!u) return std::nullopt;
  if (u->scheme != "https" && !(u->scheme == "http" && settings_.allow_plain_http))
    return std::nullopt;
  if (!u->has_host()) return std::nullopt;
  // The key is copied from the host before *u is moved from below. An explicit port makes a
  // separate key, so "h" and "h:8443" are spaced independently.
  std::string key = u->host;
  if (u->port) key = fmt::format("{}:{}", u->host, *u->port);
  return FetchTarget{std::move(*u), std::move(key)};
}

// Sleeps until the host's interval has passed since its last recorded request; false means the
// sleep was stopped, and then no new time is recorded. With a last request at 1000, an interval of
// 500 and now 1200, it sleeps 300 ms. table_mu_ is released during the sleep; callers hold lock_,
// which keeps two exchanges from reading the same old entry.
bool Fetcher::wait_host_interval(const std::string& host_key, std::stop_token stop) {
  std::optional<uint64_t> last;
  {
    std::lock_guard g(table_mu_);
    auto it = last_request_.find(host_key);
    if (it != last_request_.end()) last = it->second;
  }
  uint64_t now = clock_->now_ms();
  // A negative setting counts as no interval; cast directly to unsigned it would become an
  // enormous wait.
  auto interval = static_cast<uint64_t>(std::max<int64_t>(0, settings_.host_interval.count()));
  if (last && *last + interval > now) {
    if (!clock_->sleep_for(Millis(static_cast<int64_t>(*last + interval - now)), stop)) return false;
  }
  std::lock_guard g(table_mu_);
  // The clock is read again because the sleep has moved it on; the next interval counts from here.
  last_request_[host_key] = clock_->now_ms();
  return true;
}

namespace {

// 304 is left out on purpose: it answers If-None-Match and must reach the caller's sink.
bool is_redirect(uint16_t s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// Passes the final reply to `inner`. A redirect that `decide` accepts is
// noted instead (its target in `next`) and the exchange stopped, so the
// caller can follow it; `decide` may also fail the exchange.
class RedirectSink final : public BodySink {
 public:
  using Decide = std::function<Result<std::optional<url::Url>, FetchError>(const std::string&)>;
  RedirectSink(BodySink& inner, Decide decide) : inner_(inner), decide_(std::move(decide)) {}
  // Returning false ends the exchange, and the caller learns why from `error` or `next`. A
  // redirect without a Location header, or one that decide_ declines with an empty optional, goes
  // to the inner sink like any other reply.
  bool on_head(const HttpResponseHead& head) override {
    if (is_redirect(head.status)) {
      if (auto loc = head.header("location")) {
        auto d = decide_(*loc);
        if (!d) {
          error = d.error();
          return false;
        }
        if (*d) {
          next = std::move(**d);
          return false;
        }
      }
    }
    // Set before the inner sink is asked, so that a refusal from its on_head still counts as
    // delivered.
    delivered = true;
    return inner_.on_head(head);
  }
  bool on_data(std::string_view chunk) override { return inner_.on_data(chunk); }
  std::optional<url::Url> next;
  std::optional<FetchError> error;
  bool delivered = false;

 private:
  BodySink& inner_;
  Decide decide_;
};

}  // namespace

// Succeeds once the final reply has reached `sink`, even if the sink then stopped the exchange.
// Success therefore says nothing about the HTTP status or the sink's own errors; callers must
// check those afterwards.
Result<Unit, FetchError> Fetcher::send_conditional_get(const FetchTarget& target,
                                                       const std::optional<std::string>& etag,
                                                       BodySink& sink, std::stop_token stop) {
  if (!wait_host_interval(target.host_key, stop)) return fail(FetchError::network("cancelled"));
  url::Url current = target.url;
  int visited = 1;  // URLs visited in this exchange, the first included
  for (;;) {
    HttpRequest req;
    req.method = "GET";
    req.url = current.to_string();
    req.headers.emplace_back("User-Agent", settings_.user_agent);
    // Sent again on every hop, since the reply that matters comes from the last URL.
    if (etag) req.headers.emplace_back("If-None-Match", *etag);
    // The same setting bounds connecting and idle time separately, so neither limit caps the
    // length of a download that keeps receiving data.
    req.connect_timeout = settings_.timeout;
    req.read_timeout = settings_.timeout;
    req.allow_http = settings_.allow_plain_http;
    RedirectSink rs(sink, [&](const std::string& location)
                              -> Result<std::optional<url::Url>, FetchError> {
      // Relative locations resolve against the hop that sent them; `current` changes only after
      // perform() has returned.
      auto next = url::resolve(current, location);
      if (settings_.allow_plain_http) {
        // Up to 5 redirects of either web scheme; the 6th fails the exchange.
        if (visited > 5) return fail(FetchError::network("too many redirects"));
        if (!next || !next->has_host() || (next->scheme != "http" && next->scheme != "https"))
          return fail(FetchError::network("redirect to an unusable address"));
        return next;
      }
      // https targets only, and at most 4 redirects; a redirect that is not
      // followed is itself the answer.
      if (!next || !next->has_host() || next->scheme != "https" || visited >= 5)
        return std::optional<url::Url>();
      return next;
    });
    auto r = transport_->perform(req, rs, stop);
    // Both checks come before the look at `r`, because stopping for a redirect also makes
    // perform() report Aborted.
    if (rs.error) return fail(*rs.error);
    if (rs.next) {
      current = std::move(*rs.next);
      ++visited;
      continue;
    }
    if (!r) {
      // The caller's sink stopping the exchange is its own decision.
      if (r.error().kind == TransportError::Kind::Aborted && rs.delivered && !stop.stop_requested())
        return Unit{};
      return fail(FetchError::network(r.error().message));
    }
    return Unit{};
  }
}

namespace {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// A body framed in chunks: the last coding of the Transfer-Encoding is
// "chunked" (and the transport fails a body that closes before the last
// chunk).
bool is_chunked(const HttpResponseHead& head) {
  auto te = head.header("transfer-encoding");
  if (!te) return false;
  std::string_view v = *te;
  // Only the last coding counts: "gzip, chunked" leaves " chunked", which is trimmed and matches,
  // while "chunked, gzip" does not.
  if (size_t comma = v.rfind(','); comma != std::string_view::npos) v.remove_prefix(comma + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return text::iequals_ascii(v, "chunked");
}

// Writes the body into the .part file as it arrives.
class FileSink final : public BodySink {
 public:
  FileSink(fs::path dest, fs::path part, uint64_t cap)
      : dest_(std::move(dest)), part_(std::move(part)), cap_(cap) {}
  ~FileSink() override { close_fd(); }

  bool on_head(const HttpResponseHead& head) override {
    // Stored before any early return, because fetch_to_file() decides on it when the reply is
    // refused here.
    status = head.status;
    if (status == 304 || status < 200 || status > 299) return false;
    // An oversized reply is refused before any directory or file is created. A length equal to the
    // cap is allowed.
    if (head.content_length && *head.content_length > cap_) {
      error = FetchError::too_large(cap_);
      return false;
    }
    etag = read_etag_header(head);
    stated_length = head.content_length;
    chunked = is_chunked(head);
    end_framed = head.end_framed;
    std::error_code ec;
    if (dest_.has_parent_path()) {
      fs::create_directories(dest_.parent_path(), ec);
      if (ec) {
        error = FetchError::io(ec.message());
        return false;
      }
    }
    // O_TRUNC discards what an earlier attempt left behind, O_NOFOLLOW makes the open fail if the
    // .part name is a symbolic link, and O_CLOEXEC keeps the descriptor out of programs started
    // meanwhile.
    fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      error = FetchError::io(errno_text(errno));
      part_opened = true;  // removal is still attempted
      return false;
    }
    part_opened = true;
    got_head = true;
    return true;
  }

  bool on_data(std::string_view chunk) override {
    // Counted before writing, so the file never grows past the cap even when no length was stated.
    // With a cap of 10, chunks of 6 and 5 bytes fail at 11 with 6 bytes written.
    count += chunk.size();
    if (count > cap_) {
      error = FetchError::too_large(cap_);
      return false;
    }
    sha.update(chunk);
    const char* p = chunk.data();
    size_t left = chunk.size();
    while (left > 0) {
      // write() may take only part of the data, hence the loop; an interruption by a signal is
      // retried.
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        error = FetchError::io(errno_text(errno));
        return false;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    return true;
  }

  // Closes the file; false (with error set) when the close reports a failure.
  bool finish() {
    if (fd_ < 0) return true;
    int rc = ::close(fd_);
    // Cleared whatever close() returned, so that a later close_fd() cannot close a number that has
    // since been reused for another file.
    fd_ = -1;
    if (rc != 0) {
      error = FetchError::io(errno_text(errno));
      return false;
    }
    return true;
  }

  // Ignores the result of close(), unlike finish(); it serves the paths on which the data is not
  // kept.
  void close_fd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  uint16_t status = 0;
  bool got_head = false;
  bool part_opened = false;
  std::optional<uint64_t> stated_length;
  bool chunked = false;
  bool end_framed = false;  // the connection negotiated HTTP/2
  uint64_t count = 0;
  crypto::Sha256 sha;
  std::optional<std::string> etag;
  std::optional<FetchError> error;

 private:
  fs::path dest_, part_;
  uint64_t cap_;
  int fd_ = -1;
};

// Reads only the head.
class HeadSink final : public BodySink {
 public:
  // Keeps the head and stops at once, which send_conditional_get() reports as success because the
  // reply was delivered.
  bool on_head(const HttpResponseHead& h) override {
    head = h;
    return false;
  }
  bool on_data(std::string_view) override { return false; }
  HttpResponseHead head;
};

}  // namespace

Result<FetchOutcome, FetchError> Fetcher::fetch_to_file(std::string_view url_text,
                                                        const fs::path& destination,
                                                        std::optional<std::string> etag,
                                                        std::optional<uint64_t> cap,
                                                        std::stop_token stop) {
  auto target = parse_fetchable_url(url_text);
  if (!target) return fail(FetchError::not_fetchable());
  // A caller's cap can only lower the configured maximum: 50 against a maximum of 20 gives 20.
  uint64_t effective = cap ? std::min(*cap, settings_.max_bytes) : settings_.max_bytes;

  // Held until return, so the wait, the transfer and the rename all finish before another exchange
  // of this Fetcher starts.
  auto guard = lock_.lock(stop);
  if (!guard) return fail(FetchError::network("cancelled"));

  fs::path part = part_file_path(destination);
  FileSink sink(destination, part, effective);
  auto sent = send_conditional_get(*target, etag, sink, stop);

  auto cleanup = [&] {
    sink.close_fd();
    // If this call never tried to open the .part file, whatever has that name is left alone.
    if (sink.part_opened) {
      std::error_code ec;
      fs::remove(part, ec);
    }
  };

  // Must come before `sent`: a sink that stops over the cap or a write error leaves `sent`
  // successful, and the specific error would be lost.
  if (sink.error) {
    cleanup();
    return fail(*sink.error);
  }
  if (!sent) {
    cleanup();
    return fail(sent.error());
  }
  // Not modified: the destination stays as it is, and the outcome carries no size, hash or ETag.
  // No .part file was opened for this or for the refused statuses below.
  if (sink.status == 304) return FetchOutcome{true, 0, {}, std::nullopt};
  if (sink.status < 200 || sink.status > 299) return fail(FetchError::http(sink.status));
  // Closing before the rename lets a write error that shows up only at close still keep the old
  // destination in place.
  if (!sink.finish()) {
    cleanup();
    return fail(*sink.error);
  }
  std::error_code ec;
  fs::rename(part, destination, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(part, ignored);
    return fail(FetchError::io(ec.message()));
  }
  // Chunks up to the last one mark the end, and so does a stated length
  // that was met; without a length, the clean end of a stream on a
  // connection that negotiated HTTP/2 does too.
  const bool end_known = sink.chunked || (sink.stated_length ? *sink.stated_length == sink.count
                                                             : sink.end_framed);
  return FetchOutcome{false, sink.count, sink.sha.hex(), sink.etag, end_known};
}

// Uses a GET stopped after the head, under the same lock and host interval as a download. 304
// means the given ETag still holds; a 2xx reply returns its own ETag, or none if it is missing or
// unusable; any other status is an error.
Result<EtagCheck, FetchError> Fetcher::check_etag(std::string_view url_text,
                                                  std::optional<std::string> etag,
                                                  std::stop_token stop) {
  auto target = parse_fetchable_url(url_text);
  if (!target) return fail(FetchError::not_fetchable());
  auto guard = lock_.lock(stop);
  if (!guard) return fail(FetchError::network("cancelled"));
  HeadSink sink;
  MO_TRY(send_conditional_get(*target, etag, sink, stop));
  uint16_t s = sink.head.status;
  if (s == 304) return EtagCheck{true, std::nullopt};
  if (s >= 200 && s <= 299) return EtagCheck{false, read_etag_header(sink.head)};
  return fail(FetchError::http(s));
}

}  // namespace mo::api
