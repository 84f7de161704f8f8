// When the ERP calls of a run say stop: what each exchange tells (the ERP's own error in any
// letter case of "Result", a refused key or access in any answer form), the streak of one
// cause, the streak of rows refused with the same words, and an integrator that sends nothing
// more once stopped.

#include <gtest/gtest.h>

#include "erp/erp_client.h"
#include "erp/erp_failures.h"

using namespace vemora;

namespace {

// An exchange that got an answer, whatever its status: 403 and 502 travel in the value side of the
// expected too, so only the classifier can tell them from a good call.
std::expected<HttpResponse, HttpError> answer(long status, std::string body = "") {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The error side of the expected: no HTTP answer at all, only a kind and a message.
std::expected<HttpResponse, HttpError> failed(HttpError::Kind kind, std::string message) {
  return std::unexpected(HttpError{kind, std::move(message)});
}

}  // namespace

// The JSON rows pass status 200 with an empty body, so their verdict has to come from the decoded
// pointer. The same status with a null pointer is the "not JSON" row.
TEST(ClassifyERPExchange, WhatEachAnswerSays) {
  // These objects are named locals because the table keeps their addresses; they must live until
  // the loop below has run.
  Json ok = Json{{"Result", "OK"}};
  Json wrongKey = Json{{"Result", "ERROR"}, {"error", "wrong api key"}};
  Json russianKey = Json{{"Result", "ERROR"}, {"ErrorText", "Неверный ключ"}};
  // An error about the one record sent, not about the key or the connection, so it must classify
  // as no failure and leave the run going.
  Json duplicate = Json{{"Result", "ERROR"}, {"error", "Такой дом уже есть"}};
  Json wrongKeyText = Json{{"Result", "Error"}, {"ErrorText", "Wrong API key"}};
  Json lowerCaseResult = Json{{"Result", "error"}, {"error", "неверный ключ"}};
  Json accessDenied = Json{{"Result", "ERROR"}, {"error", "Access denied"}};
  // The words match a refused key, but Result is OK and outranks them.
  Json keyAfterOK = Json{{"Result", "OK"}, {"error", "wrong api key"}};
  struct Case {
    const char* name;
    std::expected<HttpResponse, HttpError> exchange;
    // Null when there is no decoded answer: an error status, a body that is not JSON, or no answer
    // at all.
    const Json* decoded;
    // A default value means nothing to report. The second member separates causes within one kind,
    // such as "HTTP 502" or "connection refused".
    erpCallFailure want;
    std::string text;
  } cases[] = {
      {"ok", answer(200), &ok, {}, ""},
      {"the ERP's own refusal of one write", answer(200), &duplicate, {}, ""},
      {"a refused key in the answer", answer(200), &wrongKey, {erpFailureKind::KeyRefused, ""}, "ERP отклонил ключ API"},
      {"a refused key in Russian", answer(200), &russianKey, {erpFailureKind::KeyRefused, ""}, "ERP отклонил ключ API"},
      {"a refused key in ErrorText", answer(200), &wrongKeyText, {erpFailureKind::KeyRefused, ""},
       "ERP отклонил ключ API"},
      {"a lower-case Result", answer(200), &lowerCaseResult, {erpFailureKind::KeyRefused, ""}, "ERP отклонил ключ API"},
      {"access denied", answer(200), &accessDenied, {erpFailureKind::KeyRefused, ""}, "ERP отклонил ключ API"},
      {"an answer that says OK refuses nothing", answer(200), &keyAfterOK, {}, ""},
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

// The text is taken from "error", then "ErrorText", then Result itself, and a blank one counts as
// missing: " " with "second" gives "second", and "Failed" alone gives "Failed". Without Result, an
// error text still makes the answer an error.
TEST(ERPAnswerError, AnyResultButOKInAnyLetterCase) {
  struct Case {
    const char* answer;
    const char* error;
  } cases[] = {
      {R"({"Result":"OK","Id":5})", ""},
      {R"({"Result":"ok"})", ""},
      {R"({"Id":5})", ""},
      {R"({"Result":"ERROR","error":"Нет прав"})", "Нет прав"},
      {R"({"Result":"error","error":" неверный ключ "})", "неверный ключ"},
      {R"({"Result":"Error","ErrorText":"Wrong API key"})", "Wrong API key"},
      {R"({"Result":"Error","error":"first","ErrorText":"second"})", "first"},
      {R"({"Result":"Error","error":" ","ErrorText":"second"})", "second"},
      {R"({"Result":"Failed"})", "Failed"},
      {R"({"Result":"ERROR","error":""})", "ERROR"},
      {R"({"error":"без Result"})", "без Result"},
      {R"({"ErrorText":"без Result"})", "без Result"},
      {R"({"Result":"OK","error":"после OK"})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(erpAnswerError(Json::parse(c.answer)), c.error) << c.answer;
  // An array has no fields to look up; it must read as no error.
  EXPECT_EQ(erpAnswerError(Json::array()), "");
}

// The match ignores letter case, Cyrillic included, finds the words inside a longer text and takes
// "запрещён" with ё or е. "Нет прав на раздел" must stay false: it concerns one section and may
// not stop the run.
TEST(RefusesAccess, KeyAndAccessRefusals) {
  struct Case {
    const char* error;
    bool refuses;
  } cases[] = {
      {"Wrong API key", true},          {"KEY IS INVALID", true},        {"неверный ключ", true},
      {"Неверный КЛЮЧ API", true},      {"Access denied", true},         {"ACCESS DENIED for user", true},
      {"Доступ запрещён", true},        {"доступ запрещен", true},       {"Нет доступа к разделу", true},
      {"Дом уже есть", false},          {"Нет прав на раздел", false},   {"Номер дома недопустим", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(refusesAccess(c.error), c.refuses) << c.error;
}

TEST(ERPFailureWatch, StopsAtARefusedKeyOrAStreakOfOneCause) {
  // Both causes share the kind Unreachable and differ only in the detail, so the watch has to
  // compare both members to tell the streaks apart.
  const erpCallFailure refused{erpFailureKind::Unreachable, "Connection refused"};
  const erpCallFailure timeout{erpFailureKind::Unreachable, "Timeout was reached"};
  erpFailureWatch watch;
  for (int i = 0; i < kFailureStreakLimit - 1; ++i) watch.record(refused);
  watch.record({});  // one answer ends the streak
  // With a limit of 3 this makes 2 failures, a reset and 2 more; without the reset the count would
  // reach 4 and stop the run.
  for (int i = 0; i < kFailureStreakLimit - 1; ++i) watch.record(refused);
  watch.record(timeout);  // another cause starts a new one
  EXPECT_FALSE(watch.stopCause());
  // The timeout recorded above already counts as the first, so one less than the limit completes
  // the streak exactly.
  for (int i = 0; i < kFailureStreakLimit - 1; ++i) watch.record(timeout);
  EXPECT_EQ(watch.stopCause(), "ERP недоступен: Timeout was reached");
  watch.record({erpFailureKind::KeyRefused, ""});
  EXPECT_EQ(watch.stopCause(), "ERP недоступен: Timeout was reached");  // the first cause stays

  // A new watch, because the first one already holds a cause. A refused key needs no streak: one
  // record is enough.
  erpFailureWatch keyWatch;
  keyWatch.record({erpFailureKind::KeyRefused, ""});
  EXPECT_EQ(keyWatch.stopCause(), "ERP отклонил ключ API");
}

TEST(ERPFailureWatch, StopsAtAStreakOfRowsRefusedWithTheSameWords) {
  erpFailureWatch watch;
  for (int i = 0; i < kFailureStreakLimit - 1; ++i) watch.recordRowRefusal("Номер дома недопустим");
  watch.recordRowDone();  // a row written or found ends the streak
  for (int i = 0; i < kFailureStreakLimit - 1; ++i) watch.recordRowRefusal("Номер дома недопустим");
  watch.recordRowRefusal("номер дома недопустим");  // other words, if only in letter case, start a new one
  EXPECT_FALSE(watch.stopCause());
  watch.record({});  // an answered call is no row: the streak goes on
  // The last refusal above was the first of this streak, so these bring it to exactly the limit.
  // Had the answered call reset the count, it would end one short and no cause would be set.
  for (int i = 0; i < kFailureStreakLimit - 1; ++i) watch.recordRowRefusal("номер дома недопустим");
  EXPECT_EQ(watch.stopCause(), "ERP отказывает в записи: «номер дома недопустим»");
  // Neither a finished row nor a refused key may clear or replace a cause once it is set.
  watch.recordRowDone();
  watch.record({erpFailureKind::KeyRefused, ""});
  EXPECT_EQ(watch.stopCause(), "ERP отказывает в записи: «номер дома недопустим»");  // the first cause stays
}

// Every answer form of a refused key stops the run at the first call: the call that got it fails
// with the operator's text, every later call (a write too) fails unsent without being sent.
TEST(ERPIntegrator, SendsNothingMoreOnceTheKeyWasRefused) {
  struct Case {
    long status;
    const char* body;
  } cases[] = {
      {200, R"({"Result":"ERROR","error":"wrong api key"})"},
      {200, R"({"Result":"Error","ErrorText":"Wrong API key"})"},
      {200, R"({"Result":"error","error":"неверный ключ"})"},
      {200, R"({"Result":"ERROR","error":"Access denied"})"},
      {401, "Unauthorized"},
      {403, R"({"error":"forbidden"})"},
  };
  for (const auto& c : cases) {
    int sent = 0;
    // A new integrator for each case, since one that has stopped stays stopped. The lambda stands
    // in for the network and counts what really goes out.
    erpIntegrator erp("http://erp/api", "WRONG", [&](const HttpRequest&, const CancelToken*) {
      ++sent;
      return answer(c.status, c.body);
    });
    auto first = erp.apiCallChecked(nullptr, "address", "get_city");
    // ASSERT rather than EXPECT, because reading error() of an expected that holds a value is
    // undefined.
    ASSERT_FALSE(first) << c.body;
    EXPECT_EQ(first.error().text, "ERP отклонил ключ API") << c.body;
    // This call did reach the ERP, so it fails without the unsent mark; the later ones carry it.
    EXPECT_FALSE(first.error().unsent);
    // A different action, to show that the stop holds for the whole integrator and not for the
    // refused action alone.
    auto next = erp.apiCallChecked(nullptr, "address", "get_street");
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().text, "ERP отклонил ключ API");
    EXPECT_TRUE(next.error().unsent);
    // The unchecked call has no way to return an error, so a stopped run looks like an empty
    // object here.
    EXPECT_EQ(erp.apiCall(nullptr, "address", "get_province"), Json::object());
    erpWriteOutcome write = erp.write(nullptr, "address", "add_house", {{"number", "1"}});
    EXPECT_TRUE(write.unsent);
    EXPECT_EQ(write.failure, "ERP отклонил ключ API");
    // Four calls were made, but only the first reached the transport.
    EXPECT_EQ(sent, 1) << c.body;
    EXPECT_EQ(erp.stopCause(), "ERP отклонил ключ API") << c.body;
  }
}

// The text is an error but no refusal of access, so the call fails with the ERP's words behind a
// prefix while the run may go on.
TEST(ERPIntegrator, CheckedCallsNameTheERPsOwnError) {
  for (const char* body : {R"({"Result":"ERROR","error":"Нет прав на раздел"})",
                           R"({"Result":"error","ErrorText":"Нет прав на раздел"})"}) {
    erpIntegrator erp("http://erp/api", "K", [&](const HttpRequest&, const CancelToken*) { return answer(200, body); });
    auto got = erp.apiCallChecked(nullptr, "address", "get_city");
    ASSERT_FALSE(got) << body;
    EXPECT_EQ(got.error().text, "ERP ответил: Нет прав на раздел") << body;
    EXPECT_FALSE(got.error().unsent);
    EXPECT_FALSE(erp.stopCause());
  }
}

// A run stopped from outside sends nothing more; its calls fail unsent.
TEST(ERPIntegrator, StopSendingWhenTheRunIsStopped) {
  int sent = 0;
  // Captured by reference below, so changing it later changes what the integrator's next question
  // returns.
  bool stopped = false;
  erpIntegrator erp("http://erp/api", "K", [&](const HttpRequest&, const CancelToken*) {
    ++sent;
    return answer(200, R"({"Result":"OK"})");
  });
  erp.stopSendingWhen([&] { return stopped; });
  // The condition is already installed but still false, so this call goes out. The next one fails
  // only if the condition is asked again and not remembered.
  EXPECT_TRUE(erp.apiCallChecked(nullptr, "address", "get_city"));
  stopped = true;
  auto cut = erp.apiCallChecked(nullptr, "address", "get_city");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text, kRunStoppedText);
  EXPECT_TRUE(cut.error().unsent);
  erpWriteOutcome write = erp.write(nullptr, "address", "add_house", {});
  EXPECT_TRUE(write.unsent);
  EXPECT_EQ(write.failure, kRunStoppedText);
  EXPECT_EQ(sent, 1);
  EXPECT_FALSE(erp.stopCause()) << "the ERP never said stop";
}
