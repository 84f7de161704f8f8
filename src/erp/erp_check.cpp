#include "erp/erp_check.h"

#include <atomic>
#include <chrono>
#include <shared_mutex>

#include "core/cancel.h"
#include "core/json_answer.h"
#include "core/text.h"
#include "erp/erp_client.h"

namespace vemora {

namespace {

// One harmless read, the first province, at most this long: the page waits for the answer
// after a save, and an address that swallows requests would otherwise hold it for the whole
// outbound time limit.
constexpr std::chrono::seconds kCheckTimeLimit{15};

// "15 с", "0,1 с": whole seconds, else tenths with the Russian decimal comma.
std::string secondsText(std::chrono::milliseconds d) {
  long long ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " с";
  long long tenths = (ms + 50) / 100;
  return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10) + " с";
}

Json checkAnswer(bool answered, bool accepted, std::string message) {
  return Json{{"answered", answered}, {"key_accepted", accepted}, {"message", std::move(message)}};
}

}  // namespace

ERPCheckOutcome checkERP(const std::string& url, const std::string& key, const erpTransport& transport,
                         const CancelToken* cancel, std::chrono::milliseconds timeLimit) {
  if (isBlank(url)) return {false, false, "ERP не проверен: не задан адрес API ERP"};
  if (isBlank(key)) return {false, false, "ERP не проверен: не задан ключ API ERP"};
  auto deadline = std::chrono::steady_clock::now() + timeLimit;
  std::atomic<bool> late = false;
  CancelToken limited([&] {
    if (cancel && cancel->cancelled()) return true;
    late = std::chrono::steady_clock::now() >= deadline;
    return late.load();
  });
  erpIntegrator erp(trimSpace(url), trimSpace(key), transport);
  auto answer = erp.apiCallChecked(&limited, "address", "get_province", {{"limit", "1"}});
  if (answer) return {true, true, "ERP отвечает, ключ принят"};
  if (late) return {false, false, "ERP не ответил за " + secondsText(timeLimit)};
  const std::string& why = answer.error().text;
  // Refused the key: the ERP answered. Its own error on a read: it answered and let the key in.
  if (why == failureText({erpFailureKind::KeyRefused, ""})) return {true, false, why};
  if (why.starts_with("ERP ответил: ")) return {true, true, why};
  return {false, false, why};
}

void handleCheckERP(const SettingsStore& settings, const HttpClient& client, ResponseWriter& w, Request& r) {
  EnvSettings saved = settings.snapshot();
  auto outcome = checkERP(saved.ERPURL, saved.ERPKey, httpTransport(client), &r.cancel, kCheckTimeLimit);
  writeJSON(w, 200, checkAnswer(outcome.answered, outcome.keyAccepted, outcome.message));
}

}  // namespace vemora
