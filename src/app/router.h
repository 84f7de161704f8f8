#pragma once
// The router and its middleware: failure recovery, one request-log line per request, the
// security headers every answer carries, the CORS and origin checks, exact method+path routes
// and prefix routes (a resource and the parts under it), trailing-slash redirects and 404. Routes are added before serving starts and only read
// afterwards, so serving needs no lock.

#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include <vector>
#include "core/http_server.h"

namespace vemora {

// Who may call the API from a browser page (cross-origin and DNS-rebinding protection).
struct OriginPolicy {
  bool anyOrigin = false;                 // CORS_ALLOWED_ORIGINS="*"
  std::vector<std::string> allowedOrigins;  // exact origins, e.g. "http://127.0.0.1:8080"
  bool anyHost = false;                   // ALLOWED_HOSTS="*": the Host header is not checked
  std::vector<std::string> allowedHosts;  // lower-case names served besides IP literals and localhost
};

// Whether a request makes vemora call a remote service (and so spend the operator's keys).
using OutboundTest = std::function<bool(const Request&)>;

bool callsOutAlways(const Request&);

class Router {
 public:
  explicit Router(OriginPolicy policy) : policy_(std::move(policy)) {}

  // `callsOut` marks a GET that makes outbound calls: like a state-changing request, it is
  // refused when a foreign page sends it.
  void add(std::string method, std::string path, Handler handler, OutboundTest callsOut = {});
  // Every path that starts with `prefix` and goes on after it, unless an exact route has it;
  // the handler reads the rest of the path itself.
  void addPrefix(std::string method, std::string prefix, Handler handler);

  // The whole chain for one request; usable as the server's handler.
  void serve(ResponseWriter& w, Request& r) const;

 private:
  void recover(ResponseWriter& w, Request& r) const;
  void guardOrigin(ResponseWriter& w, Request& r) const;
  void route(ResponseWriter& w, Request& r) const;
  struct Route {
    Handler handler;
    OutboundTest callsOut;
  };
  const Route* find(const std::string& method, const std::string& path) const;
  bool fromForeignPage(const Request& r, bool originAllowed) const;

  OriginPolicy policy_;
  std::map<std::pair<std::string, std::string>, Route> routes_;
  std::map<std::pair<std::string, std::string>, Route> prefixRoutes_;
};

// Whether a Host header value (with or without port) names this server: an IP literal,
// which a rebound DNS name cannot pose as, localhost, or one of the policy's host names.
bool hostAllowed(const OriginPolicy& policy, std::string_view hostHeader);

// The request-log line of one request in the Common Log Format (client address, time with
// its offset, request line, status, body bytes, "-" for none), with the time taken appended
// in milliseconds: 127.0.0.1 - - [16/Dec/2026:04:43:10 +0000] "GET /api/x HTTP/1.1" 200 17 0.412ms
std::string commonLogLine(const Request& r, int status, size_t bodyBytes, std::tm localTime, long utcOffsetSeconds,
                          double elapsedMs);

// Whether a request changes state and so must come from an allowed origin.
bool isStateChanging(const Request& r);

}  // namespace vemora
