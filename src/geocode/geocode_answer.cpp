/*
 * Streams one geocoder request and turns it into either the whole body of a 200 answer or an
 * answerFailure, and supplies the lenient readers for such bodies and headers. In fetchAnswer the
 * head callback records the status and decides whether the body is read, the body callback
 * collects it under a size limit, and the code after the stream works out which failure to report.
 * The readers share no state and signal absent or bad input by their return value.
 */
#include "geocode/geocode_answer.h"

#include <cmath>
#include <utf8proc.h>

#include "core/text.h"
#include "core/text_forms.h"

namespace vemora::geocode_detail {
namespace {

std::string tooLargeText(const HttpRequest& req) {
  // The same words the HTTP client uses when send() refuses a body over its limit.
  return requestFailureText(req, "response body too large");
}

}  // namespace

std::expected<std::string, answerFailure> fetchAnswer(const HttpClient& client, const HttpRequest& req,
                                                      const CancelToken* cancel,
                                                      const std::function<std::string(std::string)>& redact) {
  auto clean = [&](std::string text) { return redact ? redact(std::move(text)) : text; };
  answerFailure failure;
  try {
    long status = 0;
    bool tooLarge = false;
    std::string body;
    // Streaming lets a non-200 answer be judged by its status line alone: only a refusal's
    // first words are read (they say whether a limit or a key is meant).
    auto onHead = [&](const HttpResponse& head) {
      status = head.status;
      failure.status = status;
      failure.retryAfter = head.header("Retry-After");
      // Returning false ends the transfer, so a 500 costs no body and still comes out as "HTTP
      // 500" through the status check after the stream.
      return status == 200 || status == 403 || status == 429;
    };
    auto onBody = [&](std::string_view chunk) {
      if (status != 200) {
        // room cannot wrap below zero, because reading stops once the limit is reached: with 4000
        // bytes held and a chunk of 200, 96 are added and the transfer ends.
        size_t room = kRefusalBodyBytes - failure.bodyStart.size();
        failure.bodyStart.append(chunk.substr(0, room));
        return failure.bodyStart.size() < kRefusalBodyBytes;
      }
      // Checked before appending, so body never grows past kMaxAnswerBytes.
      if (body.size() + chunk.size() > kMaxAnswerBytes) {
        tooLarge = true;
        return false;
      }
      try {  // runs inside libcurl: nothing may be thrown through it
        body.append(chunk);
      } catch (...) {
        tooLarge = true;
        return false;
      }
      return true;
    };
    auto res = client.stream(req, onHead, onBody, cancel);
    if (res && status == 200) return body;
    // Must come before res.error() is looked at: stopping in a callback can make the stream itself
    // fail, while the status is the real reason.
    if (status != 0 && status != 200) {
      failure.text = "HTTP " + std::to_string(status);
      return std::unexpected(std::move(failure));
    }
    // The flag tells onBody's own stop apart from other aborts, which keep the client's message.
    if (!res && res.error().kind == HttpError::Kind::Aborted && tooLarge) {
      failure.text = clean(tooLargeText(req));
      return std::unexpected(std::move(failure));
    }
    failure.text = clean(res ? "HTTP " + std::to_string(status) : res.error().message);
    return std::unexpected(std::move(failure));
  } catch (const std::exception& e) {
    failure.text = clean(requestFailureText(req, e.what()));
    return std::unexpected(std::move(failure));
  }
}

std::optional<long long> retryAfterSeconds(std::string_view header) {
  long long seconds = 0;
  if (!parseInt64(trimSpace(header), seconds) || seconds < 0) return std::nullopt;
  return seconds;
}

// Passing nullptr through lets calls be nested to walk down a document without checking each step.
// The result points into the tree of `v` and is valid only as long as that tree is.
const Json* member(const Json* v, const char* key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}

std::string textForm(const Json* v) {
  if (v == nullptr) return {};
  switch (v->type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return {};
    case Json::value_t::string:
      return v->get_ref<const Json::string_t&>();
    case Json::value_t::boolean:
      return v->get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
      return std::to_string(v->get<Json::number_integer_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(v->get<Json::number_unsigned_t>());
    case Json::value_t::number_float:
      return formatFloatPlain(v->get<double>());
    default:
      try {
        // The replace handler substitutes invalid UTF-8, which would otherwise make dump() throw.
        return v->dump(-1, ' ', false, Json::error_handler_t::replace);
      } catch (...) {
        return "?";
      }
  }
}

// `out` is written only on success, so a caller's earlier value survives a failed parse.
bool parseDecimalReal(std::string_view s, double& out) {
  double v = 0;
  if (!parseDouble(s, v) || !std::isfinite(v)) return false;
  out = v;
  return true;
}

// The fields are views into `s` and must not outlive its text. For "37.6  55.7" the space at 4
// closes the field begun at 0, the one at 5 finds no open field, and the field begun at 6 is
// closed after the loop. A byte that is not valid UTF-8 counts as one non-space byte of a field.
std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> fields;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    utf8proc_int32_t c = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &c);
    size_t len = n > 0 ? static_cast<size_t>(n) : 1;
    // One code point is white space exactly when trimming leaves nothing of it.
    bool space = n > 0 && trimSpace(s.substr(i, len)).empty();
    if (space) {
      if (start != std::string_view::npos) fields.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) fields.push_back(s.substr(start));
  return fields;
}

}  // namespace vemora::geocode_detail
