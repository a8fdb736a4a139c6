/*
 * Runs a small HTTP server on a local port the system picks, with one thread accepting and one
 * thread for each connection. A request is read up to its blank line, offered to the extension if
 * there is one, and otherwise answered from the fixed routes; each connection carries one request
 * and is then closed. The threads share the stop flag, the two record lists and the extension
 * through shared pointers, so a site can be moved while they run. Stopping has a strict order: set
 * the flag, wake and join the accept thread, then wake and join the connections, then close the
 * listener.
 */
#include "core/mock/mock_site.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <glib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/mock/mock_api.h"
#include "core/mock/mock_config.h"
#include "core/mock/mock_pages.h"
#include "core/mock/request_text.h"

namespace mo::mock {

namespace {

constexpr int kListenBacklog = 128;
constexpr size_t kReadChunk = 1024;
// Reading stops once this much has arrived without a blank line; the request
// is then answered from what was read.
constexpr size_t kMaxRequestBytes = 16384;
// Applies to each single recv, not to the request as a whole.
constexpr time_t kReceiveTimeoutSeconds = 2;

// Reads until the blank line after the head, the size cap, or the peer's end.
// Content-Length is never consulted: the body is whatever came with the head.
Result<std::string, IoError> read_request(int fd) {
  std::string buffer;
  char chunk[kReadChunk];
  for (;;) {
    // The whole buffer is searched each time, because the four bytes of the blank line may be
    // split between two chunks.
    if (buffer.size() >= 4 && buffer.find("\r\n\r\n") != std::string::npos) break;
    // Tested before a read, not after, so the buffer can pass the cap by almost one chunk: 16,383
    // bytes plus 1,024 gives at most 17,407.
    if (buffer.size() >= kMaxRequestBytes) break;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // An expired receive timeout also ends here, as EAGAIN, so a silent peer gets no reply.
      return fail(IoError::os(IoError::Kind::Read, errno));
    }
    // The peer has finished sending; what came so far is returned, even if it is empty or only
    // part of a head.
    if (n == 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  return buffer;
}

// Method and target from the request line; a missing target is "/".
std::string_view request_target(const std::vector<std::string_view>& lines) {
  // For "GET /ua?x=1 HTTP/1.1" the result is "/ua?x=1". It is a view into the caller's text, which
  // must outlive it.
  if (lines.empty()) return "/";
  constexpr std::string_view ws = " \t\n\v\f\r";
  std::string_view line = lines.front();
  size_t method_begin = line.find_first_not_of(ws);
  if (method_begin == std::string_view::npos) return "/";
  size_t method_end = line.find_first_of(ws, method_begin);
  if (method_end == std::string_view::npos) return "/";
  size_t target_begin = line.find_first_not_of(ws, method_end);
  if (target_begin == std::string_view::npos) return "/";
  size_t target_end = line.find_first_of(ws, target_begin);
  return line.substr(target_begin, target_end == std::string_view::npos
                                       ? std::string_view::npos
                                       : target_end - target_begin);
}

std::string user_agent_of(const std::vector<std::string_view>& lines) {
  // The first matching header wins. Without one the result is empty, and the /ua route still
  // records that empty entry.
  for (std::string_view line : lines) {
    if (auto value = header_line_value(line, "user-agent")) return std::string(*value);
  }
  return {};
}

Result<Unit, IoError> write_site_reply(int fd, std::string_view status,
                                       std::string_view content_type,
                                       std::string_view extra_headers, std::string_view body) {
  // `extra_headers` goes in directly before Content-Length, so it must be empty or consist of
  // whole lines ending in "\r\n". The length counts bytes of the body, not characters.
  return write_all(fd, fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\n{}Content-Length: {}\r\n"
                                   "Connection: close\r\n\r\n{}",
                                   status, content_type, extra_headers, body.size(), body));
}

Result<Unit, IoError> ok_text(int fd) { return write_site_reply(fd, "200 OK", "text/plain", "", "ok"); }

// The rest of a body announced by Content-Length, after the bytes of it that
// came with the head: false (with 413 sent) when it is over the cap.
Result<bool, IoError> read_body_rest(int fd, std::string& raw, size_t head_end) {
  size_t length = 0;
  for (std::string_view line : request_lines(std::string_view(raw).substr(0, head_end))) {
    // A missing or non-numeric value counts as 0; if the header is repeated, the last one decides.
    if (auto value = header_line_value(line, "content-length"))
      length = static_cast<size_t>(text::parse_u64_strict(*value).value_or(0));
  }
  // Checked before anything more is read, which bounds the memory used and keeps the sum below
  // from overflowing.
  if (length > kMaxExtendedBodyBytes) {
    MO_TRY(write_mock_response(fd, json_response(413, json::SortedJson{{"detail", "Too large"}})));
    return false;
  }
  // The 4 is the blank line itself: a head ending at offset 100 with a length of 50 needs 154
  // bytes in all.
  const size_t want = head_end + 4 + length;
  char chunk[16384];
  while (raw.size() < want) {
    ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, want - raw.size()), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::os(IoError::Kind::Read, errno));
    }
    // A body cut short by the peer is still passed on, as long as it got.
    if (n == 0) break;
    raw.append(chunk, static_cast<size_t>(n));
  }
  // The first read may have brought more than was announced. Cutting `raw` here means the fixed
  // routes see the trimmed request too; with no Content-Length nothing is left after the blank
  // line.
  if (raw.size() > want) raw.resize(want);
  return true;
}

