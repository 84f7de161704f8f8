#pragma once
// The UserSide ERP API client: one `erpIntegrator` per piece of work (a push page, a single
// push, a lookup, a backfill run). Every call is a GET of the one API URL whose sorted,
// form-encoded query carries "key", "cat", "action" and the call's own parameters; the answer
// is a JSON object. Calls never fail towards their callers: a failed call gives an empty
// object and one log line (which never shows the key). Every call's outcome goes to the
// integrator's failure watch; once the watch says stop (a refused key, a streak of failures)
// the integrator sends nothing more and every call fails at once. Values are read out of the
// answers with erp_json.h.

#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "core/http_client.h"
#include "core/json_writer.h"
#include "erp/erp_failures.h"
#include "erp/erp_json.h"
#include "erp/object_locks.h"

namespace vemora {

using erpParams = std::map<std::string, std::string>;

// One GET exchange. The real one is HttpClient::send; tests put in their own.
using erpTransport =
    std::function<std::expected<HttpResponse, HttpError>(const HttpRequest& req, const CancelToken* cancel)>;

erpTransport httpTransport(const HttpClient& client);

// Why a call gave nothing to use: the operator's text, and whether no answer of the ERP stands
// behind the failure (the call was never sent because the run had stopped, or its cancellation
// cut it off).
struct erpCallError {
  std::string text;
  bool unsent = false;
  bool writeRefused = false;  // the ERP answered a write, refusing it (a lookup did not fail)
};

// What a write call came to. A write is done only when the ERP answered 200 with a JSON object
// that does not say it failed; `failure` is then empty, else the reason in the ERP's own words
// where it gave any.
struct erpWriteOutcome {
  Json object = Json::object();  // the answer's object, failed or not; empty when there was none
  std::string failure;
  bool unsent = false;  // the failure is that the call was never sent
  bool done() const { return failure.empty(); }
};

// The write rule on one answer: "" when the write is done, else why not. An answer fails when
// it is not a JSON object, when its "Result" is anything but "OK" (any letter case), or when
// it carries an "error" or "ErrorText" (null, false, "" and "null" carry none).
std::string erpWriteFailure(int status, std::string_view body);

class erpIntegrator {
 public:
  erpIntegrator(std::string url, std::string key, erpTransport transport);
  erpIntegrator(std::string url, std::string key, const HttpClient& client);
  erpIntegrator(const erpIntegrator&) = delete;
  erpIntegrator& operator=(const erpIntegrator&) = delete;

  // A null `cancel`, here and in the calls below, never cancels. Only status 200 counts.
  Json apiCall(const CancelToken* cancel, std::string_view cat, std::string_view action,
               const erpParams& params = {}) const;
  // The answer's object, or the operator's text of why there is none: no connection, a
  // refused key, an error status, or the ERP's own error ("ERP ответил: …").
  std::expected<Json, erpCallError> apiCallChecked(const CancelToken* cancel, std::string_view cat,
                                                   std::string_view action, const erpParams& params = {}) const;

  // Why the run of this integrator must stop; none while it may go on.
  std::optional<std::string> stopCause() const { return failures_.stopCause(); }

  // Asked before every call: once it says yes (the run was cancelled, its client went away),
  // nothing more is sent and every call fails at once as unsent. Set before the integrator is
  // shared between threads.
  void stopSendingWhen(std::function<bool()> stopped) { stopped_ = std::move(stopped); }

  // The watch of this integrator's calls; a row that the ERP refused is reported here too
  // (erpFailureWatch::recordRowRefusal), so that one refusal repeated row after row ends the run.
  erpFailureWatch& failures() const { return failures_; }

  // A call that changes the ERP, judged by erpWriteFailure; a failure is logged with the ERP's
  // text.
  erpWriteOutcome write(const CancelToken* cancel, std::string_view cat, std::string_view action,
                        const erpParams& params) const;

  // Directory cache of find-or-create (directory_objects.h): cache key to ERP identifier,
  // guarded by cacheMu; `locks` holds one lock per directory object, under its cache key.
  std::map<std::string, std::string> cache;
  std::shared_mutex cacheMu;
  objectLocks locks;

 private:
  struct sent {
    std::expected<HttpResponse, HttpError> answer;
    bool created = false;
  };
  struct exchanged {
    Json object = Json::object();
    int status = 0;
    erpCallFailure failure;
    std::string transportError;  // the client's failure text, the key masked; "" when an answer came
    std::string stopped;         // why the call was not sent: the watch's stop cause, or the run's stop
    std::string writeFailure;    // erpWriteFailure of the answer, when asked for
    bool sent = false;
  };
  sent send(const CancelToken* cancel, std::string_view cat, std::string_view action, const erpParams& params) const;
  // One call: sent (unless the watch has stopped the run), decoded, and recorded in the watch;
  // with `judgeWrite`, the answer is also judged by the write rule.
  exchanged exchange(const CancelToken* cancel, std::string_view cat, std::string_view action,
                     const erpParams& params, bool judgeWrite = false) const;

  std::string url_;
  std::string key_;  // never logged
  erpTransport transport_;
  std::function<bool()> stopped_;
  mutable erpFailureWatch failures_;
};

// "name=value;" for each entry in ascending name order; the cache key part.
std::string mapToString(const erpParams& params);
// The "%v" form of a parameter map: "map[name:value name:value]".
std::string formatParamsV(const erpParams& params);

}  // namespace vemora
