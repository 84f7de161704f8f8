#pragma once
// Reading one request from a connection, as the server does for each request of a keep-alive
// connection: the message within the server's limits, then the record handlers see (the
// target split at the first "?" into the path, percent-decoded, and the raw query). Works on
// any stream Beast can read, so the reading can be driven with bytes from a socket pair.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <functional>
#include <optional>

#include "core/http_server.h"

namespace vemora {

// The request line and headers together; a larger head is a malformed request.
inline constexpr std::size_t kMaxRequestHeadBytes = 64 * 1024;

enum class RequestReadEnd {
  none,       // a whole request arrived
  closed,     // the client went away or closed between requests: nothing to answer
  malformed,  // answered 400 "malformed request"
  tooLarge,   // the body exceeds the limit: answered 400 "request body too large"
};

struct RequestRead {
  std::optional<Request> request;  // set when a whole request arrived
  RequestReadEnd end = RequestReadEnd::none;
  bool head = false;  // the method was HEAD, also when the read failed (the answer has no body)
  bool keepAlive = false;
};

using RequestMessage = boost::beast::http::request<boost::beast::http::string_body>;

// The handler's view of a parsed message; the remote address and the cancellation token
// are the connection's to fill in.
Request requestFromMessage(RequestMessage&& msg);

// How a failed read ended; `unreadBytes` is what the buffer still holds.
RequestReadEnd classifyReadError(const boost::system::error_code& ec, std::size_t unreadBytes);

// Reads one request. `headRead`, when given, runs once the request line and headers are in
// and before the body is read; when it answers false the read ends as if the client had gone.
template <class Stream>
RequestRead readRequest(Stream& stream, boost::beast::flat_buffer& buffer, std::size_t maxBodyBytes,
                        const std::function<bool()>& headRead = {}) {
  boost::beast::http::request_parser<boost::beast::http::string_body> parser;
  parser.body_limit(maxBodyBytes);
  parser.header_limit(kMaxRequestHeadBytes);
  boost::system::error_code ec;
  boost::beast::http::read_header(stream, buffer, parser, ec);
  RequestRead out;
  out.head = parser.get().method() == boost::beast::http::verb::head;
  if (!ec && headRead && !headRead()) {
    out.end = RequestReadEnd::closed;
    return out;
  }
  if (!ec) boost::beast::http::read(stream, buffer, parser, ec);
  if (ec) {
    out.end = classifyReadError(ec, buffer.size());
    return out;
  }
  out.keepAlive = parser.get().keep_alive();
  out.request = requestFromMessage(parser.release());
  return out;
}

}  // namespace vemora
