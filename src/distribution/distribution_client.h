#pragma once
// The one road to the distribution service: base URL and access key from the App, a GET
// with "X-API-Key" through the shared outbound client and its overall time limit.

#include <expected>
#include <string>
#include <string_view>

#include "app/app.h"
#include "core/http_client.h"

namespace vemora {

// How much of the service's error answer a message quotes.
inline constexpr size_t kQuotedErrorBytes = 200;

// GET {base URL}{path} with the whole body in the response. Any status is a response; only
// a missing key or URL, or a failure to send or receive, is an error.
std::expected<HttpResponse, std::string> distributionRequest(const App& app, std::string_view path);

// The same request with the body handed to the sinks as it arrives (HttpClient::stream).
// A failure after the head has reached `onHead` is reported as an error too; `cancel` ends
// the transfer at once.
std::expected<HttpResponse, std::string> distributionStream(const App& app, std::string_view path,
                                                            const HttpClient::HeadSink& onHead,
                                                            const HttpClient::BodySink& onBody,
                                                            const CancelToken* cancel = nullptr);

// Escapes a text as one URL path segment: letters, digits and - . _ ~ $ & + : = @ stay,
// every other byte (/ ; , ? and the space included) becomes %XX with upper-case digits.
std::string escapePathSegment(std::string_view s);

}  // namespace vemora
