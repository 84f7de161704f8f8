#include "core/http_client.h"

#include <curl/curl.h>

#include <cctype>
#include <mutex>

#include <fmt/format.h>

#include "core/text.h"

namespace vemora {

// Easy handles are kept for reuse: curl_easy_reset keeps a handle's live connections,
// so calls to the same host reuse keep-alive connections instead of dialling anew.
struct HttpClient::Pool {
  std::mutex mu;
  std::vector<CURL*> idle;

  CURL* take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }
  void give(CURL* h) {
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdle) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }
  ~Pool() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
  static constexpr size_t kMaxIdle = 32;
};

namespace {

// libcurl's largest receive buffer; one per transfer under way.
constexpr long kReceiveBufferBytes = 512 * 1024;

struct Exchange {
  const HttpClient::HeadSink* onHead = nullptr;
  const HttpClient::BodySink* onBody = nullptr;
  const CancelToken* cancel = nullptr;
  size_t maxBody = 0;
  CURL* handle = nullptr;
  HttpResponse response;
  bool headDelivered = false;
  bool tooLarge = false;
  bool aborted = false;
  bool redirectRefused = false;
  int ownPort = 0;
  bool selfCall = false;
};

bool isLoopbackText(std::string_view ip) {
  return ip.starts_with("127.") || ip == "::1" || ip.starts_with("::ffff:127.");
}

// Once connected, before the request goes out: a connection that reached this process's own
// port on this machine (the peer is a loopback address, or the very address the connection
// leaves from) is vemora calling itself.
int onConnected(void* user, char* primaryIP, char* localIP, int primaryPort, int) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->ownPort == 0 || primaryPort != ex->ownPort) return CURL_PREREQFUNC_OK;
  std::string_view peer = primaryIP ? primaryIP : "";
  if (!isLoopbackText(peer) && peer != std::string_view(localIP ? localIP : "")) return CURL_PREREQFUNC_OK;
  ex->selfCall = true;
  return CURL_PREREQFUNC_ABORT;
}

// At the end of an answer's head: a redirect that would leave the origin ends the exchange
// before libcurl follows it. Every redirect followed so far kept the origin, so the current
// URL has the origin of the request.
bool refuseRedirectElsewhere(Exchange& ex) {
  long status = 0;
  curl_easy_getinfo(ex.handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 300 || status > 399) return false;
  std::string location = ex.response.header("Location");
  if (location.empty()) return false;
  const char* current = nullptr;
  curl_easy_getinfo(ex.handle, CURLINFO_EFFECTIVE_URL, &current);
  if (current && redirectKeepsOrigin(current, location)) return false;
  ex.redirectRefused = true;
  return true;
}

size_t onHeaderLine(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a redirect or a 100 Continue) starts a new header set.
    ex->response.headers.clear();
    return size * n;
  }
  if (trimSpace(line).empty()) return refuseRedirectElsewhere(*ex) ? 0 : size * n;
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    ex->response.headers.emplace_back(trimSpace(line.substr(0, colon)), trimSpace(line.substr(colon + 1)));
  }
  return size * n;
}

bool deliverHead(Exchange& ex) {
  if (ex.headDelivered) return true;
  ex.headDelivered = true;
  curl_easy_getinfo(ex.handle, CURLINFO_RESPONSE_CODE, &ex.response.status);
  if (*ex.onHead && !(*ex.onHead)(ex.response)) {
    ex.aborted = true;
    return false;
  }
  return true;
}

size_t onBodyData(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  if (!deliverHead(*ex)) return 0;
  std::string_view chunk(data, len);
  if (*ex->onBody) {
    if (!(*ex->onBody)(chunk)) {
      ex->aborted = true;
      return 0;
    }
    return len;
  }
  if (ex->response.body.size() + len > ex->maxBody) {
    ex->tooLarge = true;
    return 0;
  }
  ex->response.body.append(chunk);
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  return ex->cancel && ex->cancel->cancelled() ? 1 : 0;
}

// "300 s", "1.5 s".
std::string secondsText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return fmt::format("{:g} s", static_cast<double>(limit.count()) / 1000.0);
}

// libcurl's words for what went wrong, in this program's own form.
std::string transportText(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
      return "connection refused";
    case CURLE_COULDNT_RESOLVE_HOST:
      return "host not found";
    default: {
      std::string text = curl_easy_strerror(rc);
      if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
      return text;
    }
  }
}

