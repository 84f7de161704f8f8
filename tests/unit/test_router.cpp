// The router and its middleware, driven without a socket: a Request in, the bytes that
// would go on the wire out.

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "app/router.h"
#include "core/json_answer.h"
#include "core/text.h"
#include "captured_log.h"

using namespace vemora;

namespace {

// One response taken apart for the checks. Indexing headers with a missing name inserts an empty
// value, so a test that must tell "absent" from "empty" asks has() before it indexes that name.
struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool has(const std::string& name) const { return headers.count(name) > 0; }
};

// Cuts the wire bytes at the first blank line: the status line and headers before it, the body
// untouched after it. It expects a complete answer, so the blank line and a status line must be
// there.
Answer parseAnswer(const std::string& wire) {
  Answer a;
  size_t headEnd = wire.find("\r\n\r\n");
  std::string head = wire.substr(0, headEnd);
  a.body = wire.substr(headEnd + 4);
  auto lines = splitOn(head, '\n');
  // "HTTP/1.1 " takes nine characters, so the three digits at offset 9 are the status: "HTTP/1.1
  // 404 Not Found" gives 404.
  a.status = std::stoi(std::string(lines[0].substr(9, 3)));
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string line(lines[i]);
    // Splitting at '\n' leaves the '\r' of each CRLF on its line, except on the last one, whose
    // CRLF belongs to the blank line cut off above.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    a.headers[toLowerASCII(line.substr(0, colon))] = trimSpace(line.substr(colon + 1));
  }
  return a;
}

// Origins are listed with scheme and port, and a request must match all of it. Only one host name
// is listed, because loopback names and IP literals pass the host check without being named here.
OriginPolicy loopbackPolicy() {
  OriginPolicy p;
  p.allowedOrigins = {"http://127.0.0.1:8080", "http://localhost:8080", "http://[::1]:8080"};
  p.allowedHosts = {"office-pc"};
  return p;
}

// Gtest constructs a new fixture for each test, so every test starts with a freshly filled router
// and an empty ran_.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() : router_(loopbackPolicy()) { addRoutes(router_); }

  // Takes the router as a parameter so that a test can put the same routes on a second router with
  // another policy. Handlers on both routers record into the same ran_.
  void addRoutes(Router& router) {
    // Makes a handler that records its route name before answering. Tests can then tell that a
    // refusal came before the handler, which the status alone would not prove. The name is kept as
    // a pointer, so pass string literals.
    auto ok = [this](const char* name) {
      return [this, name](ResponseWriter& w, Request&) {
        ran_.push_back(name);
        writeJSON(w, 200, Json{{"route", name}});
      };
    };
    router.add("GET", "/", ok("index"));
    router.add("GET", "/api/settings", ok("get settings"));
    router.add("POST", "/api/settings", ok("save settings"));
    // A GET that the tests expect to be guarded like a POST; nothing in this registration marks it
    // as such.
    router.add("GET", "/api/cancel_erp", ok("cancel"));
    // The fourth argument decides for each request whether the route calls out: geocode=1 is
    // refused to foreign pages, while geocode=0 is served to them.
    router.add("GET", "/api/listing", ok("listing"), [](const Request& r) { return r.query("geocode") == "1"; });
    router.add("GET", "/api/catalogue", ok("catalogue"), callsOutAlways);
    // Registered with its slash, so here the redirect goes the other way: "/api/dir" is sent to
    // "/api/dir/".
    router.add("GET", "/api/dir/", ok("dir"));
    router.add("GET", "/api/throws", [](ResponseWriter&, Request&) { throw std::runtime_error("boom"); });
    // An int is not a std::exception, so a router that caught only that type would let this one
    // escape.
    router.add("GET", "/api/throws_other", [](ResponseWriter&, Request&) { throw 42; });
    // Fails after a complete 200 answer was written. Neither that status nor its JSON may reach
    // the client.
    router.add("GET", "/api/half_written", [](ResponseWriter& w, Request&) {
      writeJSON(w, 200, Json{{"partial", true}});
      throw std::logic_error("after writing");
    });
  }

  // Drives one request through the router and parses what came out. The headers argument replaces
  // the default list entirely, so a test that passes only Origin sends no Host; that still gets
  // through, because an empty host is allowed.
  Answer serve(const Router& router, const std::string& method, const std::string& target,
               std::vector<std::pair<std::string, std::string>> headers = {{"Host", "127.0.0.1:8080"}}) {
    Request r;
    r.method = method;
    r.target = target;
    size_t q = target.find('?');
    r.path = target.substr(0, q);
    // Without a '?' the position is npos, and npos + 1 wraps to 0, which would make the whole
    // target the query. With one, "/api/settings/?a=1&b=2" splits into "/api/settings/" and
    // "a=1&b=2".
    if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
    r.headers = std::move(headers);
    r.remoteAddr = "127.0.0.1:5555";
    std::string wire;
    // Appends rather than assigns, so the result is the same however many pieces the writer sends.
    ResponseWriter w([&wire](std::string_view bytes) {
      wire.append(bytes);
      return true;
    });
    router.serve(w, r);
    // The answer is finished before wire is parsed, so the parser sees the response as a whole.
    w.finish(true);
    return parseAnswer(wire);
  }

  Answer serve(const std::string& method, const std::string& target,
               std::vector<std::pair<std::string, std::string>> headers = {{"Host", "127.0.0.1:8080"}}) {
    return serve(router_, method, target, std::move(headers));
  }

  Router router_;
  // Names of the handlers that ran, in call order. The handlers that throw record nothing, so an
  // empty list proves nothing about them.
  std::vector<std::string> ran_;
};

}  // namespace

