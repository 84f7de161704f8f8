/*
 * Sends calls to the ERP as URL queries and turns the answers into JSON objects or failure texts.
 * The public calls go through exchange, which first asks whether the run has stopped, then has
 * send build and pass on the request, decodes the body, classifies the result and records it in
 * failures_, where the next call's stop check looks. They differ in how they report trouble:
 * apiCall logs it and returns whatever object there is, write gives a failure text with the key
 * masked, and apiCallChecked returns an error for it.
 */
#include "erp/erp_client.h"

#include <optional>

#include "core/json_read.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/text.h"
#include "core/text_forms.h"

namespace vemora {
namespace {

// 8 MiB, that is 8,388,608 bytes of body text; from this size on, decodeObject trims the heap
// after reading.
constexpr size_t kLargeAnswerBytes = 8u << 20;

// erpWriteFailure, with the key of the call masked in what it quotes.
std::string writeFailureOf(int status, std::string_view body, std::string_view key);

// What the log shows in place of the key when a client failure quotes the request URL.
constexpr std::string_view kMaskedKey = "xxxxx";

// Read as unsigned char, since with a signed char the bytes of non-ASCII UTF-8 letters would be
// negative and pass for control characters.
bool hasControlCharacter(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The URL without its query (and fragment), followed by the given query.
std::string withQuery(std::string_view url, const std::string& query) {
  // When the mark is absent, find gives npos and substr keeps the whole text. With both present,
  // "/api?x=1#top" becomes "/api", so a query saved with the address is dropped.
  url = url.substr(0, url.find('#'));
  url = url.substr(0, url.find('?'));
  return std::string(url) + "?" + query;
}

std::string encodeQuery(const erpParams& query) {
  return encodeForm(std::vector<std::pair<std::string, std::string>>(query.begin(), query.end()));
}

// The first JSON value of the body, when it is an object; anything after it is ignored.
// A body nested too deeply to read is a failed call, and the log says why.
std::optional<Json> decodeObject(std::string body, std::string_view action) {
  auto value = readFirstJSON(body);
  if (!value && value.error() == JSONReadError::tooDeep) {
    logf("ERP answer action={}: JSON nested deeper than {} levels", action, kMaxJSONDepth);
  }
  if (!value && value.error() == JSONReadError::tooMany) {
    logf("ERP answer action={}: JSON of more than {} values", action, kMaxJSONValues);
  }
  std::optional<Json> object;
  if (value && value->is_object()) object = std::move(*value);
  // What a large answer took while it was read goes back to the system once it is freed.
  bool large = body.size() >= kLargeAnswerBytes;
  // The swap gives up the text's buffer, which clear() may keep. Text and leftover value both go
  // before the trim, because only memory already freed can be returned; the size was taken earlier
  // for the same reason.
  std::string().swap(body);
  value = Json();
  if (large) releaseFreeHeapToOS();
  return object;
}

// An empty search text would match at every position and the loop would not end. Searching resumes
// behind the inserted text, so a replacement that contains the search text is not replaced again.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

// The client is captured by reference, so it must outlive the transport and any integrator holding
// it.
erpTransport httpTransport(const HttpClient& client) {
  return [&client](const HttpRequest& req, const CancelToken* cancel) { return client.send(req, cancel); };
}

erpIntegrator::erpIntegrator(std::string url, std::string key, erpTransport transport)
    : url_(std::move(url)), key_(std::move(key)), transport_(std::move(transport)) {}

erpIntegrator::erpIntegrator(std::string url, std::string key, const HttpClient& client)
    : erpIntegrator(std::move(url), std::move(key), httpTransport(client)) {}

erpIntegrator::sent erpIntegrator::send(const CancelToken* cancel, std::string_view cat, std::string_view action,
                                        const erpParams& params) const {
  // Nothing reaches the transport here; the false flag makes exchange return with sent unset and
  // no failure recorded.
  if (hasControlCharacter(url_)) return {std::unexpected(HttpError{}), false};
  erpParams query = params;
  // These three are set on a copy after the caller's parameters, so they replace any of the same
  // name, and the caller's map never receives the key.
  query["key"] = key_;
  query["cat"] = std::string(cat);
  query["action"] = std::string(action);
  HttpRequest req;
  req.url = withQuery(url_, encodeQuery(query));
  auto answer = transport_(req, cancel);
  if (!answer) {
    // Failure texts quote the request, and its URL carries the key.
    query["key"] = std::string(kMaskedKey);
    HttpRequest shown = req;
    shown.url = withQuery(url_, encodeQuery(query));
    // The masked request is rendered in the same way as the real one, so the quoted text can be
    // found whole and swapped for it.
    replaceAll(answer.error().message, requestText(req), requestText(shown));
  }
  return {std::move(answer), true};
}

// Three outcomes are told apart by the result: a non-empty stopped text means the run had ended
// before sending, sent unset without that text means the URL was refused, and otherwise the
// request went to the transport.
erpIntegrator::exchanged erpIntegrator::exchange(const CancelToken* cancel, std::string_view cat,
                                                 std::string_view action, const erpParams& params,
                                                 bool judgeWrite) const {
  exchanged out;
  if (auto cause = failures_.stopCause()) {
    out.stopped = *cause;
    return out;
  }
  if (stopped_ && stopped_()) {
    out.stopped = std::string(kRunStoppedText);
    return out;
  }
  sent s = send(cancel, cat, action, params);
  if (!s.created) return out;
  out.sent = true;
  std::optional<Json> decoded;
  if (!s.answer) {
    out.transportError = s.answer.error().message;
  } else {
    out.status = static_cast<int>(s.answer->status);
    // Judged before decodeObject, which takes the body by move and leaves nothing to quote.
    if (judgeWrite) out.writeFailure = writeFailureOf(out.status, s.answer->body, key_);
    decoded = decodeObject(std::move(s.answer->body), action);
  }
  // A body that is not a JSON object is passed as null, so the classifier can tell it from an
  // object without members.
  out.failure = classifyERPExchange(s.answer, decoded ? &*decoded : nullptr);
  if (decoded) out.object = std::move(*decoded);
  failures_.record(out.failure);
  return out;
}

Json erpIntegrator::apiCall(const CancelToken* cancel, std::string_view cat, std::string_view action,
                            const erpParams& params) const {
  exchanged e = exchange(cancel, cat, action, params);
  if (!e.transportError.empty()) logf("ERP connection error: {}", e.transportError);
  if (e.sent && e.status != 0 && e.status != 200) {
    // Prints the caller's parameters, not the query send built from them. The body of such an
    // answer is discarded, and the caller gets an empty object.
    logf("ERP HTTP {} action={} params={}", e.status, action, formatParamsV(params));
    return Json::object();
  }
  return std::move(e.object);
}

erpWriteOutcome erpIntegrator::write(const CancelToken* cancel, std::string_view cat, std::string_view action,
                                     const erpParams& params) const {
  exchanged e = exchange(cancel, cat, action, params, true);
  erpWriteOutcome outcome{std::move(e.object), "", false};
  // A stopped run marks the write as unsent. A transport error does not, since the request was
  // already handed over and the ERP may have acted on it.
  if (!e.stopped.empty()) {
    outcome.failure = e.stopped;
    outcome.unsent = true;
  } else if (!e.sent) {
    outcome.failure = "ERP URL has a control character";
  } else if (!e.transportError.empty()) {
    outcome.failure = e.transportError;
  } else {
    outcome.failure = std::move(e.writeFailure);
  }
  // An ERP may quote the request, key included, in its error text, in any spelling.
  outcome.failure = maskKeys(outcome.failure, key_);
  return outcome;
}

namespace {

// The start of an answer that is no JSON object, as the failure quotes it: keys masked,
// never cut inside one.
std::string bodyExcerpt(std::string_view body, std::string_view key) {
  constexpr size_t kExcerpt = 200;
  OutsideExcerpt excerpt = excerptForLog(body, kExcerpt, key);
  if (excerpt.dropped) return "(body not shown)";
  return quoteText(excerpt.text) + (excerpt.shortened ? "…" : "");
}

// An empty result means no failure was found, which is possible only with status 200. A 500 whose
// object has no refusal text gives "HTTP 500"; with a text, that follows after a colon.
std::string writeFailureOf(int status, std::string_view body, std::string_view key) {
  auto value = readFirstJSON(body);
  if (!value || !value->is_object()) {
    std::string excerpt = bodyExcerpt(body, key);
    return status == 200 ? "answer is not a JSON object: " + excerpt
                         : fmt::format("HTTP {}: {}", status, excerpt);
  }
  std::string text = erpRefusalText(*value);
  auto result = value->find("Result");
  // A missing or null "Result" is not a failure by itself, and "OK" in any letter case passes. The
  // ERP's own refusal text takes precedence over quoting the value.
  bool resultFailed = result != value->end() && !result->is_null() && toLowerASCII(asString(*result)) != "ok";
  if (resultFailed && text.empty()) text = "Result " + quoteText(asString(*result));
  if (status != 200) return fmt::format("HTTP {}", status) + (text.empty() ? "" : ": " + text);
  return text;
}

}  // namespace

std::string erpWriteFailure(int status, std::string_view body) { return writeFailureOf(status, body, {}); }

std::expected<Json, erpCallError> erpIntegrator::apiCallChecked(const CancelToken* cancel, std::string_view cat,
                                                                std::string_view action,
                                                                const erpParams& params) const {
  exchanged e = exchange(cancel, cat, action, params);
  if (!e.transportError.empty()) logf("ERP connection error action={}: {}", action, e.transportError);
  // The order matters: a stopped or refused call has no answer to classify, and the ERP's own
  // error text is looked for only after the exchange itself counts as sound.
  if (!e.stopped.empty()) return std::unexpected(erpCallError{e.stopped, true});
  if (!e.sent) return std::unexpected(erpCallError{"ERP недоступен: неверный адрес API"});
  if (e.failure.kind != erpFailureKind::None) return std::unexpected(erpCallError{failureText(e.failure)});
  // Cut off by its cancellation: no answer stands behind it.
  if (!e.transportError.empty()) return std::unexpected(erpCallError{e.transportError, true});
  if (std::string error = erpAnswerError(e.object); !error.empty()) {
    // checkERP recognises this prefix and takes it as proof that the ERP answered and accepted the
    // key, so both places must change together.
    return std::unexpected(erpCallError{"ERP ответил: " + error});
  }
  return std::move(e.object);
}

// directoryCacheKey ends with this text, so parent values are part of what tells cached objects
// and their locks apart.
std::string mapToString(const erpParams& params) {
  std::string out;
  for (const auto& [name, value] : params) out += name + "=" + value + ";";
  return out;
}

// For log lines: one parameter limit of 1 gives "map[limit:1]", and no parameters give "map[]".
std::string formatParamsV(const erpParams& params) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, value] : params) {
    if (!first) out.push_back(' ');
    first = false;
    out += name + ":" + value;
  }
  return out + "]";
}

}  // namespace vemora
