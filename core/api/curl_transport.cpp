#include "core/api/curl_transport.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "core/base/text.h"

namespace mo::api {
namespace {

using SteadyClock = std::chrono::steady_clock;

TransportError terr(TransportError::Kind kind, std::string message) {
  return TransportError{kind, std::move(message)};
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The state one exchange shares with libcurl's callbacks.
struct Exchange {
  CURL* handle = nullptr;
  BodySink* sink = nullptr;
  std::stop_token stop;
  Headers headers;
  uint16_t status = 0;
  bool head_delivered = false;
  bool sink_stopped = false;
  SteadyClock::time_point last_activity = SteadyClock::now();
  curl_off_t last_upload = 0;

  // Reads the stated length the way the body will be framed: a
  // Transfer-Encoding makes any Content-Length meaningless.
  std::optional<uint64_t> stated_length() const {
    std::optional<uint64_t> length;
    for (const auto& [k, v] : headers) {
      if (text::iequals_ascii(k, "transfer-encoding")) return std::nullopt;
      if (text::iequals_ascii(k, "content-length")) {
        auto n = text::parse_u64_strict(trim_ows(v));
        if (!n || (length && *length != *n)) return std::nullopt;
        length = n;
      }
    }
    return length;
  }
};

// Whether the connection really speaks HTTP/2: its TLS handshake agreed on
// "h2" by ALPN. HTTP/2 ends every reply with a frame of its own, and libcurl
// fails a transfer whose stream was reset with an error or whose connection
// closed before it (a reset saying NO_ERROR halfway reads as a clean end:
// libcurl gives no way to tell the two apart). What the status line says
// proves nothing: libcurl reads its version from there (CURLINFO_HTTP_VERSION
// too), and a reply over HTTP/1 whose status line says "HTTP/2" still ends
// its body where the connection closes, which a cut connection does as
// well. HTTP/2 is only ever asked for over TLS (no cleartext h2c), and
// HTTP/3 never.
bool negotiated_http2(CURL* handle) {
  curl_tlssessioninfo* tls = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_TLS_SSL_PTR, &tls) != CURLE_OK || !tls ||
      tls->backend != CURLSSLBACKEND_OPENSSL || !tls->internals)
    return false;
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(static_cast<const SSL*>(tls->internals), &protocol, &length);
  return protocol && std::string_view(reinterpret_cast<const char*>(protocol), length) == "h2";
}

size_t header_cb(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * count;
  ex->last_activity = SteadyClock::now();
  if (ex->head_delivered) return len;  // trailers of a chunked body
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) reply before it is forgotten.
    ex->headers.clear();
    ex->status = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      auto code = text::parse_u64_strict(line.substr(sp + 1, 3));
      if (code && *code >= 100 && *code <= 999) ex->status = static_cast<uint16_t>(*code);
    }
    return len;
  }
  if (line.empty()) {
    if (ex->status >= 100 && ex->status < 200) return len;  // end of an interim reply
    HttpResponseHead head;
    head.status = ex->status;
    head.content_length = ex->stated_length();
    head.end_framed = negotiated_http2(ex->handle);
    head.headers = std::move(ex->headers);
    ex->headers.clear();
    ex->head_delivered = true;
    if (!ex->sink->on_head(head)) {
      ex->sink_stopped = true;
      return 0;
    }
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !ex->headers.empty()) {
    // Obsolete line folding: the line continues the previous value.
    auto& v = ex->headers.back().second;
    v.push_back(' ');
    v.append(trim_ows(line));
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  ex->headers.emplace_back(std::string(line.substr(0, colon)),
                           std::string(trim_ows(line.substr(colon + 1))));
  return len;
}

size_t write_cb(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * count;
  ex->last_activity = SteadyClock::now();
  if (!ex->head_delivered) {
    // libcurl always ends the head before the body; a body without one is
    // not a reply we understand.
    ex->sink_stopped = true;
    return 0;
  }
  if (len == 0) return 0;
  if (!ex->sink->on_data(std::string_view(data, len))) {
    ex->sink_stopped = true;
    return 0;
  }
  return len;
}

int xferinfo_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->stop.stop_requested()) return 1;
  if (ulnow != ex->last_upload) {
    ex->last_upload = ulnow;
    ex->last_activity = SteadyClock::now();
  }
  return 0;
}

bool has_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (text::iequals_ascii(k, name)) return true;
  return false;
}

TransportError map_curl_error(CURLcode code) {
  using K = TransportError::Kind;
  std::string msg = curl_easy_strerror(code);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return terr(K::Timeout, std::move(msg));
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
      return terr(K::Connect, std::move(msg));
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return terr(K::InvalidRequest, std::move(msg));
    case CURLE_ABORTED_BY_CALLBACK: return terr(K::Aborted, "cancelled");
    default: return terr(K::Other, std::move(msg));
  }
}

