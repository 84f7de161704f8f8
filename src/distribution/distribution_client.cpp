/*
 * Sends GET requests to the distribution service, either returning the response whole or handing
 * it to sinks as it arrives. Both ways build the request through the same helper, so a blank key
 * or URL fails before the client is used. Client errors are reduced to their message text.
 */
#include "distribution/distribution_client.h"

#include "core/text.h"

namespace vemora {

namespace {

// The key is checked before anything is sent, so a missing setting never reaches the network.
std::expected<HttpRequest, std::string> buildRequest(const DistributionService& service, std::string_view path) {
  if (isBlank(service.apiKey)) {
    return std::unexpected("distribution service access key is not set (DISTRIBUTION_API_KEY)");
  }
  // Trailing slashes go because the paths passed in start with one; a doubled slash would result
  // otherwise.
  std::string base = trimSpace(service.url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return std::unexpected("distribution service URL is not set (DISTRIBUTION_URL)");
  HttpRequest req;
  req.method = "GET";
  req.url = base + std::string(path);
  req.headers = {{"X-API-Key", service.apiKey}};
  return req;
}

// Bytes a path segment may hold unescaped. "/", "?", "#" and "%" are not among them, so a value
// cannot end the segment or pass for an escape.
bool staysInSegment(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// The HTTP status is not examined here, so callers must check it before they use the body.
std::expected<HttpResponse, std::string> distributionRequest(const DistributionService& service, std::string_view path) {
  auto req = buildRequest(service, path);
  if (!req) return std::unexpected(req.error());
  auto resp = service.client->send(*req);
  if (!resp) return std::unexpected(resp.error().message);
  return std::move(*resp);
}

std::expected<HttpResponse, std::string> distributionStream(const DistributionService& service, std::string_view path,
                                                            const HttpClient::HeadSink& onHead,
                                                            const HttpClient::BodySink& onBody,
                                                            const CancelToken* cancel) {
  auto req = buildRequest(service, path);
  if (!req) return std::unexpected(req.error());
  auto resp = service.client->stream(*req, onHead, onBody, cancel);
  if (!resp) return std::unexpected(resp.error().message);
  return std::move(*resp);
}

std::string escapePathSegment(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The bytes must be unsigned: a negative char would index outside the hex table. The two bytes
  // C3 A9 of "é" become %C3%A9.
  for (unsigned char c : s) {
    if (staysInSegment(c)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out.push_back('%');
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

}  // namespace vemora
