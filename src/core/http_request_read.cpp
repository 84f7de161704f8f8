/*
 * Turns a parsed Beast message into the handlers' Request, and sorts a failed read into one
 * answered with 400 or one dropped silently.
 */
#include "core/http_request_read.h"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

#include <string>
#include <string_view>

#include "core/text.h"

namespace vemora {

namespace net = boost::asio;
namespace http = boost::beast::http;

Request requestFromMessage(RequestMessage&& msg) {
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.protocol = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  std::string_view target = req.target;
  size_t q = target.find('?');
  // Split before decoding, so "/a%3Fb?x=1" gives path "/a?b" and query "x=1"; without a "?", npos
  // takes the whole target.
  std::string rawPath(target.substr(0, q));
  if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
  std::string decoded;
  // A path with a bad escape is kept undecoded, not refused.
  req.path = pathUnescape(rawPath, decoded) ? decoded : rawPath;
  for (const auto& field : msg) req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  req.body = std::move(msg.body());
  return req;
}

RequestReadEnd classifyReadError(const boost::system::error_code& ec, std::size_t unreadBytes) {
  // Tested first: further down, an empty buffer would turn it into closed, which gets no answer.
  if (ec == http::error::body_limit) return RequestReadEnd::tooLarge;
  bool hangUp = ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset ||
                ec == net::error::operation_aborted || ec == net::error::bad_descriptor ||
                ec == net::error::shut_down;
  return hangUp || unreadBytes == 0 ? RequestReadEnd::closed : RequestReadEnd::malformed;
}

}  // namespace vemora