// An IP literal passes whatever its address, as do localhost, its subdomains and the listed name,
// regardless of case, port or a trailing dot. The refused rows are near misses:
// "127.0.0.1.evil.example" is a name that starts like an address, 256 exceeds an octet, "::1"
// lacks its brackets, and "office-pc.corp.example" only begins with a listed name.
TEST(HostAllowed, Table) {
  OriginPolicy policy = loopbackPolicy();
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:8080", true},       {"127.0.0.1", true},           {"192.168.1.10:8080", true},
      {"0.0.0.0:8080", true},         {"[::1]:8080", true},          {"[::1]", true},
      {"[fe80::1]:80", true},         {"[2001:db8::7]", true},       {"LOCALHOST:8080", true},
      {"localhost", true},            {"localhost.", true},          {"app.localhost:8080", true},
      {"office-pc:8080", true},       {"Office-PC", true},           {"office-pc.", true},
      {"", true},
      {"evil.example:8080", false},   {"localhost.evil.example", false}, {"127.0.0.1.evil.example", false},
      {"evil-localhost:8080", false}, {"127.0.0.256", false},        {"127.0.0", false},
      {"[::1", false},                {"[::1]x", false},             {"[not-an-ip]:80", false},
      {"::1", false},                 {"127.0.0.1:80x", false},      {"office-pc.corp.example", false},
      {"127.-0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hostAllowed(policy, c.host), c.allowed) << c.host;
  // Set only after the table, since it lets through the very name the table expects to be refused.
  policy.anyHost = true;
  EXPECT_TRUE(hostAllowed(policy, "evil.example:8080"));
}

// The query takes no part in matching. The path must match whole and in the same case, "/" does
// not catch other paths, and a known path with the wrong method gives 404 rather than 405.
TEST_F(RouterTest, ExactRoutesAnd404) {
  Answer a = serve("GET", "/api/settings?x=1");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"route\":\"get settings\"}\n");

  struct Case {
    const char* method;
    const char* target;
  } cases[] = {{"GET", "/api/nothing"}, {"PUT", "/api/settings"}, {"POST", "/api/cancel_erp"},
               {"GET", "/API/SETTINGS"}, {"DELETE", "/"},          {"GET", "/api/settingsx"}};
  for (const auto& c : cases) {
    Answer nf = serve(c.method, c.target);
    EXPECT_EQ(nf.status, 404) << c.method << " " << c.target;
    EXPECT_EQ(nf.body, "404 page not found") << c.target;
    EXPECT_EQ(nf.headers["content-type"], "text/plain") << c.target;
  }
  // Only the first request reached a handler; the six misses added nothing.
  EXPECT_EQ(ran_, (std::vector<std::string>{"get settings"}));
}

