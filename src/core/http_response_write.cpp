#include "core/http_response_write.h"

#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>

#include <array>
#include <cstdio>
#include <thread>

#include "core/http_server.h"
#include "core/json_writer.h"
#include "core/text.h"

namespace vemora {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// What a client may still send after an early answer that we read and drop, and for how
// long: a client that neither closes nor sends must not hold the connection's thread.
constexpr size_t kMaxDiscardBytes = 64u << 20;
constexpr auto kDiscardQuiet = std::chrono::seconds(1);
constexpr auto kDiscardTime = std::chrono::seconds(10);

}  // namespace

std::string statusLine(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " " +
         std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\r\n";
}

// ---- ResponseWriter ------------------------------------------------------------------

void ResponseWriter::setHeader(std::string_view name, std::string value) {
  removeHeader(name);
  headers_.emplace_back(std::string(name), std::move(value));
}

void ResponseWriter::removeHeader(std::string_view name) {
  std::string want = toLowerASCII(name);
  std::erase_if(headers_, [&](const auto& h) { return toLowerASCII(h.first) == want; });
}

std::string ResponseWriter::header(std::string_view name) const {
  std::string want = toLowerASCII(name);
  for (const auto& [k, v] : headers_) {
    if (toLowerASCII(k) == want) return v;
  }
  return {};
}

void ResponseWriter::writeHeader(int status) {
  if (status_ == 0) status_ = status;
}

bool ResponseWriter::write(std::string_view data) {
  writeHeader(200);
  if (failed_) return false;
  bodyBytes_ += data.size();
  if (headOnly_) return true;
  buffer_.append(data);
  if (buffer_.size() >= kStreamThreshold) return flush();
  return true;
}

bool ResponseWriter::flush() {
  writeHeader(200);
  if (failed_) return false;
  if (headOnly_) return true;
  // Head and first chunk go out in one write.
  std::string out = headSent_ ? std::string() : renderHead(true, true, 0);
  if (!buffer_.empty()) {
    char size[32];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", buffer_.size());
    out.append(size, static_cast<size_t>(n));
    out.append(buffer_);
    out.append("\r\n");
    buffer_.clear();
  }
  return out.empty() || sendRaw(out);
}

bool ResponseWriter::discardUnsent() {
  if (headSent_) return false;
  buffer_.clear();
  status_ = 0;
  bodyBytes_ = 0;
  removeHeader("Content-Type");
  return true;
}

bool ResponseWriter::finish(bool keepAlive) {
  if (finished_) return !failed_;
  finished_ = true;
  writeHeader(200);
  if (failed_) return false;
  if (headSent_) {
    if (!flush()) return false;
    return sendRaw("0\r\n\r\n");
  }
  std::string out = renderHead(false, keepAlive, headOnly_ ? bodyBytes_ : buffer_.size());
  out.append(buffer_);
  buffer_.clear();
  return sendRaw(out);
}

std::string ResponseWriter::renderHead(bool chunked, bool keepAlive, size_t contentLength) {
  headSent_ = true;
  std::string head = statusLine(status_);
  bool bodyAllowed = status_ != 204 && status_ != 304 && !(status_ >= 100 && status_ < 200);
  for (const auto& [k, v] : headers_) {
    if (!bodyAllowed && toLowerASCII(k) == "content-type") continue;
    head += k + ": " + v + "\r\n";
  }
  if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (bodyAllowed) {
    head += "Content-Length: " + std::to_string(contentLength) + "\r\n";
  }
  if (!keepAlive) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

bool ResponseWriter::sendRaw(std::string_view bytes) {
  if (failed_) return false;
  if (!send_(bytes)) failed_ = true;
  return !failed_;
}

// ---- The server's own answers -------------------------------------------------------

// Sends all bytes; false on an error, or when less than kProgressBytes (or the rest) went out
// within a whole stall limit. A reader that has stopped still lets a few bytes into its
// closing window now and then; that must not keep the request alive.
bool sendWithStallLimit(SocketHandle fd, std::string_view bytes, std::chrono::milliseconds stallLimit) {
  constexpr size_t kProgressBytes = 64 * 1024;
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + stallLimit;
  size_t sinceDeadline = 0;
  for (;;) {
    long long n = sendNow(fd, bytes);
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
    if (bytes.empty()) return true;
    sinceDeadline += static_cast<size_t>(n);
    if (sinceDeadline >= kProgressBytes) {
      sinceDeadline = 0;
      deadline = clock::now() + stallLimit;
    }
    if (n > 0) continue;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) return false;
    waitWritable(fd, left);
    if (clock::now() >= deadline) return false;
  }
}

// A whole answer of the server's own: {"error": ...}, the headers of every answer, and the
// connection closed after it.
std::string plainAnswer(int status, std::string_view jsonError, bool headOnly) {
  std::string body = encodeJSON(Json{{"error", std::string(jsonError)}}) + "\n";
  std::string head = statusLine(status);
  for (const auto& [name, value] : kEveryAnswerHeaders) head += std::string(name) + ": " + std::string(value) + "\r\n";
  head += "Content-Type: application/json; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n";
  return headOnly ? head : head + body;
}

// Answers 503 to a connection that cannot be served, without waiting on it: the accept
// loop must go on at once. What the client already sent is dropped first, so closing does
// not reset the connection under the answer.
void refuseBusy(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  std::array<char, 16 * 1024> sink;
  for (int i = 0; i < 4 && !ec; ++i) socket.read_some(net::buffer(sink), ec);
  (void)sendNow(socket.native_handle(), plainAnswer(503, kBusyText, false));
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

// Reads and drops what the client still sends after an early answer: closing a socket with
// unread data resets the connection, and a client that writes its whole request before
// reading would lose the answer. Stops when the client closes, when nothing has come for
// kDiscardQuiet, or after kDiscardTime or kMaxDiscardBytes.
void discardRest(tcp::socket& socket) {
  using clock = std::chrono::steady_clock;
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  auto start = clock::now();
  auto quietUntil = start + kDiscardQuiet;
  std::array<char, 64 * 1024> sink;
  for (size_t dropped = 0; !ec && dropped < kMaxDiscardBytes;) {
    size_t n = socket.read_some(net::buffer(sink), ec);
    dropped += n;
    auto now = clock::now();
    if (n > 0) quietUntil = now + kDiscardQuiet;
    if (ec != net::error::would_block && ec != net::error::try_again) continue;
    if (now >= quietUntil || now - start >= kDiscardTime) break;
    ec.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Answers a request that is not read to its end, for example one whose body is too large,
// and closes the connection after what the client still sends.
void answerPlain(tcp::socket& socket, int status, std::string_view jsonError, bool headOnly) {
  boost::system::error_code ec;
  net::write(socket, net::buffer(plainAnswer(status, jsonError, headOnly)), ec);
  if (ec) return;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  discardRest(socket);
}

}  // namespace vemora
