#pragma once
// The one outbound HTTP client of the process (distribution service, ERP, geocoders):
// libcurl with an overall time limit per exchange, no proxy, HTTP/1.1, certificate
// verification, and cancellation through a CancelToken. Redirects are followed only within
// the origin of the request; a redirect to another origin is itself the answer (status 3xx,
// its headers, no body), so the keys a request carries never reach another host. Every
// request carries kOutboundMarkHeader, and once told its own port the client refuses to talk
// to vemora itself (a loopback or local address on that port): a remote-service setting that
// names vemora would otherwise nest request in request until threads and descriptors ran out.

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel.h"

namespace vemora {

// Marks the requests vemora sends; vemora refuses any request that carries it.
inline constexpr std::string_view kOutboundMarkHeader = "X-Vemora-Outbound";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::string body;
};

struct HttpResponse {
  long status = 0;
  HeaderList headers;  // as received, in order
  std::string body;    // empty when the body was streamed to a sink

  // First value of a header, name compared without regard to ASCII case; empty if absent.
  std::string header(std::string_view name) const;
};

struct HttpError {
  enum class Kind { Transport, Timeout, Cancelled, TooLarge, Aborted };
  Kind kind = Kind::Transport;
  std::string message;  // e.g. "GET http://host/x: connection refused" (see requestFailureText)
};

class HttpClient {
 public:
  // timeout <= 0 means no limit.
  explicit HttpClient(std::chrono::milliseconds timeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Buffers the whole answer body, refusing bodies over maxBodyBytes.
  std::expected<HttpResponse, HttpError> send(const HttpRequest& req, const CancelToken* cancel = nullptr,
                                              size_t maxBodyBytes = kDefaultMaxBody) const;

  // Hands the body to `onBody` chunk by chunk; `onHead` sees status and headers first.
  // Either sink returning false aborts the exchange (HttpError::Kind::Aborted).
  using HeadSink = std::function<bool(const HttpResponse& head)>;
  using BodySink = std::function<bool(std::string_view chunk)>;
  std::expected<HttpResponse, HttpError> stream(const HttpRequest& req, const HeadSink& onHead,
                                                const BodySink& onBody, const CancelToken* cancel = nullptr) const;

  std::chrono::milliseconds timeout() const { return timeout_; }

  // From now on a connection to `port` on a loopback or local address is closed before a
  // request goes out, and the exchange fails; 0 refuses nothing.
  void refuseOwnPort(int port) { ownPort_.store(port); }

  static constexpr size_t kDefaultMaxBody = 64u << 20;

 private:
  struct Pool;
  std::expected<HttpResponse, HttpError> perform(const HttpRequest& req, const HeadSink& onHead,
                                                 const BodySink& onBody, const CancelToken* cancel,
                                                 size_t maxBodyBytes) const;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<Pool> pool_;
  std::atomic<int> ownPort_{0};
};

// Whether a redirect from `from` to `location` (absolute, or relative to `from`) stays on the
// origin of `from`: the same scheme, host (ASCII letter case aside) and port (the scheme's
// default port when none is written). A location that cannot be read leaves it.
bool redirectKeepsOrigin(const std::string& from, const std::string& location);

// How a request is named in failure texts: "GET http://host/x?a=1", the URL without its
// user-info. Callers that must hide a key in the query replace this form of the URL.
std::string requestText(const HttpRequest& req);
// "<requestText>: <what>", the one shape of every outbound failure text ("… cancelled",
// "… timed out after 300 s", "… connection refused").
std::string requestFailureText(const HttpRequest& req, std::string_view what);

// Builds "k1=v1&k2=v2" from pairs in the given order, form-encoded (space as "+").
std::string encodeForm(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace vemora
