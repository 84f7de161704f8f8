// When the ERP calls of a run say stop: what each exchange tells, the streak of one cause, and
// an integrator that sends nothing more once stopped.

#include <gtest/gtest.h>

#include "erp/erp_client.h"
#include "erp/erp_failures.h"

using namespace vemora;

namespace {

std::expected<HttpResponse, HttpError> answer(long status, std::string body = "") {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

std::expected<HttpResponse, HttpError> failed(HttpError::Kind kind, std::string message) {
  return std::unexpected(HttpError{kind, std::move(message)});
}

}  // namespace

TEST(ClassifyERPExchange, WhatEachAnswerSays) {
  Json ok = Json{{"Result", "OK"}};
  Json wrongKey = Json{{"Result", "ERROR"}, {"error", "wrong api key"}};
  Json russianKey = Json{{"Result", "ERROR"}, {"ErrorText", "Неверный ключ"}};
  Json duplicate = Json{{"Result", "ERROR"}, {"error", "Такой дом уже есть"}};
  struct Case {
    const char* name;
    std::expected<HttpResponse, HttpError> exchange;
    const Json* decoded;
    erpCallFailure want;
    std::string text;
  } cases[] = {
      {"ok", answer(200), &ok, {}, ""},
      {"the ERP's own refusal of one write", answer(200), &duplicate, {}, ""},
      {"a refused key in the answer", answer(200), &wrongKey, {erpFailureKind::KeyRefused, ""}, "ERP отклонил ключ API"},
      {"a refused key in Russian", answer(200), &russianKey, {erpFailureKind::KeyRefused, ""}, "ERP отклонил ключ API"},
      {"403", answer(403), nullptr, {erpFailureKind::KeyRefused, ""}, "ERP отклонил ключ API"},
      {"502", answer(502), nullptr, {erpFailureKind::HttpStatus, "HTTP 502"}, "ERP недоступен: ответ HTTP 502"},
      {"not JSON", answer(200, "<html>"), nullptr, {erpFailureKind::NotJSON, ""},
       "ERP недоступен: ответ не в формате JSON"},
      {"no connection", failed(HttpError::Kind::Transport, "GET http://erp/api?key=xxxxx: connection refused"),
       nullptr, {erpFailureKind::Unreachable, "connection refused"}, "ERP недоступен: connection refused"},
      {"cancelled", failed(HttpError::Kind::Cancelled, "GET http://erp/api?key=xxxxx: cancelled"), nullptr, {}, ""},
  };
  for (const Case& c : cases) {
    erpCallFailure got = classifyERPExchange(c.exchange, c.decoded);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(failureText(got), c.text) << c.name;
  }
}

TEST(ERPFailureWatch, StopsAtARefusedKeyOrAStreakOfOneCause) {
  const erpCallFailure refused{erpFailureKind::Unreachable, "Connection refused"};
  const erpCallFailure timeout{erpFailureKind::Unreachable, "Timeout was reached"};
  erpFailureWatch watch;
  for (int i = 0; i < kFailureStreakLimit - 1; ++i) watch.record(refused);
  watch.record({});  // one answer ends the streak
  for (int i = 0; i < kFailureStreakLimit - 1; ++i) watch.record(refused);
  watch.record(timeout);  // another cause starts a new one
  EXPECT_FALSE(watch.stopCause());
  for (int i = 0; i < kFailureStreakLimit - 1; ++i) watch.record(timeout);
  EXPECT_EQ(watch.stopCause(), "ERP недоступен: Timeout was reached");
  watch.record({erpFailureKind::KeyRefused, ""});
  EXPECT_EQ(watch.stopCause(), "ERP недоступен: Timeout was reached");  // the first cause stays

  erpFailureWatch keyWatch;
  keyWatch.record({erpFailureKind::KeyRefused, ""});
  EXPECT_EQ(keyWatch.stopCause(), "ERP отклонил ключ API");
}

TEST(ERPIntegrator, SendsNothingMoreOnceTheKeyWasRefused) {
  int sent = 0;
  erpIntegrator erp("http://erp/api", "WRONG", [&](const HttpRequest&, const CancelToken*) {
    ++sent;
    return answer(200, R"({"Result":"ERROR","error":"wrong api key"})");
  });
  EXPECT_EQ(erp.apiCallChecked(nullptr, "address", "get_city"), std::unexpected(std::string("ERP отклонил ключ API")));
  EXPECT_EQ(erp.apiCall(nullptr, "address", "get_province"), Json::object());
  EXPECT_EQ(erp.apiCallWithStatus(nullptr, "address", "add_house").status, 0);
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(erp.stopCause(), "ERP отклонил ключ API");
}

TEST(ERPIntegrator, CheckedCallsNameTheERPsOwnError) {
  erpIntegrator erp("http://erp/api", "K", [](const HttpRequest&, const CancelToken*) {
    return answer(200, R"({"Result":"ERROR","error":"Нет прав на раздел"})");
  });
  EXPECT_EQ(erp.apiCallChecked(nullptr, "address", "get_city"), std::unexpected(std::string("ERP ответил: Нет прав на раздел")));
  EXPECT_FALSE(erp.stopCause());
}
