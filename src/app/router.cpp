/*
 * Carries each request through a fixed chain to one answer and one log line. serve times and logs,
 * recover turns an exception into a 500, guardOrigin refuses requests by Host and origin, and
 * route calls the handler or answers with a redirect or 404. A step either answers and returns or
 * hands the request on, so the order matters: a handler runs only after the checks have passed.
 * The outbound test stored with a route is consulted by guardOrigin, before the handler can spend
 * anything.
 */
#include "app/router.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include <boost/asio/ip/address.hpp>
#include <fmt/chrono.h>

#include "app/page_security.h"
#include "core/http_client.h"
#include "core/json_answer.h"
#include "core/local_time.h"
#include "core/log.h"
#include "core/text.h"

namespace vemora {

bool callsOutAlways(const Request&) { return true; }

// A second call with the same method and path replaces the first route. Left out, callsOut is an
// empty function, and guardOrigin then judges by method and path alone.
void Router::add(std::string method, std::string path, Handler handler, OutboundTest callsOut) {
  routes_[{std::move(method), std::move(path)}] = Route{std::move(handler), std::move(callsOut)};
}

void Router::addPrefix(std::string method, std::string prefix, Handler handler) {
  prefixRoutes_[{std::move(method), std::move(prefix)}] = Route{std::move(handler), {}};
}

namespace {

// The client's address without its port: "127.0.0.1:5555" → "127.0.0.1", "[::1]:80" → "::1".
std::string clientHost(std::string_view remote) {
  if (remote.starts_with("[")) return std::string(remote.substr(1, remote.find(']') - 1));
  size_t colon = remote.rfind(':');
  return std::string(colon == std::string_view::npos ? remote : remote.substr(0, colon));
}

// Quotes and backslashes of the request line escaped, so the quoted field ends where it should.
std::string escapeQuoted(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string commonLogLine(const Request& r, int status, size_t bodyBytes, std::tm localTime, long utcOffsetSeconds,
                          double elapsedMs) {
  long offset = utcOffsetSeconds < 0 ? -utcOffsetSeconds : utcOffsetSeconds;
  std::string client = clientHost(r.remoteAddr);
  // The sign is printed apart from the absolute offset, so hours and minutes both come out
  // positive: -12600 seconds gives offset 12600, 12600 / 3600 = 3 and 1800 / 60 = 30, printed as
  // -0330.
  return fmt::format("{} - - [{:%d/%b/%Y:%H:%M:%S} {}{:02d}{:02d}] \"{} {} {}\" {} {} {:.3f}ms",
                     client.empty() ? "-" : client, localTime, utcOffsetSeconds < 0 ? '-' : '+', offset / 3600,
                     offset % 3600 / 60, escapeQuoted(r.method), escapeQuoted(r.target), r.protocol, status,
                     bodyBytes == 0 ? std::string("-") : std::to_string(bodyBytes), elapsedMs);
}

void Router::serve(ResponseWriter& w, Request& r) const {
  auto start = std::chrono::steady_clock::now();
  // Handler exceptions end inside recover, so a failed request gets its log line too, with the
  // status set there.
  recover(w, r);
  auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // The wall clock gives the time stamp, taken after the handler has finished; the duration comes
  // from the steady clock, which a change of the system time does not move.
  std::time_t now = std::time(nullptr);
  std::tm local = fmt::localtime(now);
  requestLogLine(commonLogLine(r, w.status(), w.bodyBytes(), local, utcOffsetSeconds(local, fmt::gmtime(now)), elapsed));
}

void Router::recover(ResponseWriter& w, Request& r) const {
  // Holds a copy of the message, because the exception object is gone once its catch block ends.
  std::string failure;
  try {
    guardOrigin(w, r);
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  logf("http: handler failed: {} {}: {}", r.method, r.target, failure);
  // The 500 is written only if discardUnsent reports success; otherwise the answer stays as the
  // handler left it.
  if (w.discardUnsent()) w.writeHeader(500);
}

namespace {

// True for an empty text as well, so "localhost:" passes as a host with an empty port.
bool isPortText(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Four decimal numbers 0..255 joined by dots, without leading zeros: the one form of an IPv4
// address taken as such, whatever the system's address parser would also accept ("127.1").
bool isDottedQuad(std::string_view text) {
  auto parts = splitOn(text, '.');
  if (parts.size() != 4) return false;
  return std::all_of(parts.begin(), parts.end(), [](std::string_view p) {
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string_view::npos) return false;
    // At most three digits reach stoi, so it can neither overflow nor throw. "0" passes, "01" and
    // "256" do not.
    return (p.size() == 1 || p[0] != '0') && std::stoi(std::string(p)) <= 255;
  });
}

}  // namespace

bool hostAllowed(const OriginPolicy& policy, std::string_view hostHeader) {
  if (policy.anyHost) return true;
  std::string host = toLowerASCII(trimSpace(hostHeader));
  if (host.empty()) return true;  // HTTP/1.0 clients send none; browsers always do
  boost::system::error_code ec;
  if (host.starts_with("[")) {
    size_t close = host.find(']');
    if (close == std::string::npos) return false;
    std::string_view rest = std::string_view(host).substr(close + 1);
    if (!rest.empty() && !(rest[0] == ':' && isPortText(rest.substr(1)))) return false;
    // The error_code overload reports a malformed address through ec instead of throwing, which
    // would end in a 500 rather than a refusal.
    boost::asio::ip::make_address_v6(host.substr(1, close - 1), ec);
    return !ec;
  }
  // Splitting at the first colon refuses an IPv6 address without brackets: "::1" leaves ":1" as
  // the port, which is no number. "LOCALHOST:8080" arrives here in lower case and leaves the name
  // "localhost".
  size_t colon = host.find(':');
  if (colon != std::string::npos && !isPortText(std::string_view(host).substr(colon + 1))) return false;
  std::string name = host.substr(0, colon);
  if (isDottedQuad(name)) return true;
  if (name.ends_with('.')) name.pop_back();  // the fully qualified form of the same name
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  return std::find(policy.allowedHosts.begin(), policy.allowedHosts.end(), name) != policy.allowedHosts.end();
}

bool isStateChanging(const Request& r) {
  return r.method == "POST" || (r.method == "GET" && r.path == "/api/cancel_erp");
}

// A browser names the page a request comes from in Origin; where it sends no Origin (a GET
// from a frame, an image or a no-cors fetch) it still says in Sec-Fetch-Site whether the page
// is this origin. Another port of the same host is "same-site", and foreign all the same.
// Requests with neither (scripts, curl) come from no page.
bool Router::fromForeignPage(const Request& r, bool originAllowed) const {
  // Any Origin text counts here, including the "null" that browsers send for sandboxed pages:
  // unless the policy allows it, the page is foreign.
  if (!r.header("Origin").empty()) return !originAllowed;
  std::string site = toLowerASCII(trimSpace(r.header("Sec-Fetch-Site")));
  return site == "cross-site" || site == "same-site";
}

void Router::guardOrigin(ResponseWriter& w, Request& r) const {
  setCommonSecurityHeaders(w);
  // The mark shows that one of the program's own outbound calls has come back to it; answering
  // here stops it from calling itself in a circle.
  if (!r.header(kOutboundMarkHeader).empty()) {
    writeError(w, 508, "request from vemora itself refused");
    return;
  }
  if (!hostAllowed(policy_, r.header("Host"))) {
    writeError(w, 403, "host not allowed");
    return;
  }
  std::string origin = r.header("Origin");
  bool allowed = !origin.empty() &&
                 (policy_.anyOrigin || std::find(policy_.allowedOrigins.begin(), policy_.allowedOrigins.end(),
                                                 origin) != policy_.allowedOrigins.end());
  if (allowed) {
    w.setHeader("Access-Control-Allow-Origin", policy_.anyOrigin ? "*" : origin);
    // The answer names one particular origin, so a cache must not hand it to a page from another.
    if (!policy_.anyOrigin) w.setHeader("Vary", "Origin");
  }
  w.setHeader("Access-Control-Allow-Headers", "Content-Type, X-API-Key");
  w.setHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  // A preflight is answered before any route lookup. For an origin not allowed it lacks
  // Access-Control-Allow-Origin, and the browser then holds back the real request.
  if (r.method == "OPTIONS") {
    w.writeHeader(204);
    return;
  }
  const Route* target = find(r.method, r.path);
  // callsOut is tested before the call because calling an empty std::function throws.
  bool guarded = isStateChanging(r) || (target && target->callsOut && target->callsOut(r));
  if (guarded && fromForeignPage(r, allowed)) {
    writeError(w, 403, "origin not allowed");
    return;
  }
  route(w, r);
}

const Router::Route* Router::find(const std::string& method, const std::string& path) const {
  if (auto it = routes_.find({method, path}); it != routes_.end()) return &it->second;
  // Prefixes are tried in sorted order and the first match wins, so of two overlapping prefixes
  // the shorter one takes the path. A path equal to the prefix does not match.
  for (const auto& [key, route] : prefixRoutes_) {
    const auto& [routeMethod, prefix] = key;
    if (routeMethod == method && path.size() > prefix.size() && path.starts_with(prefix)) return &route;
  }
  return nullptr;
}

void Router::route(ResponseWriter& w, Request& r) const {
  if (const Route* found = find(r.method, r.path)) {
    found->handler(w, r);
    return;
  }
  std::string other;
  if (r.path.size() > 1 && r.path.back() == '/') {
    other = r.path.substr(0, r.path.size() - 1);
  } else {
    other = r.path + "/";
  }
  // Redirects only if the other spelling has a route for the same method: "/api/settings/?a=1"
  // goes to "/api/settings?a=1". A path known only under another method ends in the 404.
  if (find(r.method, other)) {
    std::string location = other + (r.rawQuery.empty() ? "" : "?" + r.rawQuery);
    int status = r.method == "GET" ? 301 : 307;  // 307 keeps the method and body
    w.setHeader("Location", location);
    w.writeHeader(status);
    return;
  }
  w.setHeader("Content-Type", "text/plain");
  w.writeHeader(404);
  w.write("404 page not found");
}

}  // namespace vemora
