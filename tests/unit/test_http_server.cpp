#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/http_client.h"
#include "core/http_server.h"
#include "captured_log.h"

using namespace vemora;
using namespace std::chrono_literals;

namespace {

// A server on a free loopback port, served on its own thread for the life of the fixture.
class ServerFixture : public ::testing::Test {
 protected:
  void start(Handler handler, ServerOptions options = {.maxBodyBytes = 1024}) {
    server_ = std::make_unique<HttpServer>("127.0.0.1:0", std::move(handler), std::move(options));
    serving_ = std::async(std::launch::async, [this] { return server_->listenAndServe(); });
    while (server_->boundPort() == 0) std::this_thread::sleep_for(1ms);
  }
  void TearDown() override {
    if (server_) {
      (void)server_->shutdown(2s);
      serving_.wait();
    }
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->boundPort()) + path;
  }

  // Sends raw bytes on a new connection and reads until the server closes it.
  std::string exchange(const std::string& bytes) const {
    namespace net = boost::asio;
    net::io_context io;
    net::ip::tcp::socket s(io);
    s.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server_->boundPort())});
    boost::system::error_code ec;
    net::write(s, net::buffer(bytes), ec);
    std::string got;
    net::read(s, net::dynamic_buffer(got), ec);
    return got;
  }

  // A connection that has sent `bytes` and waits.
  std::unique_ptr<boost::asio::ip::tcp::socket> openWith(boost::asio::io_context& io, const std::string& bytes) const {
    namespace net = boost::asio;
    auto s = std::make_unique<net::ip::tcp::socket>(io);
    s->connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server_->boundPort())});
    if (!bytes.empty()) net::write(*s, net::buffer(bytes));
    return s;
  }
  // What the server sends on the connection until it closes it; a connection it keeps open
  // for long is cut, its text marked, so that a test fails rather than hangs.
  static std::string readToClose(boost::asio::ip::tcp::socket& s) {
    std::string got;
    boost::system::error_code ec;
    auto reading = std::async(std::launch::async, [&] { boost::asio::read(s, boost::asio::dynamic_buffer(got), ec); });
    if (reading.wait_for(30s) == std::future_status::ready) return got;
    s.shutdown(boost::asio::socket_base::shutdown_both, ec);
    reading.wait();
    return got + "<left open>";
  }

  std::unique_ptr<HttpServer> server_;
  std::future<ServeEnd> serving_;
  HttpClient client_{10s};
};

}  // namespace

TEST_F(ServerFixture, LargeAnswersAreStreamedWhole) {
  start([](ResponseWriter& w, Request&) {
    for (int i = 0; i < 2000; ++i) w.write(std::string(100, static_cast<char>('a' + i % 26)));
  });
  auto res = client_.send({"GET", url("/x"), {}, {}});
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->header("Transfer-Encoding"), "chunked");
  ASSERT_EQ(res->body.size(), 200000u);
  EXPECT_EQ(res->body.substr(199900, 3), std::string(3, static_cast<char>('a' + 1999 % 26)));
}