// The scheme of an absolute URL, lower-cased; empty when there is none.
std::string url_scheme(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return "";
  }
  return text::ascii_lower(url.substr(0, colon));
}

long to_long_ms(Millis d) {
  if (d.count() <= 0) return 0;
  constexpr int64_t kMax = 1'000'000'000'000;  // ~31 years; libcurl takes a long
  return static_cast<long>(d.count() > kMax ? kMax : d.count());
}

}  // namespace

CurlTransport::CurlTransport() { init_curl_once(); }
CurlTransport::CurlTransport(std::string ca_file) : ca_file_(std::move(ca_file)) { init_curl_once(); }

TransportPtr make_curl_transport() { return std::make_shared<CurlTransport>(); }

Result<Unit, TransportError> CurlTransport::perform(const HttpRequest& request, BodySink& sink,
                                                    std::stop_token stop) {
  using K = TransportError::Kind;
  if (stop.stop_requested()) return fail(terr(K::Aborted, "cancelled"));

  std::string scheme = url_scheme(request.url);
  if (scheme != "https" && !(scheme == "http" && request.allow_http)) {
    return fail(terr(K::InvalidRequest, scheme == "http"
                                            ? "plain http is not allowed for this request"
                                            : "only http and https addresses can be fetched"));
  }
  if (!is_valid_header_name(request.method)) return fail(terr(K::InvalidRequest, "invalid method"));

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (!next) return false;
    (void)header_list.release();
    header_list.reset(next);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    if (!is_valid_header_name(name)) return fail(terr(K::InvalidRequest, "invalid header name"));
    if (!is_valid_header_value(value))
      return fail(terr(K::InvalidRequest, "invalid header value"));
    // libcurl sends "Name;" as a header with an empty value.
    if (!add_header(value.empty() ? name + ";" : name + ": " + value))
      return fail(terr(K::Other, "out of memory"));
  }
  bool has_body = !request.body.empty() || request.method == "POST" || request.method == "PUT";
  if (!has_header(request.headers, "expect")) add_header("Expect:");
  if (has_body && !has_header(request.headers, "content-type")) add_header("Content-Type:");

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return fail(terr(K::Other, "the HTTP client could not be set up"));
  CURL* h = easy.get();

  Exchange ex;
  ex.handle = h;
  ex.sink = &sink;
  ex.stop = stop;

  const char* protocols = request.allow_http ? "http,https" : "https";
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // HTTP/2 by ALPN over TLS, HTTP/1.1 otherwise (negotiated_http2 relies on it).
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file_.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, to_long_ms(request.total_timeout));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, to_long_ms(request.connect_timeout));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, xferinfo_cb);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (has_body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK)
    return fail(terr(K::Other, "the HTTP client could not be set up"));
  CURLM* m = multi.get();
  // Wakes the poll below at once when the caller gives up.
  std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });

  const auto idle_limit = request.read_timeout;
  bool connected = false;
  bool stopped = false;
  bool idle_timeout = false;
  bool multi_failed = false;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      multi_failed = true;
      break;
    }
    if (running == 0) break;
    if (stop.stop_requested()) {
      stopped = true;
      break;
    }
    int wait_ms = 1000;
    if (idle_limit.count() > 0) {
      if (!connected) {
        curl_off_t pre = 0;
        if (curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pre) == CURLE_OK && pre > 0) {
          connected = true;
          // Silence is counted from the moment the connection is up.
          auto now = SteadyClock::now();
          if (ex.last_activity < now) ex.last_activity = now;
        }
      }
      if (connected) {
        auto idle = std::chrono::duration_cast<Millis>(SteadyClock::now() - ex.last_activity);
        if (idle >= idle_limit) {
          idle_timeout = true;
          break;
        }
        auto left = (idle_limit - idle).count();
        if (left < wait_ms) wait_ms = static_cast<int>(left < 1 ? 1 : left);
      } else if (wait_ms > 50) {
        wait_ms = 50;  // look again soon for the connection
      }
    }
    if (curl_multi_poll(m, nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
      multi_failed = true;
      break;
    }
  }

  CURLcode result = CURLE_OK;
  bool done = false;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
      result = msg->data.result;
      done = true;
    }
  }
  curl_multi_remove_handle(m, h);

  if (stopped || (stop.stop_requested() && !done)) return fail(terr(K::Aborted, "cancelled"));
  if (idle_timeout) return fail(terr(K::Timeout, "no data within the read time limit"));
  if (multi_failed || !done) return fail(terr(K::Other, "the HTTP client failed"));
  if (result == CURLE_OK) {
    if (!ex.head_delivered) return fail(terr(K::Other, "the reply had no status line"));
    return Unit{};
  }
  if (ex.sink_stopped) return fail(terr(K::Aborted, "stopped by the receiver"));
  if (result == CURLE_ABORTED_BY_CALLBACK && !stop.stop_requested())
    return fail(terr(K::Other, curl_easy_strerror(result)));
  return fail(map_curl_error(result));
}

}  // namespace mo::api
