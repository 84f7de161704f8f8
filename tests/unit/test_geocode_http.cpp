// The provider clients over real HTTP against a tiny in-process loopback responder: what goes
// on the wire, and the exchange rules that parsing tables cannot show (status before body, the
// body cap, the key masked in client failures, time-out, cancellation). Scripted fakes with
// request logs are tests/fakes; the API tests drive the whole binary against them.

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "geocode/geocode_dispatch.h"
#include "geocode/nominatim_client.h"
#include "geocode/yandex_client.h"

using namespace vemora;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Serves the given replies, one connection each, in order; records each request head.
class LoopbackResponder {
 public:
  // The delay runs after the request head is recorded and before the first byte of the answer.
  struct Reply {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
  };

  // The acceptor listens as soon as it is constructed, so a client may connect before the thread
  // first calls accept. Port 0 lets the system choose a free port.
  explicit LoopbackResponder(std::vector<Reply> replies)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), replies_(std::move(replies)) {
    // A blocking accept would keep the destructor's join waiting when a test makes fewer requests
    // than it has replies. Here accept returns at once with an error when nobody is connecting.
    acceptor_.non_blocking(true);
    thread_ = std::thread([this] { run(); });
  }
  ~LoopbackResponder() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  // Returns a copy, because the thread may still append. A head is stored before its reply is
  // written, so once a client call has its answer the head is here.
  std::vector<std::string> heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void run() {
    for (const Reply& reply : replies_) {
      asio::ip::tcp::socket sock(io_);
      boost::system::error_code ec;
      for (;;) {
        acceptor_.accept(sock, ec);
        if (!ec) break;
        std::unique_lock lock(mu_);
        if (cv_.wait_for(lock, 5ms, [this] { return stop_; })) return;
      }
      // The read and write below count on blocking; in non-blocking mode they could fail with
      // would_block.
      sock.non_blocking(false);
      asio::streambuf buf;
      // n covers the head with its blank line; whatever else buf holds is left out of the record.
      // A failed read gives 0, so an empty head is stored and the reply is still used up.
      size_t n = asio::read_until(sock, buf, "\r\n\r\n", ec);
      {
        std::unique_lock lock(mu_);
        heads_.emplace_back(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
        // Waiting here instead of sleeping releases mu_ for heads() and lets the destructor cut a
        // long delay short.
        if (cv_.wait_for(lock, reply.delay, [this] { return stop_; })) return;
      }
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: application/json\r\n" +
                        "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" +
                        reply.body;
      asio::write(sock, asio::buffer(out), ec);  // the client may hang up early; that is fine
      sock.close(ec);
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<Reply> replies_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<std::string> heads_;
  std::thread thread_;
};

// Both services point at the one responder and differ only by path. fallbackToYandex and
// acceptStreetLevel keep their defaults; the road-only test below needs the first on and the
// second off.
GeocoderConfig configFor(const std::string& base) {
  GeocoderConfig cfg;
  cfg.provider = "osm";
  cfg.yandexAPIKey = "SECRET-KEY";
  cfg.yandexURL = base + "/yandex/1.x/";
  cfg.osmBaseURL = base + "/nominatim/";
  cfg.osmUserAgent = "vemora/1.0";
  return cfg;
}

// The pair in "pos" is longitude first, so 37.61 is the lon and 55.75 the lat.
const std::string kYandexPoint =
    R"({"response":{"GeoObjectCollection":{"featureMember":[{"GeoObject":{"Point":{"pos":"37.61 55.75"}}}]}}})";

}  // namespace

TEST(GeocodeHTTP, RequestsOnTheWire) {
  // Replies go out in connection order whatever the path, so the calls below must follow the order
  // of this list.
  LoopbackResponder srv({{200, kYandexPoint}, {200, R"([{"lat":"55.7","lon":"37.6","class":"building"}])"}});
  GeocoderConfig cfg = configFor(srv.base());
  HttpClient client(5s);

  geocodeResult y = yandexGeocodeStreet(cfg, client, "Москва, Тверская 7");
  EXPECT_EQ(y.lat, 55.75);
  EXPECT_EQ(y.lon, 37.61);
  geocodeResult n = osmGeocodeStreet(cfg, client, "Россия, г Москва, ул Тверская, д. 7");
  EXPECT_EQ(n.lat, 55.7);
  EXPECT_EQ(n.errText, "");

  auto heads = srv.heads();
  ASSERT_EQ(heads.size(), 2u);
  // The address goes to Yandex uncleaned and form-encoded: the comma becomes %2C, the blank a plus
  // sign.
  EXPECT_TRUE(heads[0].starts_with("GET /yandex/1.x/?apikey=SECRET-KEY&format=json&geocode="
                                   "%D0%9C%D0%BE%D1%81%D0%BA%D0%B2%D0%B0%2C+%D0%A2%D0%B2%D0%B5%D1%80%D1%81%D0%BA%D0%B0%D1%8F+7"
                                   "&results=1 HTTP/1.1\r\n"))
      << heads[0];
  EXPECT_EQ(heads[0].find("User-Agent"), std::string::npos) << heads[0];
  // Nominatim gets the cleaned query: without the country and the abbreviations, "Москва,
  // Тверская, 7" is left.
  EXPECT_TRUE(heads[1].starts_with("GET /nominatim/search?countrycodes=ru&format=json&limit=1&q="
                                   "%D0%9C%D0%BE%D1%81%D0%BA%D0%B2%D0%B0%2C+%D0%A2%D0%B2%D0%B5%D1%80%D1%81%D0%BA%D0%B0%D1%8F%2C+7"
                                   " HTTP/1.1\r\n"))
      << heads[1];
  EXPECT_NE(heads[1].find("\r\nUser-Agent: vemora/1.0\r\n"), std::string::npos) << heads[1];
}

TEST(GeocodeHTTP, StatusBeforeBodyAndTheBodyCap) {
  std::string huge(9u << 20, ' ');  // past the cap: still "HTTP 429", and never read
  // The third reply is well-formed JSON with status 200, so only its size, just over 9 MiB, can
  // make it fail.
  LoopbackResponder srv({{429, huge}, {500, ""}, {200, R"({"pad":")" + std::string(9u << 20, 'x') + "\"}"}});
  GeocoderConfig cfg = configFor(srv.base());
  HttpClient client(5s);
  EXPECT_EQ(yandexGeocodeStreet(cfg, client, "Москва").errText, "HTTP 429");
  EXPECT_EQ(osmGeocodeStreet(cfg, client, "Москва").errText, "HTTP 500");
  std::string tooLarge = yandexGeocodeStreet(cfg, client, "Москва").errText;
  EXPECT_EQ(tooLarge, "GET " + srv.base() +
                          "/yandex/1.x/?apikey=xxxxx&format=json&geocode=%D0%9C%D0%BE%D1%81%D0%BA%D0%B2%D0%B0"
                          "&results=1: response body too large");
}

