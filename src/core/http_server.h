#pragma once
// A small HTTP/1.1 server: one thread per connection (handlers may block for minutes),
// keep-alive, request bodies with a size limit, buffered or streamed (chunked) answers,
// a per-request cancellation token that fires when the client hangs up, and graceful
// shutdown with or without a deadline.
//
// Load a client can put on it is bounded: a request must keep coming, its head whole within
// a time limit counted from the accept or from the end of the previous answer, its body with
// no gap longer than that limit, and at most a few hundred connections are served at once.
// When a new connection would go beyond that, the connection that has waited longest for
// its request (for a body: since its last bytes) makes room for it; when every connection
// is busy with a handler, the newcomer is answered 503. So connections that dribble their
// requests, or sit idle, cannot keep the page's requests out.
//
// Locking: one mutex (mu_) guards the connection table and every connection's phase,
// deadline and `ended` mark, and the counts below; a watcher thread ends connections whose
// head or body is late. A connection is written to by its own thread, except while it waits
// for its request: then the watcher or the accept loop, under the mutex, may answer it and
// shut its socket; its own thread then drops what the client still sends and closes it.
//
// Invariants (under mu_):
// - conns_ holds every connection whose thread has not yet closed it, keyed by its id;
//   the destructor waits until it is empty.
// - liveConns_ is the number of connections in conns_ that have not ended; it never
//   exceeds options_.maxConnections.
// - An ended connection is no longer waited for, answered or counted: only its own thread
//   touches it, to drain and close it.
// - Only a connection waiting for its request (not ended, head or body on its way) can be
//   ended by the watcher or to make room; one whose request is with the handler never is.
// - activeRequests_ counts requests between their read and the end of their answer.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "core/platform.h"

namespace boost::asio {
class io_context;
}

namespace vemora {

struct Request {
  std::string method;
  std::string target;    // as sent: path and query
  std::string protocol = "HTTP/1.1";  // as sent: "HTTP/1.0" or "HTTP/1.1"
  std::string path;      // decoded path, without the query
  std::string rawQuery;  // text after "?", undecoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remoteAddr;
  CancelToken cancel;

  // First value of a query parameter, decoded; empty when absent.
  std::string query(std::string_view name) const;
  // First value of a header, name compared without regard to ASCII case.
  std::string header(std::string_view name) const;

 private:
  mutable std::optional<std::vector<std::pair<std::string, std::string>>> parsedQuery_;
  const std::vector<std::pair<std::string, std::string>>& queryPairs() const;
};

// Collects an answer. Small answers are sent whole with a Content-Length once the handler
// returns; once more than a few tens of KiB are written, or flush() is called, the answer
// goes out as it is written (chunked). The answer to a HEAD request is its head alone: the
// body is counted for Content-Length and never sent, whatever the handler writes.
// Implemented in http_response_write.cpp, beside the server's own answers.
class ResponseWriter {
 public:
  using Sender = std::function<bool(std::string_view bytes)>;
  explicit ResponseWriter(Sender send, bool headOnly = false) : send_(std::move(send)), headOnly_(headOnly) {}

  // Replaces any earlier value of the header.
  void setHeader(std::string_view name, std::string value);
  void removeHeader(std::string_view name);
  std::string header(std::string_view name) const;

  // The first call decides the status; later calls are ignored.
  void writeHeader(int status);
  // Returns false once the client can no longer be reached.
  bool write(std::string_view data);
  bool flush();

  int status() const { return status_ == 0 ? 200 : status_; }
  bool started() const { return status_ != 0; }
  bool headSent() const { return headSent_; }
  bool clientGone() const { return failed_; }
  size_t bodyBytes() const { return bodyBytes_; }

  // Forgets an answer that has not gone out yet (status, body and Content-Type), so an
  // error answer can take its place; false when the head was already sent.
  bool discardUnsent();

  // Sends what is still buffered and ends the answer; called by the server.
  bool finish(bool keepAlive);

 private:
  // The status line and headers; marks the head as sent.
  std::string renderHead(bool chunked, bool keepAlive, size_t contentLength);
  bool sendRaw(std::string_view bytes);

  static constexpr size_t kStreamThreshold = 64 * 1024;