// Asks the extension about a request whose head (and body) are in `raw`.
std::optional<MockResponse> ask_extension(SiteExtension& extension, std::string_view raw,
                                          size_t head_end) {
  auto request = parse_request_head(raw.substr(0, head_end));
  // A head that cannot be parsed is treated like one the extension declines: the fixed routes
  // answer it.
  if (!request) return std::nullopt;
  request->body = std::string(raw.substr(std::min(raw.size(), head_end + 4)));
  return extension.answer(*request);
}

[[noreturn]] void fatal(std::string_view message) {
  logf("{}", message);
  std::abort();
}

}  // namespace

// ---------------------------------------------------------------- records

void RecordList::append(std::string text) {
  std::lock_guard lock(mutex_);
  items_.push_back(std::move(text));
}

std::vector<std::string> RecordList::copy() const {
  std::lock_guard lock(mutex_);
  return items_;
}

// ---------------------------------------------------------------- connection threads

ConnectionThreads::~ConnectionThreads() {
  // Shutting the sockets down first ends reads that are still blocked, so the join does not have
  // to wait for their peers.
  shutdown_all();
  join_all();
}

bool ConnectionThreads::start_thread(Socket connection, std::function<void(int)> serve) {
  std::lock_guard lock(mutex_);
  // Finished threads are collected only when a new connection starts or at the final join, so the
  // list may hold ended entries in between.
  reap_finished_locked();
  // The thread keeps this iterator for its whole life, which needs a list: erasing or adding other
  // entries leaves it valid.
  auto entry = entries_.emplace(entries_.end());
  entry->socket = std::move(connection);
  const int fd = entry->socket.fd();
  try {
    // The lock is held until this function returns, so even a thread that finishes at once cannot
    // mark its entry done before `thread` has been assigned. `serve` itself runs without the lock.
    entry->thread = std::thread([this, entry, fd, serve = std::move(serve)] {
      serve(fd);
      std::lock_guard done_lock(mutex_);
      // Closed under the lock together with setting `done`, so shutdown_all cannot act on a
      // descriptor number that has already been freed and given to something else.
      entry->socket.close();
      entry->done = true;
    });
  } catch (const std::system_error&) {
    entries_.erase(entry);  // closes the connection unanswered
    return false;
  }
  return true;
}

