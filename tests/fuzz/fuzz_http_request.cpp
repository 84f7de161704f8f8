// The server's request reading: raw bytes from a client, sent over a socket pair and read as
// the server reads a keep-alive connection, then the router's chain (host and origin checks,
// CORS, routes, redirects, 404) with handlers that read the query and the headers. No input
// crashes or hangs it; every request read gets an answer with a status line; the path and
// query escapes read back what they wrote.
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/router.h"
#include "core/http_request_read.h"
#include "core/text.h"
#include "fuzz_support.h"

namespace {

namespace net = boost::asio;

// Well above what fits one socket buffer is not needed: the reader sees the same bytes.
constexpr size_t kMaxInput = 64 * 1024;
constexpr size_t kMaxBody = 16 * 1024;

const vemora::Router& router() {
  static const vemora::Router r = [] {
    vemora::OriginPolicy policy;
    policy.allowedOrigins = {"http://127.0.0.1:8080"};
    policy.allowedHosts = {"vemora.lan"};
    vemora::Router built(policy);
    built.add("GET", "/api/search", [](vemora::ResponseWriter& w, vemora::Request& r) {
      w.write(r.query("q") + r.query("page") + r.header("Accept"));
    });
    built.add("POST", "/api/settings/", [](vemora::ResponseWriter& w, vemora::Request& r) { w.write(r.body); });
    return built;
  }();
  return r;
}

void checkEscapes(const std::string& text) {
  std::string back;
  FUZZ_CHECK(vemora::queryUnescape(vemora::queryEscape(text), back) && back == text);
  FUZZ_CHECK(vemora::pathUnescape(vemora::headerParamEscape(text), back) && back == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  net::io_context io;
  net::local::stream_protocol::socket client(io), server(io);
  net::local::connect_pair(client, server);
  net::write(client, net::buffer(data, size));
  client.shutdown(net::socket_base::shutdown_send);

  boost::beast::flat_buffer buffer;
  for (;;) {
    vemora::RequestRead read = vemora::readRequest(server, buffer, kMaxBody);
    if (!read.request) break;
    vemora::Request& req = *read.request;
    checkEscapes(req.path);
    checkEscapes(req.rawQuery);
    std::string answer;
    vemora::ResponseWriter w([&answer](std::string_view bytes) {
      answer.append(bytes);
      return true;
    }, req.method == "HEAD");
    router().serve(w, req);
    FUZZ_CHECK(w.finish(read.keepAlive));
    FUZZ_CHECK(answer.starts_with("HTTP/1.1 "));
    if (!read.keepAlive) break;
  }
  return 0;
}