  Sender send_;
  bool headOnly_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string buffer_;
  int status_ = 0;
  bool headSent_ = false;
  bool failed_ = false;
  bool finished_ = false;
  size_t bodyBytes_ = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Starts the thread that serves one connection; throws (std::system_error) when the system
// cannot give one.
using ThreadStarter = std::function<void(std::function<void()> serve)>;

// A send that makes no progress for this long (less than 64 KiB go out) ends its request as
// if the client had hung up, so a client that stops reading cannot keep a request, and the
// locks it holds, alive.
inline constexpr std::chrono::milliseconds kSendStallLimit = std::chrono::seconds(60);

// The headers every answer carries, the server's own answers to requests it cannot read too.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kEveryAnswerHeaders{{
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
}};

// How long the head of a request may take to arrive (and the longest gap in its body), and
// how many connections are served at once (one thread each).
inline constexpr std::chrono::milliseconds kRequestWaitLimit = std::chrono::seconds(10);
inline constexpr size_t kMaxConnections = 256;

struct ServerOptions {
  size_t maxBodyBytes = 8u << 20;
  std::chrono::milliseconds sendStallLimit = kSendStallLimit;
  // Empty: a detached std::thread per connection.
  ThreadStarter startThread = {};
  std::chrono::milliseconds requestWaitLimit = kRequestWaitLimit;
  size_t maxConnections = kMaxConnections;
};

// Why serving ended: `closed` after a graceful shutdown, else the listen or accept error.
struct ServeEnd {
  bool closed = false;
  std::string error;
};

class HttpServer {
 public:
  HttpServer(std::string addr, Handler handler, ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on the address (":8080" means every interface) and serves until shut down.
  ServeEnd listenAndServe();

  // Stops accepting, closes idle connections and waits for running requests to finish;
  // with a deadline, gives up waiting when it passes and reports that as an error.
  std::expected<void, std::string> shutdown(std::optional<std::chrono::milliseconds> deadline);
  // Cancels every running request as if its client had gone away (Request::cancel), so that
  // a shutdown that follows does not wait for long work to finish.
  void cancelRunningRequests() { cancelRunning_ = true; }

  const std::string& addr() const { return addr_; }
  // The port actually bound (useful with port 0); 0 before listening.
  int boundPort() const { return boundPort_; }

 private:
  struct Conn;
  void serveConnection(std::shared_ptr<Conn> conn);
  void forget(const std::shared_ptr<Conn>& conn);
  // Takes a new connection into the table, making room when it is full; false when every
  // connection is busy with a request. Called with mu_ held.
  bool admit(const std::shared_ptr<Conn>& conn);
  // Ends a connection that waits for a request's head or body: answered `status`, unless
  // `onlyIfStarted` and no byte of a request came (an idle connection is closed silently),
  // and its socket shut so its thread wakes to drain and close it. Called with mu_ held.
  void endWaiting(Conn& conn, int status, std::string_view why, bool onlyIfStarted);
  // Notes that bytes of the request came (`headIn`: its whole head); while the body is read,
  // that moves the connection's deadline on. False once the connection has ended.
  bool noteProgress(Conn& conn, bool headIn);
  // The watcher: ends connections whose head or body is late, until the accept loop ends.
  void watchHeads();

  std::string addr_;
  Handler handler_;
  // Owns every socket; lives as long as the server so connections may outlast the accept loop.
  std::unique_ptr<boost::asio::io_context> io_;
  ServerOptions options_;
  std::atomic<bool> cancelRunning_{false};
  std::atomic<bool> shuttingDown_{false};
  std::atomic<SocketHandle> listenFd_{kNoSocket};
  std::atomic<int> boundPort_{0};
  std::mutex mu_;
  std::condition_variable idleCv_;
  std::condition_variable watchCv_;
  bool watching_ = false;
  std::map<long, std::shared_ptr<Conn>> conns_;
  size_t liveConns_ = 0;  // conns_ without those already ended, whose threads are winding down
  long nextConnId_ = 0;
  int activeRequests_ = 0;
};

// Splits "host:port" ("[::1]:80", ":8080"); false when there is no port.
bool splitHostPort(std::string_view addr, std::string& host, std::string& port);

}  // namespace vemora