TEST_F(ServerFixture, HeadAnswersCarryNoBody) {
  start([](ResponseWriter& w, Request& r) {
    if (r.path == "/json") {
      w.setHeader("Content-Type", "application/json; charset=utf-8");
      w.writeHeader(404);
      w.write("{\"error\":\"x\"}\n");
    } else if (r.path == "/redirect") {
      w.setHeader("Location", "/json");
      w.writeHeader(301);
    } else if (r.path == "/streamed") {
      w.write("first");
      w.flush();
      w.write(std::string(200000, 'x'));
    }
  });
  struct Case {
    const char* path;
    const char* head;  // the answer's status line and Content-Length
  } cases[] = {
      {"/json", "HTTP/1.1 404 Not Found\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 14\r\n"},
      {"/redirect", "HTTP/1.1 301 Moved Permanently\r\nLocation: /json\r\nContent-Length: 0\r\n"},
      {"/streamed", "HTTP/1.1 200 OK\r\nContent-Length: 200005\r\n"},
  };
  for (const auto& c : cases) {
    // HEAD, then GET on the same connection: the second answer follows the first head at once.
    std::string wire = exchange("HEAD " + std::string(c.path) + " HTTP/1.1\r\nHost: a\r\n\r\nGET /json HTTP/1.1\r\nHost: a\r\n"
                                "Connection: close\r\n\r\n");
    EXPECT_EQ(wire, std::string(c.head) + "\r\n" +
                        "HTTP/1.1 404 Not Found\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 14\r\n"
                        "Connection: close\r\n\r\n{\"error\":\"x\"}\n")
        << c.path;
  }
  // An early refusal of a HEAD request has no body either.
  std::string refused = exchange("HEAD /json HTTP/1.1\r\nHost: a\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'x'));
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 400 Bad Request\r\n")) << refused;
  EXPECT_TRUE(refused.ends_with("Connection: close\r\n\r\n")) << refused;
}

TEST_F(ServerFixture, AConnectionWithoutAThreadIsRefusedAndServingGoesOn) {
  std::atomic<int> refusals{3};
  ServerOptions options{.maxBodyBytes = 1024};
  options.startThread = [&refusals](std::function<void()> serve) {
    if (refusals.fetch_sub(1) > 0) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
    }
    std::thread(std::move(serve)).detach();
  };
  ::testing::internal::CaptureStderr();
  start([](ResponseWriter& w, Request&) { w.write("served"); }, std::move(options));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(exchange("GET /x HTTP/1.1\r\nHost: a\r\n\r\n"), "") << "closed unanswered";
  auto res = client_.send({"GET", url("/x"), {}, {}});
  std::string log = capturedLog();
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->body, "served");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
  EXPECT_NE(log.find("http: connection from 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find(" refused: thread: Resource temporarily unavailable\n"), std::string::npos) << log;
}

TEST_F(ServerFixture, AStalledReaderEndsItsRequestAsAClientThatHungUp) {
  std::promise<std::pair<bool, bool>> ended;  // whether the last write went out; whether cancelled
  ServerOptions options{.maxBodyBytes = 1024};
  options.sendStallLimit = 200ms;
  start([&](ResponseWriter& w, Request& r) {
    std::string chunk(64 * 1024, 'x');
    bool ok = true;
    for (int i = 0; i < 4096 && ok; ++i) ok = w.write(chunk);
    ended.set_value({ok, r.cancel.cancelled()});
  }, std::move(options));

  // Asks, then reads nothing and keeps the connection open.
  namespace net = boost::asio;
  net::io_context io;
  net::ip::tcp::socket s(io);
  s.open(net::ip::tcp::v4());
  s.set_option(net::socket_base::receive_buffer_size(4096));
  s.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server_->boundPort())});
  net::write(s, net::buffer(std::string("GET /big HTTP/1.1\r\nHost: a\r\n\r\n")));
  auto fut = ended.get_future();
  ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
  auto [ok, cancelled] = fut.get();
  EXPECT_FALSE(ok);
  EXPECT_TRUE(cancelled);

  // The server has closed the connection: what it holds ends without the answer's last chunk.
  std::string got;
  boost::system::error_code ec;
  auto reading = std::async(std::launch::async, [&] { net::read(s, net::dynamic_buffer(got), ec); });
  if (reading.wait_for(30s) != std::future_status::ready) {
    s.shutdown(net::socket_base::shutdown_both, ec);
    reading.wait();
    FAIL() << "the connection was not closed";
  }
  EXPECT_EQ(ec, net::error::eof) << "the connection was not closed cleanly: " << ec.message();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_FALSE(got.ends_with("\r\n0\r\n\r\n"));
}

TEST_F(ServerFixture, QueryAndPathAreDecoded) {
  start([](ResponseWriter& w, Request& r) { w.write(r.path + "|" + r.query("q") + "|" + r.query("missing")); });
  auto res = client_.send({"GET", url("/a%20b+c?q=%D0%B4+x&q=second"), {}, {}});
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->body, "/a b+c|д x|");
}