void ConnectionThreads::reap_finished_locked() {
  // A finished thread has released the lock for the last time, so joining it
  // here only waits for it to return.
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->done) {
      it->thread.join();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void ConnectionThreads::shutdown_all() {
  std::lock_guard lock(mutex_);
  for (Entry& entry : entries_) {
    // Only shut down, not closed: a blocked recv then returns, and the serving thread closes its
    // own socket.
    if (!entry.done && entry.socket.valid()) ::shutdown(entry.socket.fd(), SHUT_RDWR);
  }
}

void ConnectionThreads::join_all() {
  std::list<Entry> taken;
  {
    std::lock_guard lock(mutex_);
    // Splicing moves the list nodes themselves, so the iterators held by running threads stay
    // valid and now point into `taken`.
    taken.splice(taken.end(), entries_);
  }
  // Not under the lock: a finishing thread takes it to close its socket.
  for (Entry& entry : taken) {
    if (entry.thread.joinable()) entry.thread.join();
  }
}

size_t ConnectionThreads::count() const {
  std::lock_guard lock(mutex_);
  // Includes threads that have finished but are not yet collected.
  return entries_.size();
}

// ---------------------------------------------------------------- the site

MockSite::~MockSite() { stop_mock_site(*this); }

Result<MockSite, IoError> try_start_mock_site(const SiteExtensionMaker& make_extension) {
  // Close-on-exec keeps the listener out of any program this process starts.
  Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return fail(IoError::os(IoError::Kind::Socket, errno));

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;  // the system picks a free port
  const std::string host(mock_site_host);
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
    return fail(IoError::os(IoError::Kind::Bind, EINVAL));
  if (::bind(listener.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return fail(IoError::os(IoError::Kind::Bind, errno));
  if (::listen(listener.fd(), kListenBacklog) != 0)
    return fail(IoError::os(IoError::Kind::Listen, errno));

  sockaddr_in bound{};
  socklen_t bound_size = sizeof bound;
  if (::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&bound), &bound_size) != 0)
    return fail(IoError::os(IoError::Kind::Address, errno));
  char bound_host[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &bound.sin_addr, bound_host, sizeof bound_host))
    return fail(IoError::os(IoError::Kind::Address, errno));

  MockSite site;
  site.port_ = ntohs(bound.sin_port);
  site.base_url_ = fmt::format("http://{}/", fmt::format("{}:{}", bound_host, site.port_));
  if (!g_uri_is_valid(site.base_url_.c_str(), G_URI_FLAGS_NONE, nullptr))
    fatal("socket address is a URL");
  // The flag, the lists and the connection set live on the heap, so their addresses stay the same
  // when the site is moved to the caller.
  site.stop_ = std::make_shared<std::atomic<bool>>(false);
  site.user_agents_ = std::make_shared<RecordList>();
  site.reports_ = std::make_shared<RecordList>();
  site.connections_ = std::make_unique<ConnectionThreads>();
  site.listener_ = std::move(listener);
  // Made once the address is known and before the accept thread starts, so the first request
  // already finds it.
  if (make_extension) site.extension_ = make_extension(site.base_url_);

  try {
    // Captures the parts and not `site`, which is a local about to be moved out.
    site.accept_thread_ =
        std::thread([fd = site.listener_.fd(), stop = site.stop_, user_agents = site.user_agents_,
                     reports = site.reports_, connections = site.connections_.get(),
                     extension = site.extension_] {
          mock_server_accept_loop(fd, stop, user_agents, reports, *connections, extension);
        });
  } catch (const std::system_error& e) {
    return fail(IoError::os(IoError::Kind::Thread, e.code().value()));
  }
  return site;
}

MockSite start_mock_site(const SiteExtensionMaker& make_extension) {
  auto site = try_start_mock_site(make_extension);
  if (!site) fatal(fmt::format("the mock site starts: {}", site.error().display()));
  // A start that fails ends the program above, so the caller always gets a running site.
  return std::move(*site);
}

std::vector<std::string> mock_site_reports(const MockSite& site) {
  // A copy taken under the list's lock, so requests may go on adding entries; a moved-from site
  // gives an empty list.
  return site.reports_ ? site.reports_->copy() : std::vector<std::string>{};
}

std::vector<std::string> mock_site_user_agents(const MockSite& site) {
  return site.user_agents_ ? site.user_agents_->copy() : std::vector<std::string>{};
}

void stop_mock_site(MockSite& site) {
  if (!site.stop_) return;  // moved from
  // Must come before the shutdown: an accept woken without the flag set would simply be tried
  // again, and the join below would not return.
  site.stop_->store(true);
  // Wakes a blocked accept (it then fails, finds the flag and ends).
  if (site.listener_.valid()) ::shutdown(site.listener_.fd(), SHUT_RDWR);
  if (site.accept_thread_.joinable()) site.accept_thread_.join();
  // No new connection threads from here on: wake and join the running ones.
  if (site.connections_) {
    site.connections_->shutdown_all();
    site.connections_->join_all();
  }
  // Closed last, when no thread can still be accepting on this descriptor number.
  site.listener_.close();
}

