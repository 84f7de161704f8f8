#pragma once
// The one road to the distribution service: base URL and access key fixed at start-up, a GET
// with "X-API-Key" through the shared outbound client and its overall time limit.

#include <expected>
#include <string>
#include <string_view>

#include "core/http_client.h"

namespace vemora {

// The service as start-up configured it (DISTRIBUTION_URL, DISTRIBUTION_API_KEY).
struct DistributionService {
  std::string url;
  std::string apiKey;                  // empty when none
  const HttpClient* client = nullptr;  // the outbound client; set before the server starts
};

// How much of the service's error answer a message quotes.
inline constexpr size_t kQuotedErrorBytes = 200;

// GET {base URL}{path} with the whole body in the response. Any status is a response; only
// a missing key or URL, or a failure to send or receive, is an error.
std::expected<HttpResponse, std::string> distributionRequest(const DistributionService& service, std::string_view path);

// The same request with the body handed to the sinks as it arrives (HttpClient::stream).
// A failure after the head has reached `onHead` is reported as an error too; `cancel` ends
// the transfer at once.
std::expected<HttpResponse, std::string> distributionStream(const DistributionService& service, std::string_view path,
                                                            const HttpClient::HeadSink& onHead,
                                                            const HttpClient::BodySink& onBody,
                                                            const CancelToken* cancel = nullptr);

// Escapes a text as one URL path segment: letters, digits and - . _ ~ $ & + : = @ stay,
// every other byte (/ ; , ? and the space included) becomes %XX with upper-case digits.
std::string escapePathSegment(std::string_view s);

}  // namespace vemora