HttpError describeFailure(const HttpRequest& req, CURLcode rc, const Exchange& ex, std::chrono::milliseconds limit) {
  HttpError err;
  std::string what;
  if (ex.selfCall) {
    what = "refused: this is vemora's own address";
  } else if (ex.tooLarge) {
    err.kind = HttpError::Kind::TooLarge;
    what = "response body too large";
  } else if (ex.aborted) {
    err.kind = HttpError::Kind::Aborted;
    what = "aborted";
  } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
    err.kind = HttpError::Kind::Cancelled;
    what = "cancelled";
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    err.kind = HttpError::Kind::Timeout;
    what = "timed out after " + secondsText(limit);
  } else {
    what = transportText(rc);
  }
  err.message = requestFailureText(req, what);
  return err;
}

}  // namespace

std::string requestText(const HttpRequest& req) {
  return (req.method.empty() ? std::string("GET") : req.method) + " " + withoutUserInfo(req.url);
}

std::string requestFailureText(const HttpRequest& req, std::string_view what) {
  return requestText(req) + ": " + std::string(what);
}

std::string HttpResponse::header(std::string_view name) const {
  std::string want = toLowerASCII(name);
  for (const auto& [k, v] : headers) {
    if (toLowerASCII(k) == want) return v;
  }
  return {};
}

HttpClient::HttpClient(std::chrono::milliseconds timeout) : timeout_(timeout), pool_(std::make_unique<Pool>()) {
  static std::once_flag globalInit;
  std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpClient::~HttpClient() = default;

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& req, const CancelToken* cancel,
                                                        size_t maxBodyBytes) const {
  static const HeadSink noHead;
  static const BodySink noBody;
  return perform(req, noHead, noBody, cancel, maxBodyBytes);
}

std::expected<HttpResponse, HttpError> HttpClient::stream(const HttpRequest& req, const HeadSink& onHead,
                                                          const BodySink& onBody, const CancelToken* cancel) const {
  return perform(req, onHead, onBody, cancel, 0);
}

std::expected<HttpResponse, HttpError> HttpClient::perform(const HttpRequest& req, const HeadSink& onHead,
                                                           const BodySink& onBody, const CancelToken* cancel,
                                                           size_t maxBodyBytes) const {
  Exchange ex;
  ex.maxBody = maxBodyBytes;
  ex.onHead = &onHead;
  ex.onBody = &onBody;
  ex.cancel = cancel;
  CURL* h = pool_->take();
  ex.handle = h;

  struct curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // libcurl would otherwise send "Expect: 100-continue" for larger bodies.
  headers = curl_slist_append(headers, "Expect:");
  headers = curl_slist_append(headers, (std::string(kOutboundMarkHeader) + ": 1").c_str());
  ex.ownPort = ownPort_.load();

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // Large bodies (region files) arrive in fewer, larger reads: each read is a system call, and
  // under Wine a round trip to its server as well.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (timeout_.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBodyData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onConnected);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &ex);
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }

  CURLcode rc = curl_easy_perform(h);
  bool answered = rc == CURLE_OK || ex.redirectRefused;
  if (answered) deliverHead(ex);
  curl_slist_free_all(headers);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  if (ex.selfCall) {
    curl_easy_cleanup(h);  // closes the connection to vemora instead of keeping it for reuse
  } else {
    pool_->give(h);
  }

  if (answered && !ex.aborted) return std::move(ex.response);
  return std::unexpected(describeFailure(req, rc, ex, timeout_));
}

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

std::string urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK) return {};
  std::string out = text;
  curl_free(text);
  return out;
}

// Scheme, host and port, compared as one text; empty when the URL has no host.
std::string originOf(CURLU* u) {
  std::string host = toLowerASCII(urlPart(u, CURLUPART_HOST));
  if (host.empty()) return {};
  return toLowerASCII(urlPart(u, CURLUPART_SCHEME)) + "://" + host + ":" + urlPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

}  // namespace

bool redirectKeepsOrigin(const std::string& from, const std::string& location) {
  Url base(curl_url());
  if (!base || curl_url_set(base.get(), CURLUPART_URL, from.c_str(), 0) != CURLUE_OK) return false;
  std::string origin = originOf(base.get());
  // Setting a URL on a handle that holds one resolves a relative location against it.
  Url target(curl_url_dup(base.get()));
  if (!target || curl_url_set(target.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return false;
  return !origin.empty() && originOf(target.get()) == origin;
}

std::string encodeForm(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += queryEscape(k);
    out.push_back('=');
    out += queryEscape(v);
  }
  return out;
}

}  // namespace vemora
