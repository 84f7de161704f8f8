/*
 * Checks over real loopback connections that HttpClient marks its requests and refuses to call the
 * port declared as its own, and checks the redirect origin rule as a plain table. The recording
 * server accepts on its own thread and stores what each connection sent before answering it, so a
 * test can compare the client's result with what reached the port. The recordings are shared
 * between the two threads under a mutex.
 */
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "core/http_client.h"

using namespace vemora;
namespace asio = boost::asio;

namespace {

// Answers "ok" to whatever connects, and keeps the bytes each connection sent.
class HeadRecorder {
 public:
  // The thread starts in the body, not in the initializer list: run() uses mu_ and received_,
  // which are declared after thread_ and so constructed after it.
  HeadRecorder() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { run(); });
  }
  ~HeadRecorder() {
    // A blocked accept does not wake when its socket is closed: a last connection wakes it.
    stop_ = true;
    asio::ip::tcp::socket wake(io_);
    boost::system::error_code ec;
    // stop_ has to be set before this connect, or run() could take the wake-up for an ordinary
    // client and go back to accept. Errors go to ec, so nothing is thrown from the destructor.
    wake.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port())}, ec);
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void run() {
    for (;;) {
      asio::ip::tcp::socket sock(io_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      if (ec || stop_) return;
      std::string head;
      char buf[4096];
      // The whole head is searched each time, since the blank line may be split between two reads.
      // A peer that closes early leaves ec set: what it sent, perhaps nothing, is recorded but not
      // answered.
      while (head.find("\r\n\r\n") == std::string::npos) {
        size_t n = sock.read_some(asio::buffer(buf), ec);
        if (ec) break;
        head.append(buf, n);
      }
      {
        std::lock_guard lock(mu_);
        received_.push_back(head);
      }
      if (!ec) asio::write(sock, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")), ec);
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> received_;
};

}  // namespace

TEST(HttpClientSelfCalls, RequestsAreMarkedAndVemorasOwnPortIsRefused) {
  HeadRecorder server;
  std::string port = std::to_string(server.port());
  HttpClient client(std::chrono::seconds(10));
  // The declared port must differ from the server's for the first request to pass: 1, or 2 should
  // the server itself have got 1.
  client.refuseOwnPort(server.port() == 1 ? 2 : 1);
  auto answer = client.send({.url = "http://127.0.0.1:" + port + "/x"});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "ok");
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_NE(server.received()[0].find("\r\nX-Vemora-Outbound: 1\r\n"), std::string::npos) << server.received()[0];

  client.refuseOwnPort(server.port());
  for (std::string host : {"127.0.0.1", "localhost"}) {
    auto refused = client.send({.url = "http://" + host + ":" + port + "/x?key=1"});
    ASSERT_FALSE(refused) << host;
    EXPECT_EQ(refused.error().message, "GET http://" + host + ":" + port + "/x?key=1: refused: this is vemora's own address");
  }
  // Connections may have been opened, but no request reached the port.
  auto received = server.received();
  // The one non-empty entry is the first request; a refused call that only connected leaves an
  // empty one.
  EXPECT_EQ(std::count_if(received.begin(), received.end(), [](const std::string& b) { return !b.empty(); }), 1);
}

// A redirect is followed only when scheme, host and port stay those of the request.
TEST(RedirectKeepsOrigin, SameSchemeHostAndPortOnly) {
  const struct {
    const char* from;
    const char* location;
    bool keeps;
  } cases[] = {
      {"http://127.0.0.1:8081/dist/api/x", "/dist/api/y?moved=1", true},
      {"http://127.0.0.1:8081/dist/api/x", "y", true},
      {"http://127.0.0.1:8081/dist/api/x", "//127.0.0.1:8081/z", true},
      {"http://Dist.Example:8081/a", "http://dist.example:8081/b", true},
      {"https://dist.example/a", "https://dist.example:443/b", true},
      {"http://dist.example:80/a", "http://DIST.EXAMPLE/b", true},
      {"http://127.0.0.1:8081/a", "http://127.0.0.1:8082/a", false},
      {"http://127.0.0.1:8081/a", "//127.0.0.1:8082/a", false},
      {"http://127.0.0.1:8081/a", "http://localhost:8081/a", false},
      {"http://dist.example/a", "https://dist.example/a", false},
      {"https://dist.example/a", "http://dist.example:443/a", false},
      {"http://dist.example/a", "http://dist.example.evil/a", false},
      {"http://dist.example/a", "http://user@evil.example/a", false},
      {"http://dist.example/a", "ftp://dist.example/a", false},
      {"http://dist.example/a", "http://[bad", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redirectKeepsOrigin(c.from, c.location), c.keeps) << c.from << " -> " << c.location;
  }
}
