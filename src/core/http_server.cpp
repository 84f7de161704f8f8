#include "core/http_server.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <thread>

#include "core/http_request_read.h"
#include "core/http_response_write.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/text.h"

namespace vemora {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// ---- Request -------------------------------------------------------------------------

const std::vector<std::pair<std::string, std::string>>& Request::queryPairs() const {
  if (!parsedQuery_) {
    parsedQuery_.emplace();
    for (auto part : splitOn(rawQuery, '&')) {
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string key, value;
      if (!queryUnescape(part.substr(0, eq), key)) continue;
      if (eq != std::string_view::npos && !queryUnescape(part.substr(eq + 1), value)) continue;
      parsedQuery_->emplace_back(std::move(key), std::move(value));
    }
  }
  return *parsedQuery_;
}

std::string Request::query(std::string_view name) const {
  for (const auto& [k, v] : queryPairs()) {
    if (k == name) return v;
  }
  return {};
}

std::string Request::header(std::string_view name) const {
  std::string want = toLowerASCII(name);
  for (const auto& [k, v] : headers) {
    if (toLowerASCII(k) == want) return v;
  }
  return {};
}

// ---- HttpServer ----------------------------------------------------------------------

struct HttpServer::Conn {
  enum class Phase {
    awaitingHead,  // waiting for (the rest of) a request's head
    readingBody,   // the head is in, the body is on its way
    serving,       // a request read, answered or being answered
  };
  long id = 0;
  tcp::socket socket;
  Phase phase = Phase::awaitingHead;
  // While waiting: since the head was first awaited, or since the body's last bytes came.
  std::chrono::steady_clock::time_point waitingSince;
  // While waiting: when the watcher ends the connection unless the head is in, or, for a
  // body, unless more of it has come.
  std::chrono::steady_clock::time_point deadline;
  std::atomic<bool> headStarted{false};  // a byte of the awaited request has come
  bool ended = false;                    // ended while waiting: its thread only drains and closes it
  bool waiting() const { return !ended && phase != Phase::serving; }
  explicit Conn(tcp::socket s) : socket(std::move(s)) {}
};

bool splitHostPort(std::string_view addr, std::string& host, std::string& port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(addr.substr(0, colon));
  port = std::string(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return true;
}

HttpServer::HttpServer(std::string addr, Handler handler, ServerOptions options)
    : addr_(std::move(addr)),
      handler_(std::move(handler)),
      io_(std::make_unique<net::io_context>()),
      options_(std::move(options)) {
  if (!options_.startThread) {
    options_.startThread = [](std::function<void()> serve) { std::thread(std::move(serve)).detach(); };
  }
}

HttpServer::~HttpServer() {
  // Connection threads refer to this server until they end: close what is left and wait.
  shuttingDown_ = true;
  std::unique_lock lock(mu_);
  for (auto& [id, conn] : conns_) interruptSocket(conn->socket.native_handle());
  idleCv_.wait(lock, [&] { return conns_.empty(); });
}

namespace {

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// The text of a socket error. The conditions an operator meets are worded alike on every
// system (Windows may know them by number only).
std::string socketErrorText(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  if (ec == errc::address_in_use) return "address already in use";
  if (ec == errc::address_not_available) return "cannot assign requested address";
  if (ec == errc::permission_denied) return "permission denied";
  return lowerFirst(ec.message());
}

// Binds a listening socket; error texts read "listen tcp ADDR: bind: address already in use".
std::expected<tcp::acceptor, std::string> listenOn(net::io_context& io, const std::string& addr) {
  std::string host, port;
  if (!splitHostPort(addr, host, port)) {
    return std::unexpected("listen tcp " + addr + ": address " + addr + ": missing port in address");
  }
  boost::system::error_code ec;
  tcp::resolver resolver(io);
  tcp::endpoint endpoint;
  if (host.empty()) {
    long long portNumber = 0;
    if (!parseInt64(port, portNumber) || portNumber < 0 || portNumber > 65535) {
      return std::unexpected("listen tcp " + addr + ": unknown port");
    }
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(portNumber));
  } else {
    auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec || results.empty()) {
      return std::unexpected("listen tcp " + addr + ": lookup " + host + ": " + lowerFirst(ec.message()));
    }
    endpoint = results.begin()->endpoint();
  }
  tcp::acceptor acceptor(io);
  acceptor.open(endpoint.protocol(), ec);
  if (ec && host.empty()) {
    // No IPv6 on this machine: all IPv4 interfaces instead.
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
    ec.clear();
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return std::unexpected("listen tcp " + addr + ": socket: " + socketErrorText(ec));
  if (endpoint.protocol() == tcp::v6() && host.empty()) acceptor.set_option(net::ip::v6_only(false), ec);
  prepareListeningSocket(acceptor.native_handle());
  acceptor.bind(endpoint, ec);
  if (ec) return std::unexpected("listen tcp " + addr + ": bind: " + socketErrorText(ec));
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("listen tcp " + addr + ": listen: " + socketErrorText(ec));
  return acceptor;
}

std::string remoteOf(tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return {};
  auto address = ep.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// The socket as a request is read from it, telling `arrived` whenever bytes come.
class NotingStream {
 public:
  using executor_type = tcp::socket::executor_type;
  NotingStream(tcp::socket& socket, std::function<void()> arrived) : socket_(socket), arrived_(std::move(arrived)) {}
  executor_type get_executor() { return socket_.get_executor(); }
  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    size_t n = socket_.read_some(buffers, ec);
    if (n > 0) arrived_();
    return n;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    size_t n = socket_.read_some(buffers);
    if (n > 0) arrived_();
    return n;
  }

 private:
  tcp::socket& socket_;
  std::function<void()> arrived_;
};

}  // namespace

ServeEnd HttpServer::listenAndServe() {
  ignoreBrokenPipes();
  if (shuttingDown_) return {true, {}};
  auto acceptor = listenOn(*io_, addr_);
  if (!acceptor) return {false, acceptor.error()};
  listenFd_ = acceptor->native_handle();
  boost::system::error_code portEc;
  boundPort_ = acceptor->local_endpoint(portEc).port();
  // A shutdown that raced with the bind above must still end the accept loop.
  if (shuttingDown_) interruptSocket(listenFd_);
  {
    std::lock_guard lock(mu_);
    watching_ = true;
  }
  std::thread watcher([this] { watchHeads(); });
  struct StopWatcher {
    HttpServer& server;
    std::thread& thread;
    ~StopWatcher() {
      {
        std::lock_guard lock(server.mu_);
        server.watching_ = false;
      }
      server.watchCv_.notify_all();
      thread.join();
    }
  } stopWatcher{*this, watcher};

  for (;;) {
    tcp::socket socket(*io_);
    boost::system::error_code ec;
    acceptor->accept(socket, ec);
    if (shuttingDown_) return {true, {}};
    if (ec) {
      if (ec == net::error::connection_aborted || ec == net::error::interrupted ||
          ec == net::error::no_buffer_space || ec == net::error::no_descriptors) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      return {false, "accept tcp " + addr_ + ": " + socketErrorText(ec)};
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<Conn>(std::move(socket));
    bool admitted = false;
    {
      std::lock_guard lock(mu_);
      admitted = admit(conn);
    }
    if (!admitted) {
      refuseBusy(conn->socket);
      continue;
    }
    try {
      options_.startThread([this, conn] { serveConnection(conn); });
    } catch (const std::exception& e) {
      // Out of threads or memory: this connection is refused, the others are served on.
      logf("http: connection from {} refused: {}", remoteOf(conn->socket), e.what());
      forget(conn);
    }
  }
}

void HttpServer::forget(const std::shared_ptr<Conn>& conn) {
  boost::system::error_code ec;
  // Notified under the lock: the destructor may free the server as soon as it sees the
  // last connection gone.
  std::lock_guard lock(mu_);
  conn->socket.close(ec);
  if (conns_.erase(conn->id) > 0 && !conn->ended) --liveConns_;
  conn->ended = true;
  idleCv_.notify_all();
}

bool HttpServer::admit(const std::shared_ptr<Conn>& conn) {
  if (liveConns_ >= options_.maxConnections) {
    Conn* longest = nullptr;
    for (const auto& [id, c] : conns_) {
      if (!c->waiting()) continue;
      if (!longest || c->waitingSince < longest->waitingSince) longest = c.get();
    }
    if (!longest) return false;
    // A client whose request is on its way reads why, rather than a closed connection.
    endWaiting(*longest, 503, kBusyText, false);
  }
  auto now = std::chrono::steady_clock::now();
  conn->id = nextConnId_++;
  conn->waitingSince = now;
  conn->deadline = now + options_.requestWaitLimit;
  conns_[conn->id] = conn;
  ++liveConns_;
  return true;
}

void HttpServer::endWaiting(Conn& conn, int status, std::string_view why, bool onlyIfStarted) {
  conn.ended = true;
  --liveConns_;
  SocketHandle fd = conn.socket.native_handle();
  if (conn.headStarted || !onlyIfStarted) (void)sendNow(fd, plainAnswer(status, why, false));
  interruptSocket(fd);
}

void HttpServer::watchHeads() {
  auto tick = std::clamp<std::chrono::milliseconds>(options_.requestWaitLimit / 4, std::chrono::milliseconds(10),
                                                    std::chrono::milliseconds(250));
  std::unique_lock lock(mu_);
  while (watching_) {
    auto now = std::chrono::steady_clock::now();
    for (const auto& [id, conn] : conns_) {
      if (!conn->waiting() || conn->deadline > now) continue;
      bool body = conn->phase == Conn::Phase::readingBody;
      endWaiting(*conn, 408, body ? "request body not received in time" : "request head not received in time", true);
    }
    watchCv_.wait_for(lock, tick);
  }
}

bool HttpServer::noteProgress(Conn& conn, bool headIn) {
  conn.headStarted = true;
  std::lock_guard lock(mu_);
  if (conn.ended) return false;
  if (headIn) conn.phase = Conn::Phase::readingBody;
  if (conn.phase == Conn::Phase::readingBody) {
    auto now = std::chrono::steady_clock::now();
    conn.waitingSince = now;
    conn.deadline = now + options_.requestWaitLimit;
  }
  return true;
}

void HttpServer::serveConnection(std::shared_ptr<Conn> conn) {
  boost::beast::flat_buffer buffer;
  std::string remote = remoteOf(conn->socket);
  SocketHandle fd = conn->socket.native_handle();
  bool endedWaiting = false;
  for (;;) {
    NotingStream stream(conn->socket, [this, &conn] { noteProgress(*conn, false); });
    RequestRead read =
        readRequest(stream, buffer, options_.maxBodyBytes, [this, &conn] { return noteProgress(*conn, true); });
    {
      std::lock_guard lock(mu_);
      endedWaiting = conn->ended;  // answered by the watcher, or to make room
      if (endedWaiting) break;
      conn->phase = Conn::Phase::serving;
    }
    if (read.end == RequestReadEnd::tooLarge) {
      answerPlain(conn->socket, 400, "request body too large", read.head);
      break;
    }
    if (read.end == RequestReadEnd::malformed) {
      answerPlain(conn->socket, 400, "malformed request", read.head);
      break;
    }
    if (!read.request) break;
    {
      std::lock_guard lock(mu_);
      if (shuttingDown_) break;
      ++activeRequests_;
    }

    Request& req = *read.request;
    req.remoteAddr = remote;
    req.cancel = CancelToken([this, fd] { return cancelRunning_ || socketPeerGone(fd); });
    bool keepAlive = read.keepAlive;

    ResponseWriter w([this, fd, &req](std::string_view bytes) {
      if (sendWithStallLimit(fd, bytes, options_.sendStallLimit)) return true;
      req.cancel.cancel();  // a client we cannot reach is a client that has gone
      return false;
    }, req.method == "HEAD");
    try {
      handler_(w, req);
    } catch (...) {
      // The router answers failures itself; this only keeps a stray exception from
      // taking the process down.
      w.writeHeader(500);
    }
    bool ok = w.finish(keepAlive && !shuttingDown_);
    {
      std::lock_guard lock(mu_);
      --activeRequests_;
      auto now = std::chrono::steady_clock::now();
      conn->phase = Conn::Phase::awaitingHead;
      conn->waitingSince = now;
      conn->deadline = now + options_.requestWaitLimit;
      conn->headStarted = buffer.size() > 0;  // a pipelined request already began
    }
    idleCv_.notify_all();
    if (!ok || !keepAlive || shuttingDown_) break;
  }
  if (endedWaiting) discardRest(conn->socket);
  forget(conn);
}

std::expected<void, std::string> HttpServer::shutdown(std::optional<std::chrono::milliseconds> deadline) {
  shuttingDown_ = true;
  SocketHandle fd = listenFd_.load();
  if (fd != kNoSocket) interruptSocket(fd);
  std::unique_lock lock(mu_);
  for (auto& [id, conn] : conns_) {
    if (conn->phase != Conn::Phase::serving) interruptSocket(conn->socket.native_handle());
  }
  auto done = [&] { return activeRequests_ == 0; };
  if (!deadline) {
    idleCv_.wait(lock, done);
    return {};
  }
  if (!idleCv_.wait_for(lock, *deadline, done)) {
    return std::unexpected(std::string("shutdown timed out with requests still running"));
  }
  return {};
}

}  // namespace vemora
