#pragma once
// Answers on the wire, for the server alone (http_server.cpp): the status line, the server's
// own whole answers to requests no handler sees, sending under a stall limit, and the early
// answers after which a connection is drained and closed. ResponseWriter (http_server.h),
// which frames a handler's answer whole or chunked, is implemented beside these in
// http_response_write.cpp.
//
// Locking: none here. A socket is written by one thread at a time, as http_server.h lays
// down: its connection's thread, or the accept loop or watcher under the server's mutex.
//
// Invariants: the server's own answers are {"error": ...} JSON with the headers of every
// answer (kEveryAnswerHeaders), and the connection is closed after them.

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "core/platform.h"

namespace vemora {

// What a client is told when no connection can be given to it.
inline constexpr std::string_view kBusyText = "server busy";

// "HTTP/1.1 404 Not Found\r\n".
std::string statusLine(int status);

// Sends all bytes; false on an error, or when too little went out within a stall limit.
bool sendWithStallLimit(SocketHandle fd, std::string_view bytes, std::chrono::milliseconds stallLimit);

// A whole answer of the server's own: {"error": ...}, the headers of every answer, and the
// connection closed after it; the head alone for a HEAD request.
std::string plainAnswer(int status, std::string_view jsonError, bool headOnly);

// Answers 503 kBusyText to a connection that cannot be served, without waiting on it, and
// closes it.
void refuseBusy(boost::asio::ip::tcp::socket& socket);

// Reads and drops what the client still sends after an early answer, for a bounded time.
void discardRest(boost::asio::ip::tcp::socket& socket);

// Answers a request that is not read to its end, for example one whose body is too large,
// and closes the sending side after it; what the client still sends is dropped.
void answerPlain(boost::asio::ip::tcp::socket& socket, int status, std::string_view jsonError, bool headOnly);

}  // namespace vemora
