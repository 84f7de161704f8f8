#pragma once
// Reading geocoder answers leniently, shared by the Yandex and Nominatim clients: one GET
// exchange that yields the body of a 200 answer or the failure text, and the loose value
// reader `asString`. Answers are read with `readFirstJSON` (core/json_read.h).
// Nothing here throws, logs or retries.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "core/http_client.h"
#include "core/json_writer.h"

namespace vemora::geocode_detail {

// Answers of both services with one result are a few KiB; a body beyond this is refused with
// the HTTP client's "response body too large" text instead of being decoded.
inline constexpr size_t kMaxAnswerBytes = 8u << 20;

// The text of a call made through a Geocoder whose outbound client was never set (start-up
// always sets it; this keeps a half-built one from crashing instead).
inline constexpr const char* kNoHttpClientText = "HTTP-клиент не создан";

// The start of a refusal's body that is read (403 and 429 say why in their words).
inline constexpr size_t kRefusalBodyBytes = 4096;

// Why an exchange gave no answer to read: "HTTP <code>" or the client's text, with what the
// status line, Retry-After and (for 403 and 429) the first kRefusalBodyBytes of the body said.
struct answerFailure {
  std::string text;
  long status = 0;  // 0 when no status line arrived
  std::string retryAfter;
  std::string bodyStart;
};

// Sends the GET through the shared client. A 200 answer gives its body; any other status
// gives "HTTP <code>" (reading at most the start of a 403's or a 429's body); a client failure
// gives the client's text. `redact` (if set) is applied to every client text, so a key in the
// URL never leaves here.
std::expected<std::string, answerFailure> fetchAnswer(const HttpClient& client, const HttpRequest& req,
                                                      const CancelToken* cancel,
                                                      const std::function<std::string(std::string)>& redact = {});

// Retry-After in whole seconds (the delay form; a date is not read); none when absent or not one.
std::optional<long long> retryAfterSeconds(std::string_view header);

// The member `key` of an object; nullptr when `v` is null, not an object, or lacks the key.
const Json* member(const Json* v, const char* key);

// `asString`: a text as itself, a number in plain decimal notation, true/false,
// absent or null as "", arrays and objects in a generic (JSON) form.
std::string textForm(const Json* v);

// A whole text as a finite decimal real ("NaN", "Inf", hex forms and overflow fail).
bool parseDecimalReal(std::string_view s, double& out);

// Splits on runs of Unicode White_Space; leading and trailing runs give no empty fields.
std::vector<std::string_view> splitFields(std::string_view s);

}  // namespace vemora::geocode_detail