TEST_F(ServerFixture, OversizedBodyIsRefusedWith400) {
  std::atomic<bool> called{false};
  start([&](ResponseWriter&, Request&) { called = true; });
  auto res = client_.send({"POST", url("/x"), {}, std::string(4096, 'x')});
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "{\"error\":\"request body too large\"}\n");
  EXPECT_FALSE(called);
}

TEST_F(ServerFixture, CancellationFiresWhenTheClientHangsUp) {
  std::promise<bool> seen;
  start([&](ResponseWriter&, Request& r) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!r.cancel.cancelled() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    seen.set_value(r.cancel.cancelled());
  });
  namespace net = boost::asio;
  net::io_context io;
  net::ip::tcp::socket s(io);
  s.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server_->boundPort())});
  net::write(s, net::buffer(std::string("GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
  std::this_thread::sleep_for(50ms);
  s.close();
  auto fut = seen.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
}

TEST_F(ServerFixture, ShutdownWaitsForRunningRequestsOrReportsTheDeadline) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  start([&](ResponseWriter& w, Request&) {
    entered.set_value();
    released.wait();
    w.write("done");
  });
  auto answer = std::async(std::launch::async, [&] { return client_.send({"GET", url("/x"), {}, {}}); });
  entered.get_future().wait();

  auto limited = server_->shutdown(50ms);
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error(), "shutdown timed out with requests still running");
  EXPECT_TRUE(serving_.get().closed);  // the listener went first

  release.set_value();
  EXPECT_TRUE(server_->shutdown(std::nullopt).has_value());
  auto res = answer.get();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->body, "done");
  server_.reset();
}

// A request must keep coming: a head dribbled, or a body stalled, for longer than the limit
// is answered 408 and the connection closed; an idle connection is closed without a word. A
// body whose bytes keep coming may take longer than the limit in all.
TEST_F(ServerFixture, ARequestThatStopsComingEndsTheConnection) {
  ServerOptions options{.maxBodyBytes = 1024};
  options.requestWaitLimit = 1s;  // room enough for the whole requests on a loaded machine
  start([](ResponseWriter& w, Request& r) { w.write("served " + std::to_string(r.body.size())); }, std::move(options));
  struct Case {
    const char* name;
    std::string sent;
    std::string starts, ends;  // both empty: closed without an answer
  } cases[] = {
      {"head dribbled", "GET /x HTTP/1.1\r\nHost: a\r\nX-Slow: ", "HTTP/1.1 408 Request Timeout\r\n",
       "{\"error\":\"request head not received in time\"}\n"},
      {"body stalled", "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\nx", "HTTP/1.1 408 Request Timeout\r\n",
       "{\"error\":\"request body not received in time\"}\n"},
      {"idle", "", "", ""},
      {"whole, then idle", "GET /x HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK\r\n", "\r\n\r\nserved 0"},
  };
  boost::asio::io_context io;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> conns;
  for (const auto& c : cases) conns.push_back(openWith(io, c.sent));
  auto dribbled = openWith(io, "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nConnection: close\r\n\r\n");
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(300ms);
    boost::asio::write(*dribbled, boost::asio::buffer(std::string("x")));
  }
  for (size_t i = 0; i < conns.size(); ++i) {
    std::string got = readToClose(*conns[i]);
    EXPECT_TRUE(got.starts_with(cases[i].starts) && got.ends_with(cases[i].ends) &&
                got.empty() == cases[i].starts.empty())
        << cases[i].name << ": " << got;
  }
  std::string served = readToClose(*dribbled);
  EXPECT_TRUE(served.starts_with("HTTP/1.1 200 OK\r\n") && served.ends_with("\r\n\r\nserved 5")) << served;
}

