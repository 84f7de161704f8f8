/*
 * Turns the result of one ERP exchange into a failure kind with a detail, and counts repeated
 * failures until the run has to stop. classifyERPExchange gives the cause, record compares it with
 * the previous one, and failureText words it for the operator. The watch keeps two separate
 * streaks, one of calls and one of refused rows; whichever first reaches the limit sets the shared
 * stop cause.
 */
#include "erp/erp_failures.h"

#include <cctype>

#include "core/text.h"

namespace vemora {
namespace {

bool isKeyRefusalStatus(long status) { return status == 401 || status == 403; }


// The reason of a transport failure without the request it quotes ("GET <url>: reason").
std::string transportReason(const std::string& message) {
  // Cuts after the last ": ", so "GET <url>: connect: timed out" leaves "timed out". The reason is
  // part of what record compares: with the request left in, calls with different parameters would
  // never look alike.
  size_t at = message.rfind(": ");
  return at == std::string::npos ? message : message.substr(at + 2);
}

}  // namespace

bool refusesAccess(const std::string& error) {
  std::string lowered = toLowerUnicode(error);
  for (std::string_view words : {"access denied", "доступ запрещ", "нет доступа"}) {
    if (lowered.find(words) != std::string::npos) return true;
  }
  // "key" and "ключ" only as a word of their own ("wrong api key", "неверный ключ"), never
  // inside another ("monkey", "отключен", "исключение").
  for (std::string_view word : {"key", "ключ"}) {
    for (size_t at = lowered.find(word); at != std::string::npos; at = lowered.find(word, at + 1)) {
      // A Cyrillic letter ends in a byte of 0x80 or more in UTF-8, so the "ключ" in "отключен" is
      // passed over. The end of the word is not checked, which lets "ключа" match.
      unsigned char before = at == 0 ? ' ' : static_cast<unsigned char>(lowered[at - 1]);
      if (before < 0x80 && !std::isalnum(before)) return true;
    }
  }
  return false;
}

std::string erpAnswerError(const Json& answer) {
  if (!answer.is_object()) return "";
  auto result = answer.find("Result");
  bool failed = result != answer.end() && result->is_string() && toLowerASCII(result->get<std::string>()) != "ok";
  // An "OK" outranks any error text beside it, while an answer without "Result" is still searched
  // for one.
  if (result != answer.end() && result->is_string() && !failed) return "";
  for (const char* name : {"error", "ErrorText"}) {
    auto it = answer.find(name);
    if (it != answer.end() && it->is_string() && !trimSpace(it->get<std::string>()).empty()) {
      return trimSpace(it->get<std::string>());
    }
  }
  return failed ? trimSpace(result->get<std::string>()) : "";
}

erpCallFailure classifyERPExchange(const std::expected<HttpResponse, HttpError>& answer, const Json* decoded) {
  if (!answer) {
    if (answer.error().kind == HttpError::Kind::Cancelled) return {};
    return {erpFailureKind::Unreachable, transportReason(answer.error().message)};
  }
  // Tested before the general status check: as HttpStatus, a 401 would need a full streak instead
  // of stopping the run at once.
  if (isKeyRefusalStatus(answer->status)) return {erpFailureKind::KeyRefused, ""};
  if (answer->status != 200) return {erpFailureKind::HttpStatus, "HTTP " + std::to_string(answer->status)};
  if (decoded == nullptr) return {erpFailureKind::NotJSON, ""};
  // A key can also be refused in words under status 200. Any other error text counts as a working
  // ERP.
  if (refusesAccess(erpAnswerError(*decoded))) return {erpFailureKind::KeyRefused, ""};
  return {};
}

std::string failureText(const erpCallFailure& failure) {
  switch (failure.kind) {
    case erpFailureKind::None: return "";
    case erpFailureKind::KeyRefused: return "ERP отклонил ключ API";
    case erpFailureKind::Unreachable: return "ERP недоступен: " + failure.detail;
    case erpFailureKind::HttpStatus: return "ERP недоступен: ответ " + failure.detail;
    case erpFailureKind::NotJSON: return "ERP недоступен: ответ не в формате JSON";
  }
  return "";
}

void erpFailureWatch::record(const erpCallFailure& outcome) {
  std::lock_guard lock(mu_);
  if (stop_) return;
  if (outcome.kind == erpFailureKind::None) {
    streak_ = 0;
    last_ = outcome;
    return;
  }
  // Kind and detail must both match: HTTP 500, 500, 502 counts 1, 2, 1.
  streak_ = outcome == last_ ? streak_ + 1 : 1;
  last_ = outcome;
  if (outcome.kind == erpFailureKind::KeyRefused || streak_ >= kFailureStreakLimit) stop_ = failureText(outcome);
}

void erpFailureWatch::recordRowRefusal(const std::string& erpWords) {
  std::lock_guard lock(mu_);
  if (stop_) return;
  // A successful call resets only streak_, so rows refused in answers that arrived normally still
  // add up here.
  refusalStreak_ = erpWords == lastRefusal_ ? refusalStreak_ + 1 : 1;
  lastRefusal_ = erpWords;
  if (refusalStreak_ >= kFailureStreakLimit) stop_ = "ERP отказывает в записи: «" + erpWords + "»";
}

void erpFailureWatch::recordRowDone() {
  std::lock_guard lock(mu_);
  refusalStreak_ = 0;
  lastRefusal_.clear();
}

std::optional<std::string> erpFailureWatch::stopCause() const {
  std::lock_guard lock(mu_);
  return stop_;
}

}  // namespace vemora
