// The mock site: a plain HTTP/1.1 server on 127.0.0.1 that serves the test
// pages the main window is driven through, records the user agents and page
// reports it receives, offers one attachment, and hands "/api" to the mock API.
// One request per connection, one thread per connection, no keep-alive.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/result.h"
#include "core/mock/mock_api.h"
#include "core/mock/mock_request.h"
#include "core/mock/socket.h"

namespace mo::mock {

// What the site serves besides its fixed routes: the test-mock program's
// stateful service outside a smoke run. A smoke run's site has none and
// serves exactly its fixed routes. Called from any connection thread.
class SiteExtension {
 public:
  virtual ~SiteExtension() = default;
  // The reply to one request, or none to leave it to the fixed routes.
  virtual std::optional<MockResponse> answer(const MockRequest& request) = 0;
};
using SiteExtensionPtr = std::shared_ptr<SiteExtension>;
// Makes the extension once the site knows its base URL.
using SiteExtensionMaker = std::function<SiteExtensionPtr(const std::string& base_url)>;

// With an extension a request's body is read whole (by its Content-Length)
// up to this size; a longer one is refused with 413.
inline constexpr size_t kMaxExtendedBodyBytes = 96u << 20;

// A list of texts that only grows, behind its own lock ("user agent lock",
// "reports lock"): held only to append one entry or to copy the list.
class RecordList {
 public:
  void append(std::string text);
  std::vector<std::string> copy() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> items_;
};

using RecordListPtr = std::shared_ptr<RecordList>;
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// The connection threads of one site, so that stopping the site can wake and
// join every one of them. Each thread's socket is closed under the set's lock,
// so a shutdown never reaches a descriptor number that was reused elsewhere.
class ConnectionThreads {
 public:
  ConnectionThreads() = default;
  ~ConnectionThreads();
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // Runs `serve(fd)` on a new thread; the socket is closed when it returns.
  // False (socket closed) when no thread could be started.
  template <class Serve>
  bool start(Socket connection, Serve serve);
  // Shuts down every open connection, so blocked reads and writes end now.
  void shutdown_all();
  // Waits for every thread started so far.
  void join_all();
  // Threads started and not yet joined (finished ones are joined on the next start).
  size_t count() const;

 private:
  struct Entry {
    Socket socket;
    std::thread thread;
    bool done = false;
  };
  bool start_thread(Socket connection, std::function<void(int)> serve);
  void reap_finished_locked();

  mutable std::mutex mutex_;
  std::list<Entry> entries_;
};

template <class Serve>
bool ConnectionThreads::start(Socket connection, Serve serve) {
  return start_thread(std::move(connection), std::function<void(int)>(std::move(serve)));
}

// The handle kept by the shell for the whole run. Destroying it (or calling
// `stop_mock_site`) stops the site and joins all its threads.
class MockSite {
 public:
  MockSite(MockSite&&) noexcept = default;
  MockSite& operator=(MockSite&&) = delete;
  MockSite(const MockSite&) = delete;
  MockSite& operator=(const MockSite&) = delete;
  ~MockSite();

  // "http://127.0.0.1:{port}/".
  const std::string& base_url() const { return base_url_; }
  uint16_t port() const { return port_; }
  // When found set after an accepted connection, the listener closes that
  // connection unanswered and ends.
  const StopFlag& stop_flag() const { return stop_; }
  // The service beyond the fixed routes (null in a smoke run).
  const SiteExtensionPtr& extension() const { return extension_; }

 private:
  MockSite() = default;
  friend Result<MockSite, IoError> try_start_mock_site(const SiteExtensionMaker& make_extension);
  friend std::vector<std::string> mock_site_reports(const MockSite& site);
  friend std::vector<std::string> mock_site_user_agents(const MockSite& site);
  friend void stop_mock_site(MockSite& site);

  std::string base_url_;
  uint16_t port_ = 0;
  StopFlag stop_;
  RecordListPtr user_agents_;
  RecordListPtr reports_;
  SiteExtensionPtr extension_;
  std::unique_ptr<ConnectionThreads> connections_;
  Socket listener_;
  std::thread accept_thread_;
};

// Binds 127.0.0.1 with a port the system picks and starts the listener
// thread; returns at once. A failure to start is fatal to the program
// ("the mock site starts"). `make_extension`, when given, is called with the
// base URL before the first connection is accepted.
MockSite start_mock_site(const SiteExtensionMaker& make_extension = {});
// The same, with the failure as a value (for tests and callers that report it).
Result<MockSite, IoError> try_start_mock_site(const SiteExtensionMaker& make_extension = {});

// Copies of the recorded lists, in arrival order.
std::vector<std::string> mock_site_reports(const MockSite& site);
std::vector<std::string> mock_site_user_agents(const MockSite& site);

// Sets the stop flag, wakes the listener, closes every open connection and
// joins every thread of the site. Safe to call more than once.
void stop_mock_site(MockSite& site);

// The listener thread's body: accepts until the stop flag is found set after
// an accept, one connection thread per accepted connection.
void mock_server_accept_loop(int listener, const StopFlag& stop, const RecordListPtr& user_agents,
                             const RecordListPtr& reports, ConnectionThreads& connections,
                             const SiteExtensionPtr& extension = nullptr);

// Reads one request (2 s receive time-out, 1024-byte reads, at most the first
// 16384 bytes or up to the blank line) and answers it. With an extension the
// body announced by Content-Length is read as well and the extension is
// asked first. Errors mean no (or a partial) reply; the caller closes the
// connection either way.
Result<Unit, IoError> serve_mock_site_connection(int connection, const RecordListPtr& user_agents,
                                                 const RecordListPtr& reports,
                                                 const SiteExtensionPtr& extension = nullptr);

}  // namespace mo::mock