// Connections whose bodies have stalled make room for a new one, as idle ones do.
TEST_F(ServerFixture, StalledBodiesMakeRoomForANewConnection) {
  ServerOptions options{.maxBodyBytes = 1024};
  options.maxConnections = 2;
  start([](ResponseWriter& w, Request&) { w.write("served"); }, std::move(options));
  boost::asio::io_context io;
  const std::string stalled = "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\nx";
  std::unique_ptr<boost::asio::ip::tcp::socket> held[] = {openWith(io, stalled), openWith(io, stalled)};
  std::this_thread::sleep_for(100ms);  // their heads read: the bodies are awaited

  auto page = client_.send({"GET", url("/x"), {{"Connection", "close"}}, {}});
  ASSERT_TRUE(page.has_value()) << page.error().message;
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "served");
  // The one that made room was told why.
  std::string evicted;
  for (int i = 0; i < 1000 && evicted.empty(); ++i) {
    for (auto& s : held) {
      boost::system::error_code ec;
      if (evicted.empty() && s->available(ec) > 0) evicted = readToClose(*s);
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(evicted.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << evicted;
  EXPECT_TRUE(evicted.ends_with("{\"error\":\"server busy\"}\n")) << evicted;
}

// At the bound, a new connection takes the place of the one that has waited longest for its
// head; when every connection is busy with a request, the newcomer gets 503.
TEST_F(ServerFixture, ConnectionsBeyondTheBoundMakeRoomOrAreToldBusy) {
  std::atomic<int> holding{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  struct ReleaseOnExit {  // a failed check must not leave handlers waiting
    std::promise<void>& release;
    ~ReleaseOnExit() {
      try {
        release.set_value();
      } catch (const std::future_error&) {
      }
    }
  } releaseOnExit{release};
  ServerOptions options{.maxBodyBytes = 1024};
  options.maxConnections = 2;
  start([&](ResponseWriter& w, Request& r) {
    if (r.path == "/hold") {
      ++holding;
      released.wait();
    }
    w.write("served");
  }, std::move(options));
  boost::asio::io_context io;
  auto oldest = openWith(io, "GET /x HTTP/1.1\r\nHo");
  std::this_thread::sleep_for(20ms);
  auto younger = openWith(io, "GET /x HTTP/1.1\r\nHo");
  std::this_thread::sleep_for(20ms);

  auto page = client_.send({"GET", url("/x"), {{"Connection", "close"}}, {}});
  ASSERT_TRUE(page.has_value()) << page.error().message;
  EXPECT_EQ(page->body, "served");
  std::string evicted = readToClose(*oldest);
  EXPECT_TRUE(evicted.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << evicted;
  EXPECT_TRUE(evicted.ends_with("{\"error\":\"server busy\"}\n")) << evicted;

  // Two requests running fill both places: nothing can make room for a third.
  // Each is opened once the one before runs: a newcomer may only evict connections still
  // waiting for a head (the page's, until its thread has closed it).
  auto waitHolding = [&](int n) {
    for (int i = 0; i < 3000 && holding < n; ++i) std::this_thread::sleep_for(10ms);
    return holding == n;
  };
  auto held1 = openWith(io, "GET /hold HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(waitHolding(1));
  auto held2 = openWith(io, "GET /hold HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(waitHolding(2));
  auto refused = openWith(io, "GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string busy = readToClose(*refused);
  EXPECT_TRUE(busy.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << busy;
  EXPECT_TRUE(busy.ends_with("{\"error\":\"server busy\"}\n")) << busy;
  release.set_value();
  std::string done = readToClose(*held1);
  EXPECT_TRUE(done.ends_with("served")) << done;
}

TEST(HttpServerListen, AddressInUseIsReported) {
  HttpServer first("127.0.0.1:0", [](ResponseWriter&, Request&) {});
  auto serving = std::async(std::launch::async, [&] { return first.listenAndServe(); });
  while (first.boundPort() == 0) std::this_thread::sleep_for(1ms);
  std::string addr = "127.0.0.1:" + std::to_string(first.boundPort());
  HttpServer second(addr, [](ResponseWriter&, Request&) {});
  ServeEnd end = second.listenAndServe();
  EXPECT_FALSE(end.closed);
  EXPECT_EQ(end.error, "listen tcp " + addr + ": bind: address already in use");
  (void)first.shutdown(1s);
  EXPECT_TRUE(serving.get().closed);
}