void mock_server_accept_loop(int listener, const StopFlag& stop, const RecordListPtr& user_agents,
                             const RecordListPtr& reports, ConnectionThreads& connections,
                             const SiteExtensionPtr& extension) {
  for (;;) {
    Socket connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    // Tested after every accept, failed ones included, so a stop takes effect
    // on the next wake-up; a connection accepted then is closed unanswered.
    if (stop->load()) return;
    // An interrupted or failed accept is simply tried again.
    if (!connection.valid()) continue;
    bool started = connections.start(std::move(connection),
                                     [user_agents, reports, extension](int fd) {
                                       // Errors only end this connection.
                                       (void)serve_mock_site_connection(fd, user_agents, reports,
                                                                        extension);
                                     });
    if (!started) {
      logf("failed to spawn thread");
      return;
    }
  }
}

Result<Unit, IoError> serve_mock_site_connection(int connection, const RecordListPtr& user_agents,
                                                 const RecordListPtr& reports,
                                                 const SiteExtensionPtr& extension) {
  timeval timeout{};
  timeout.tv_sec = kReceiveTimeoutSeconds;
  // Set before the first read, so it also covers the rest of the body.
  if (::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
    return fail(IoError::os(IoError::Kind::SocketOption, errno));

  MO_TRY_ASSIGN(std::string raw, read_request(connection));
  if (extension) {
    // A request without a blank line, because the cap was reached or the peer ended, skips the
    // extension and goes straight to the fixed routes.
    if (size_t head_end = raw.find("\r\n\r\n"); head_end != std::string::npos) {
      MO_TRY_ASSIGN(bool whole, read_body_rest(connection, raw, head_end));
      if (!whole) return Unit{};
      // The extension is asked first, so its answer replaces that of a fixed route with the same
      // path.
      if (auto reply = ask_extension(*extension, raw, head_end))
        return write_mock_response(connection, *reply);
    }
  }
  // The extension has had the raw bytes; from here on the text is valid UTF-8. The lines, target,
  // path and query are all views into `text`, so it must stay alive and unchanged until the reply
  // is written.
  const std::string text = text::to_valid_utf8(raw);
  const std::vector<std::string_view> lines = request_lines(text);

  const std::string_view target = request_target(lines);
  const size_t question = target.find('?');
  // Split at the first '?': "/smoke/report?a=1?b" gives the path "/smoke/report" and the query
  // "a=1?b". With no '?' the path is the whole target.
  const std::string_view path = target.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);

  // The slash in the prefix test keeps a path such as "/apix" out of the API.
  if (path == "/api" || path.starts_with("/api/"))
    return write_mock_response(connection, answer_mock_api_request(text, path, query));
  if (path == "/")
    return write_site_reply(connection, "200 OK", "text/html; charset=utf-8", "", mock_root_page());
  if (path == "/ua") {
    user_agents->append(user_agent_of(lines));
    return ok_text(connection);
  }
  if (path == "/health") return ok_text(connection);
  if (path == "/smoke/report") {
    // The query is recorded as it came, without percent-decoding, and is empty when there was
    // none.
    reports->append(std::string(query));
    return ok_text(connection);
  }
  if (path == "/smoke-cookies")
    return write_site_reply(connection, "200 OK", "text/html; charset=utf-8", "",
                            mock_cookie_page());
  // The path must be exactly one slash and the file name; comparing the sizes first allows for
  // that slash.
  if (path.size() == smoke_download_name.size() + 1 && path.starts_with('/') &&
      path.substr(1) == smoke_download_name) {
    return write_site_reply(
        connection, "200 OK", "text/plain",
        fmt::format("Content-Disposition: attachment; filename=\"{}\"\r\n", smoke_download_name),
        "attachment body");
  }
  return write_site_reply(connection, "404 Not Found", "text/plain", "", "not found");
}

}  // namespace mo::mock
