#pragma once
// How the ERP calls of one run went, and when the run gives up: at once when the ERP refuses
// the key, after kFailureStreakLimit consecutive calls that failed with the same cause (no
// connection, an HTTP error status, an answer that is not a JSON object), or after as many
// consecutive rows that the ERP refused with the same words, whatever they are. An answer of
// the ERP's own shows a working ERP and ends a streak of calls; a refusal that turns out to
// be harmless ("Такой дом уже есть" for a house that is there) is no failed row.
// Locking: one mutex of its own, so the workers of a push page share one watch.
// Invariant: once a stop cause is set it never changes.

#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "core/http_client.h"
#include "core/json_writer.h"

namespace vemora {

inline constexpr int kFailureStreakLimit = 5;

// Why a call was not sent: the run it belongs to was stopped or its client went away.
inline constexpr std::string_view kRunStoppedText = "загрузка остановлена";

enum class erpFailureKind { None, KeyRefused, Unreachable, HttpStatus, NotJSON };

struct erpCallFailure {
  erpFailureKind kind = erpFailureKind::None;
  std::string detail;  // the transport's reason, or the HTTP status
  bool operator==(const erpCallFailure&) const = default;
};

// What one exchange says about the ERP. `decoded` is the answer's object, null when the body
// was not one. A cancelled call says nothing.
erpCallFailure classifyERPExchange(const std::expected<HttpResponse, HttpError>& answer, const Json* decoded);

// The operator's text of a failure: "ERP отклонил ключ API", "ERP недоступен: …".
std::string failureText(const erpCallFailure& failure);

// The ERP's own error text of an answer ("error", else "ErrorText"); "" when it reports none.
// An answer whose "Result" is anything but "OK" (any letter case) reports one, its "Result"
// when it has no text.
std::string erpAnswerError(const Json& answer);

// Whether the ERP's words refuse the caller rather than the request: a key or access refused.
bool refusesAccess(const std::string& error);

class erpFailureWatch {
 public:
  void record(const erpCallFailure& outcome);
  // A row the ERP refused with these words, and a row the ERP wrote or found.
  void recordRowRefusal(const std::string& erpWords);
  void recordRowDone();
  // The operator's text of why the run must stop; none while it may go on.
  std::optional<std::string> stopCause() const;

 private:
  mutable std::mutex mu_;
  erpCallFailure last_;
  int streak_ = 0;
  std::string lastRefusal_;
  int refusalStreak_ = 0;
  std::optional<std::string> stop_;
};

}  // namespace vemora