// The router redirects when adding or removing the final slash gives a registered path, and
// carries the query over to the new location.
TEST_F(RouterTest, TrailingSlashRedirects) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* location;
  } cases[] = {
      {"GET", "/api/settings/", 301, "/api/settings"},
      {"GET", "/api/settings/?a=1&b=2", 301, "/api/settings?a=1&b=2"},
      {"POST", "/api/settings/", 307, "/api/settings"},  // 307 keeps the method and the body
      {"GET", "/api/dir", 301, "/api/dir/"},
      {"GET", "/api/cancel_erp/", 301, "/api/cancel_erp"},
  };
  for (const auto& c : cases) {
    Answer a = serve(c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(a.headers["location"], c.location) << c.target;
  }
  // A slash only redirects to a route of the same method.
  EXPECT_EQ(serve("PUT", "/api/settings/").status, 404);
  // Removing the slash gives no registered path either, so there is nothing to redirect to.
  EXPECT_EQ(serve("GET", "/api/nothing/").status, 404);
  EXPECT_TRUE(ran_.empty());
}

// OPTIONS is answered ahead of route lookup: an unknown path gets 204 instead of 404, and a
// trailing slash gets 204 instead of a redirect.
TEST_F(RouterTest, OptionsAnswers204OnAnyPath) {
  for (const char* target : {"/api/settings", "/no/such/path", "/api/settings/"}) {
    Answer a = serve("OPTIONS", target, {{"Host", "localhost:8080"}, {"Origin", "http://localhost:8080"}});
    EXPECT_EQ(a.status, 204) << target;
    EXPECT_EQ(a.body, "") << target;
    EXPECT_FALSE(a.has("content-type")) << target;
    // HTTP does not allow Content-Length on a 204.
    EXPECT_FALSE(a.has("content-length")) << target;
    EXPECT_EQ(a.headers["access-control-allow-origin"], "http://localhost:8080") << target;
    EXPECT_EQ(a.headers["access-control-allow-headers"], "Content-Type, X-API-Key") << target;
    EXPECT_EQ(a.headers["access-control-allow-methods"], "GET, POST, OPTIONS") << target;
  }
  EXPECT_TRUE(ran_.empty());
}