TEST(GeocodeHTTP, ClientFailuresKeepTheKeyOut) {
  std::string base;
  {
    // Binding to port 0 and dropping the acceptor yields a port number with no listener, without
    // assuming that some fixed port is unused.
    asio::io_context io;
    asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
    base = "http://127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  }  // the port is free again: connections are refused
  GeocoderConfig cfg = configFor(base);
  HttpClient client(5s);
  std::string y = yandexGeocodeStreet(cfg, client, "Москва").errText;
  EXPECT_TRUE(y.starts_with("GET " + base + "/yandex/1.x/?apikey=xxxxx&format=json&geocode=")) << y;
  EXPECT_TRUE(y.ends_with(": connection refused")) << y;
  EXPECT_EQ(y.find("SECRET-KEY"), std::string::npos) << y;
  std::string n = osmGeocodeStreet(cfg, client, "Москва").errText;
  EXPECT_TRUE(n.starts_with("GET " + base + "/nominatim/search?")) << n;
  // The dispatch reports Nominatim's failure after the failed fallback.
  EXPECT_EQ(geocodeStreet(cfg, client, "Москва").errText, n);
}

TEST(GeocodeHTTP, TimeoutAndCancellation) {
  // One reply is enough: the second call gets a token that is cancelled before it starts.
  LoopbackResponder srv({{200, kYandexPoint, 5000ms}});
  GeocoderConfig cfg = configFor(srv.base());
  HttpClient client(300ms);
  auto start = std::chrono::steady_clock::now();
  std::string text = osmGeocodeStreet(cfg, client, "Москва").errText;
  // The bound lies between the client's 0.3 s and the responder's 5 s, so it shows that the client
  // gave up by itself, with slack for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(text.ends_with(": timed out after 0.3 s")) << text;

  CancelToken cancelled;
  cancelled.cancel();
  text = yandexGeocodeStreet(cfg, client, "Москва", &cancelled).errText;
  EXPECT_TRUE(text.ends_with(": cancelled")) << text;
  EXPECT_EQ(text.find("SECRET-KEY"), std::string::npos) << text;
}

TEST(GeocodeHTTP, RoadOnlyNominatimMatchFallsBackToYandex) {
  LoopbackResponder srv({{200, R"([{"lat":"55.7","lon":"37.6","class":"highway"}])"}, {200, kYandexPoint}});
  GeocoderConfig cfg = configFor(srv.base());
  HttpClient client(5s);
  geocodeResult r = geocodeStreet(cfg, client, "Россия, г Москва, ул Тверская");
  EXPECT_EQ(r.lat, 55.75);
  EXPECT_EQ(r.lon, 37.61);
  auto heads = srv.heads();
  ASSERT_EQ(heads.size(), 2u);
  // The encoded text is "Россия,", the prefix that the Nominatim cleaning drops; finding it shows
  // that the fallback was not handed the cleaned query.
  EXPECT_TRUE(heads[1].find("geocode=%D0%A0%D0%BE%D1%81%D1%81%D0%B8%D1%8F%2C") != std::string::npos)
      << "Yandex gets the query as received: " << heads[1];
}