// An origin has to match in scheme, host and port: 8081 instead of 8080, or https instead of http,
// is already foreign.
TEST_F(RouterTest, CorsHeadersOnlyForAllowedOrigins) {
  struct Case {
    const char* origin;
    const char* allowOrigin;  // nullptr: no header
  } cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://127.0.0.1:8081", nullptr},
      {"https://127.0.0.1:8080", nullptr},
      {"http://evil.example", nullptr},
      {"null", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers = {{"Host", "127.0.0.1:8080"}};
    if (*c.origin) headers.emplace_back("Origin", c.origin);
    Answer a = serve("GET", "/api/settings", headers);
    EXPECT_EQ(a.status, 200) << c.origin;  // reading is allowed from anywhere; the browser hides it
    EXPECT_EQ(a.has("access-control-allow-origin"), c.allowOrigin != nullptr) << c.origin;
    if (c.allowOrigin) {
      EXPECT_EQ(a.headers["access-control-allow-origin"], c.allowOrigin);
      // The allowed origin is echoed, so the answer differs by requester; Vary keeps a cache from
      // giving one origin's copy to another.
      EXPECT_EQ(a.headers["vary"], "Origin");
    }
  }

  // The policy is handed over at construction, so another policy needs another router. With
  // anyOrigin a foreign POST is served, and the header is a literal "*" instead of the echoed
  // origin.
  OriginPolicy open = loopbackPolicy();
  open.anyOrigin = true;
  Router openRouter(open);
  addRoutes(openRouter);
  Answer a = serve(openRouter, "POST", "/api/settings", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://evil.example"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers["access-control-allow-origin"], "*");
}

// The origin check comes before route lookup: a foreign POST to an unknown path gets 403, not 404.
// An ordinary GET from the same origin is still served.
TEST_F(RouterTest, StateChangingRequestsFromForeignOriginsAreRefused) {
  struct Case {
    const char* method;
    const char* target;
    const char* origin;  // "" for none
    int status;
  } cases[] = {
      {"POST", "/api/settings", "http://evil.example", 403},
      {"POST", "/api/settings", "null", 403},
      {"GET", "/api/cancel_erp?key=x", "http://evil.example", 403},
      {"POST", "/api/nothing", "http://evil.example", 403},
      {"POST", "/api/settings", "http://127.0.0.1:8080", 200},
      {"POST", "/api/settings", "", 200},  // scripts and curl send no Origin
      {"GET", "/api/settings", "http://evil.example", 200},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers = {{"Host", "127.0.0.1:8080"}};
    if (*c.origin) headers.emplace_back("Origin", c.origin);
    // Served cases leave a name behind; clearing lets the rows stand in any order without
    // upsetting the empty check below.
    ran_.clear();
    Answer a = serve(c.method, c.target, headers);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << " from " << c.origin;
    if (c.status == 403) {
      EXPECT_EQ(a.body, "{\"error\":\"origin not allowed\"}\n");
      EXPECT_EQ(a.headers["content-type"], "application/json; charset=utf-8");
      EXPECT_TRUE(ran_.empty()) << "the handler ran for " << c.target;
    }
  }
}

// The Origin here matches the Host, as it would for a page loaded under that name, so only the
// host check can refuse it. It also comes before the OPTIONS answer, which would otherwise be 204.
TEST_F(RouterTest, AnotherHostIsRefusedBeforeAnythingRuns) {
  for (const char* method : {"GET", "POST", "OPTIONS"}) {
    Answer refused = serve(method, "/api/settings", {{"Host", "evil.example:8080"}, {"Origin", "http://evil.example:8080"}});
    EXPECT_EQ(refused.status, 403) << method;
    EXPECT_EQ(refused.body, "{\"error\":\"host not allowed\"}\n") << method;
    EXPECT_FALSE(refused.has("access-control-allow-origin")) << method;
  }
  EXPECT_TRUE(ran_.empty());
  EXPECT_EQ(serve("GET", "/api/settings", {{"Host", "office-pc:8080"}}).status, 200);
}

TEST_F(RouterTest, AFailingHandlerAnswers500WithAnEmptyBodyAndOneLogLine) {
  for (const char* target : {"/api/throws", "/api/throws_other", "/api/half_written"}) {
    // Capturing around a single request makes the line count below belong to that request alone.
    testing::internal::CaptureStderr();
    Answer a = serve("GET", target, {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080"}});
    std::string log = capturedLog();
    EXPECT_EQ(a.status, 500) << target;
    EXPECT_EQ(a.body, "") << target;
    // A zero length and no content type show that what /api/half_written had already set was
    // discarded.
    EXPECT_EQ(a.headers["content-length"], "0") << target;
    EXPECT_FALSE(a.has("content-type")) << target;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find(target), std::string::npos) << log;
  }
  // The server goes on serving.
  EXPECT_EQ(serve("GET", "/api/settings").status, 200);
}

// Browsers leave Origin out of many plain GETs, so Sec-Fetch-Site decides as well. Either a
// foreign Origin or a cross-site or same-site mark, in any letter case, is enough to refuse;
// same-origin, none or no header passes.
TEST_F(RouterTest, OutboundCallingGetsFromForeignPagesAreRefused) {
  struct Case {
    const char* target;
    const char* origin;     // "" for none
    const char* fetchSite;  // "" for none
    int status;
  } cases[] = {
      {"/api/listing?geocode=1", "http://evil.example", "", 403},
      {"/api/listing?geocode=1", "", "cross-site", 403},   // a hidden frame, a no-cors fetch
      {"/api/listing?geocode=1", "", "same-site", 403},    // a page on another port of this host
      {"/api/listing?geocode=1", "", "Cross-Site", 403},
      {"/api/catalogue", "", "cross-site", 403},
      {"/api/catalogue", "null", "", 403},
      {"/api/listing?geocode=1", "http://127.0.0.1:8080", "same-origin", 200},
      {"/api/listing?geocode=1", "", "same-origin", 200},
      {"/api/listing?geocode=1", "", "none", 200},        // typed into the address bar
      {"/api/listing?geocode=1", "", "", 200},            // scripts and curl
      {"/api/listing?geocode=0", "", "cross-site", 200},  // no outbound call: served as before
      {"/api/settings", "", "cross-site", 200},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers = {{"Host", "127.0.0.1:8080"}};
    if (*c.origin) headers.emplace_back("Origin", c.origin);
    if (*c.fetchSite) headers.emplace_back("Sec-Fetch-Site", c.fetchSite);
    ran_.clear();
    Answer a = serve("GET", c.target, headers);
    EXPECT_EQ(a.status, c.status) << c.target << " origin=" << c.origin << " site=" << c.fetchSite;
    if (c.status == 403) {
      EXPECT_EQ(a.body, "{\"error\":\"origin not allowed\"}\n");
      EXPECT_TRUE(ran_.empty()) << c.target;
    }
  }
  // A state-changing request without Origin but marked cross-site by the browser is refused too.
  EXPECT_EQ(serve("GET", "/api/cancel_erp?key=x", {{"Sec-Fetch-Site", "cross-site"}}).status, 403);
}

// The rows produce a 200, a 404, a redirect, a 500, a 204 and both kinds of 403, so an answer path
// that skips the common headers shows up here.
TEST_F(RouterTest, EveryAnswerForbidsSniffingAndReferrers) {
  struct Case {
    const char* method;
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
  } cases[] = {
      {"GET", "/api/settings", {}},
      {"GET", "/api/nothing", {}},
      {"GET", "/api/settings/", {}},
      {"GET", "/api/throws", {}},
      {"OPTIONS", "/api/settings", {}},
      {"GET", "/api/settings", {{"Host", "evil.example"}}},
      {"POST", "/api/settings", {{"Origin", "http://evil.example"}}},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    Answer a = serve(c.method, c.target, c.headers);
    // Called to end the capture, its result unused: gtest allows one stderr capture at a time, and
    // the next round starts another.
    capturedLog();
    EXPECT_EQ(a.headers["x-content-type-options"], "nosniff") << c.method << " " << c.target;
    EXPECT_EQ(a.headers["referrer-policy"], "no-referrer") << c.method << " " << c.target;
  }
}

// The host is allowed and no Origin is sent, so the marker header alone causes the 508, the HTTP
// status for a detected loop.
TEST_F(RouterTest, ARequestVemoraSentIsRefused) {
  Answer a = serve("GET", "/api/settings", {{"Host", "127.0.0.1:8080"}, {"X-Vemora-Outbound", "1"}});
  EXPECT_EQ(a.status, 508);
  EXPECT_EQ(a.body, "{\"error\":\"request from vemora itself refused\"}\n");
  EXPECT_TRUE(ran_.empty());
}

// The offset is in seconds and only gets printed, without shifting the time: -(5 * 3600 + 30 * 60)
// = -19800 becomes -0530. The client loses its port and brackets, an empty client or zero bytes
// becomes "-", and a quote in the target is escaped so that it cannot end the quoted field.
TEST(CommonLogLine, ClientTimeRequestStatusBytesAndLatency) {
  // tm_mon counts from 0 and tm_year from 1900, so 11 and 126 mean December 2026.
  const std::tm t{.tm_sec = 9, .tm_min = 3, .tm_hour = 4, .tm_mday = 6, .tm_mon = 11, .tm_year = 126};
  struct Case {
    const char* remote;
    const char* method;
    const char* target;
    const char* protocol;
    size_t bytes;
    long offset;
    const char* want;
  } cases[] = {
      {"127.0.0.1:5555", "GET", "/api/x?a=1", "HTTP/1.1", 17, 3 * 3600,
       R"(127.0.0.1 - - [06/Dec/2026:04:03:09 +0300] "GET /api/x?a=1 HTTP/1.1" 200 17 1.250ms)"},
      {"[::1]:80", "HEAD", "/", "HTTP/1.0", 0, -(5 * 3600 + 30 * 60),
       R"(::1 - - [06/Dec/2026:04:03:09 -0530] "HEAD / HTTP/1.0" 200 - 1.250ms)"},
      {"", "GET", "/a\"b", "HTTP/1.1", 1, 0, R"(- - - [06/Dec/2026:04:03:09 +0000] "GET /a\"b HTTP/1.1" 200 1 1.250ms)"},
  };
  for (const auto& c : cases) {
    Request r;
    r.remoteAddr = c.remote;
    r.method = c.method;
    r.target = c.target;
    r.protocol = c.protocol;
    EXPECT_EQ(commonLogLine(r, 200, c.bytes, t, c.offset, 1.25), c.want);
  }
}
