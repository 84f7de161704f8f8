// The ERP client: the query it sends, which answers it accepts, its log lines (never the
// key), cancellation through the caller's token, and the conversions of answer values.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <thread>

#include "erp/erp_client.h"
#include "captured_log.h"

using namespace vemora;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// A transport that records the request and answers with the given status and body.
struct Recorder {
  // The lambda from transport() reads status and body on every call, so a test may set them before
  // or after building the client.
  long status = 200;
  std::string body = "{}";
  std::vector<std::string> urls;
  const CancelToken* seenCancel = nullptr;

  // The lambda holds this, so the Recorder has to outlive every client that was given its
  // transport and must stay at the same address.
  erpTransport transport() {
    return [this](const HttpRequest& req, const CancelToken* cancel) -> std::expected<HttpResponse, HttpError> {
      urls.push_back(req.url);
      seenCancel = cancel;
      HttpResponse r;
      r.status = status;
      r.body = body;
      return r;
    };
  }
};

}  // namespace

// The address's own query and fragment are dropped: neither old=1 nor key=stale survives. The
// caller's key, cat and action lose to the client's key and the two call arguments, and each name
// appears once.
TEST(ERPQuery, SortedFormEncodedWithKeyCatActionOverriding) {
  Recorder rec;
  erpIntegrator erp("http://erp.local/api.php?old=1&key=stale#frag", "K e/y", rec.transport());
  erp.apiCall(nullptr, "address", "add_house",
              {{"number", "12"}, {"city_id", "5"}, {"key", "x"}, {"cat", "y"}, {"action", "z"}, {"name", "ул. Мира 1"}});
  ASSERT_EQ(rec.urls.size(), 1u);
  // Names come out in alphabetical order whatever order the caller gave. A space becomes "+", the
  // slash in the key becomes %2F, and Cyrillic is escaped byte by byte from UTF-8, so "у" is
  // %D1%83.
  EXPECT_EQ(rec.urls[0],
            "http://erp.local/api.php?action=add_house&cat=address&city_id=5&key=K+e%2Fy&name=%D1%83%D0%BB.+%D0%9C%D0%B8%D1%"
            "80%D0%B0+1&number=12");
}

// Pointers are compared, not token states: the transport must get the caller's own token. The null
// call comes second because seenCancel starts as null; after a real token, a null there proves
// that the second call passed it.
TEST(ERPQuery, CallerTokenReachesTheTransport) {
  Recorder rec;
  erpIntegrator erp("http://erp.local/api.php", "k", rec.transport());
  CancelToken token;
  erp.apiCall(&token, "address", "get_city");
  EXPECT_EQ(rec.seenCancel, &token);
  erp.apiCall(nullptr, "address", "get_city");
  EXPECT_EQ(rec.seenCancel, nullptr);
}

// Each body is tried through both a read and a write. They differ only in the 500 row with a JSON
// object: apiCall gives an empty object for it, while write keeps the parsed answer. Bytes after a
// complete object are ignored, and an array, null, HTML or empty body counts as an empty object.
TEST(ERPAnswers, AcceptanceRules) {
  struct Case {
    long status;
    std::string body;
    Json apiCall;  // what apiCall gives
    Json written;  // the object a write keeps, whatever the status
  } cases[] = {
      {200, R"({"Id":7})", Json{{"Id", 7}}, Json{{"Id", 7}}},
      {200, R"({"Id":7} trailing bytes)", Json{{"Id", 7}}, Json{{"Id", 7}}},
      {200, "[]", Json::object(), Json::object()},
      {200, "null", Json::object(), Json::object()},
      {200, "<html>oops</html>", Json::object(), Json::object()},
      {200, "", Json::object(), Json::object()},
      {500, R"({"error":"boom"})", Json::object(), Json{{"error", "boom"}}},
      {404, "not json", Json::object(), Json::object()},
  };
  for (const auto& c : cases) {
    Recorder rec;
    rec.status = c.status;
    rec.body = c.body;
    erpIntegrator erp("http://erp.local/api.php", "k", rec.transport());
    EXPECT_EQ(erp.apiCall(nullptr, "address", "get_city"), c.apiCall) << c.status << " " << c.body;
    EXPECT_EQ(erp.write(nullptr, "address", "add_house", {}).object, c.written) << c.status << " " << c.body;
  }
}

TEST(ERPAnswers, StatusLogLineShowsTheParametersNeverTheKey) {
  Recorder rec;
  rec.status = 500;
  erpIntegrator erp("http://erp.local/api.php", "SECRET-ERP-KEY", rec.transport());
  ::testing::internal::CaptureStderr();
  erp.apiCall(nullptr, "address", "add_house", {{"number", "12"}, {"city_id", "5"}});
  std::string log = capturedLog();
  // Only the caller's parameters are printed, sorted by name, so city_id precedes number although
  // it was passed second. The key the client adds to the query is not among them.
  EXPECT_THAT(log, HasSubstr("ERP HTTP 500 action=add_house params=map[city_id:5 number:12]\n"));
  EXPECT_THAT(log, Not(HasSubstr("SECRET")));
}

TEST(ERPAnswers, HostileNestingIsAFailedCallWithALogLine) {
  // The brackets balance, so the text is well-formed JSON and depth is the only ground for
  // refusing it: 200000 nested arrays against a limit of 512.
  Recorder rec;
  rec.body = R"({"Result":"OK","data":[{"id":"1","name":"x","deep":)" + std::string(200000, '[') +
             std::string(200000, ']') + "}]}";
  erpIntegrator erp("http://erp.local/api.php", "k", rec.transport());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(erp.apiCall(nullptr, "address", "get_city"), Json::object());
  // The checked call must come back without a value here, not with an empty object. Its different
  // action name lets the two log lines be told apart.
  EXPECT_FALSE(erp.apiCallChecked(nullptr, "address", "get_street"));
  std::string log = capturedLog();
  EXPECT_THAT(log, HasSubstr("ERP answer action=get_city: JSON nested deeper than 512 levels\n"));
  EXPECT_THAT(log, HasSubstr("ERP answer action=get_street: JSON nested deeper than 512 levels\n"));
}

TEST(ERPAnswers, UnparsableURLGivesTheEmptyObjectWithoutSending) {
  Recorder rec;
  // The newline inside the path is the control character that makes the address unusable.
  erpIntegrator erp("http://erp.local/api\n.php", "k", rec.transport());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(erp.apiCall(nullptr, "address", "get_city"), Json::object());
  // Reading error() requires that the call really failed; on a result holding a value it would be
  // undefined behaviour.
  EXPECT_EQ(erp.apiCallChecked(nullptr, "address", "get_city").error().text, "ERP недоступен: неверный адрес API");
  EXPECT_EQ(erp.write(nullptr, "address", "add_house", {}).failure, "ERP URL has a control character");
  EXPECT_EQ(capturedLog(), "");
  // An empty list shows that all three calls stopped before the transport was reached.
  EXPECT_TRUE(rec.urls.empty());
}

// Over the real client: a refused connection is logged with the URL, key masked.
TEST(ERPAnswers, ConnectionFailureLogsWithoutTheKey) {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. The number has to be read before close(), since a
  // closed acceptor has no local endpoint.
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto port = probe.local_endpoint().port();
  probe.close();  // nothing listens there now

  HttpClient client(5s);
  erpIntegrator erp("http://127.0.0.1:" + std::to_string(port) + "/api.php", "SECRET-ERP-KEY", client);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(erp.apiCall(nullptr, "address", "get_city", {{"limit", "5"}}), Json::object());
  EXPECT_FALSE(erp.apiCallChecked(nullptr, "address", "get_street"));
  std::string log = capturedLog();
  // The key's value is replaced by xxxxx but its place in the sorted query stays, between cat and
  // limit.
  EXPECT_THAT(log, HasSubstr("ERP connection error: GET http://127.0.0.1:" + std::to_string(port) +
                             "/api.php?action=get_city&cat=address&key=xxxxx&limit=5: connection refused"));
  EXPECT_THAT(log, HasSubstr("ERP connection error action=get_street: GET "));
  EXPECT_THAT(log, Not(HasSubstr("SECRET")));
}

// Over the real client: a call waiting on a silent ERP ends when the caller's token fires.
TEST(ERPAnswers, CallerCancellationEndsAWaitingCall) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  silent.listen();  // connections complete in the backlog and are never answered
  // The client's own limit of 60 s is well above the 30 s allowed below, so a timeout cannot pass
  // for a cancellation.
  HttpClient client(60s);
  erpIntegrator erp("http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/api.php", "k", client);
  CancelToken token;
  // The thread is declared after the token it refers to, so it is joined before the token is
  // destroyed.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    token.cancel();
  });
  ::testing::internal::CaptureStderr();
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(erp.apiCall(&token, "address", "get_city"), Json::object());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_THAT(capturedLog(), HasSubstr("/api.php?action=get_city&cat=address&key=xxxxx: cancelled"));
}

// Numbers are written without an exponent and without a needless fraction: 12.0 gives 12, and
// 1.5e-7 gives 0.00000015. An integer too long for a double keeps the digits that identify the
// nearest double and is filled up with zeros.
TEST(AsString, NumberAndValueForms) {
  struct Case {
    Json value;
    std::string want;
  } cases[] = {
      {"Тверь", "Тверь"},
      {12, "12"},
      {12.0, "12"},
      {-7, "-7"},
      {0.1, "0.1"},
      {1e21, "1000000000000000000000"},
      {1.5e-7, "0.00000015"},
      {123456.789, "123456.789"},
      {12345678901234567890ull, "12345678901234567000"},  // read as the nearest double
      {true, "true"},
      {false, "false"},
      {nullptr, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(asString(c.value), c.want) << c.value.dump();
  // A missing member and a value that is not an object both give the empty string instead of an
  // error.
  EXPECT_EQ(memberString(Json{{"Id", 5}}, "missing"), "");
  EXPECT_EQ(memberString(Json::array(), "Id"), "");
}

TEST(ToItems, DataArrayOrTopLevelObjects) {
  // Elements of data that are not objects, here "x" and [3], are skipped, and the order of the
  // rest is kept.
  Json a = Json::parse(R"({"data":[{"id":1},"x",{"id":2},[3]]})");
  EXPECT_EQ(toItems(a), (std::vector<Json>{Json{{"id", 1}}, Json{{"id", 2}}}));

  // Without data, the top-level members that are objects become the items; "OK" and the count are
  // passed over.
  Json keyed = Json::parse(R"({"Result":"OK","1":{"id":1},"2":{"id":2},"count":2})");
  EXPECT_EQ(toItems(keyed), (std::vector<Json>{Json{{"id", 1}}, Json{{"id", 2}}}));

  // When data is an object rather than an array, it is itself taken as one item: the top-level
  // rule applies, and data is just another member holding an object.
  Json dataObject = Json::parse(R"({"data":{"id":9}})");
  EXPECT_EQ(toItems(dataObject), (std::vector<Json>{Json{{"id", 9}}}));
  EXPECT_TRUE(toItems(Json::object()).empty());
}

TEST(ERPDataItems, OnlyUnderData) {
  EXPECT_EQ(erpDataItems(Json::parse(R"({"data":[{"id":1},7,{"id":2}]})")),
            (std::vector<Json>{Json{{"id", 1}}, Json{{"id", 2}}}));
  // Unlike toItems, this looks inside a data object: the member "5" is the item, and the number
  // under "n" is skipped. Objects outside data are not considered, as the next check shows.
  EXPECT_EQ(erpDataItems(Json::parse(R"({"data":{"5":{"id":5},"n":3}})")), (std::vector<Json>{Json{{"id", 5}}}));
  EXPECT_TRUE(erpDataItems(Json::parse(R"({"1":{"id":1}})")).empty());
  EXPECT_TRUE(erpDataItems(Json::parse(R"({"data":"none"})")).empty());
  EXPECT_TRUE(erpDataItems(Json()).empty());
}

TEST(ParamForms, MapToStringAndPercentV) {
  erpParams p{{"province_id", "3"}, {"district_id", "5"}};
  // Both forms sort by name, so equal parameters give equal text however they were listed. Every
  // pair ends with a semicolon, the last one too.
  EXPECT_EQ(mapToString(p), "district_id=5;province_id=3;");
  EXPECT_EQ(mapToString({}), "");
  EXPECT_EQ(formatParamsV(p), "map[district_id:5 province_id:3]");
  EXPECT_EQ(formatParamsV({}), "map[]");
}

// An error that is null, false or the word NULL in any case with spaces around it counts as no
// error. A real one fails the write even beside Result OK, and ErrorText is preferred to the bare
// Result as the reason. A status such as 500 fails the write even when the body reports no error.
TEST(ERPWrite, DoneOnlyWhenTheAnswerSaysSo) {
  struct Case {
    long status;
    const char* body;
    const char* failure;  // "" when the write is done
  } cases[] = {
      {200, "{}", ""},
      {200, R"({"Result":"OK","Id":7})", ""},
      {200, R"({"Result":"ok","error":null})", ""},
      {200, R"({"error":" NULL ","ErrorText":""})", ""},
      {200, R"({"error":false})", ""},
      {200, "<html><form>login</form></html>", "answer is not a JSON object: \"<html><form>login</form></html>\""},
      {200, "", "answer is not a JSON object: \"\""},
      {200, "[]", "answer is not a JSON object: \"[]\""},
      {200, R"({"Result":"ERROR"})", "Result \"ERROR\""},
      {200, R"({"Result":"ERROR","ErrorText":"Access denied"})", "Access denied"},
      {200, R"({"Result":"error"})", "Result \"error\""},
      {200, R"({"Result":"Fail","ErrorText":"Wrong API key"})", "Wrong API key"},
      {200, R"({"Result":"OK","error":"no such building"})", "no such building"},
      {200, R"({"Id":5,"error":true})", "true"},
      {500, R"({"error":null})", "HTTP 500"},
      {502, "<html>", "HTTP 502: \"<html>\""},
      {403, R"({"error":"denied"})", "HTTP 403: denied"},
  };
  for (const auto& c : cases) {
    // The same status and body go through the bare rule first and then through a whole write, so
    // the two must agree. An empty failure text, whose first character is the terminator, means
    // done.
    EXPECT_EQ(erpWriteFailure(static_cast<int>(c.status), c.body), c.failure) << c.status << " " << c.body;
    Recorder rec;
    rec.status = c.status;
    rec.body = c.body;
    erpIntegrator erp("http://erp.local/api.php", "secret-key", rec.transport());
    EXPECT_EQ(erp.write(nullptr, "address", "edit_building_coord", {{"id", "1"}}).done(), *c.failure == '\0') << c.body;
  }
}

// The ERP's text repeats the key twice, once in prose and once in an address, and both places must
// be masked.
TEST(ERPWrite, AFailureNeverQuotesTheKey) {
  Recorder rec;
  rec.body = R"({"Result":"ERROR","ErrorText":"bad key secret-key in api.php?key=secret-key"})";
  erpIntegrator erp("http://erp.local/api.php", "secret-key", rec.transport());
  erpWriteOutcome out = erp.write(nullptr, "address", "add_house", {});
  EXPECT_EQ(out.failure, "bad key xxxxx in api.php?key=xxxxx");
}

// Three outcomes are kept apart: the digits as text, an empty string for null, blank or absent,
// and no value for anything that is not a whole non-negative number. The value of c is 2^53+1,
// which a double would round to 9007199254740992, and d is the largest unsigned 64-bit number.
// Spaces around a digit string are trimmed but leading zeros stay, so " 0042 " gives "0042".
TEST(ERPIDMember, WholeNumbersAndDigitStringsExactlyAsWritten) {
  Json item = Json::parse(R"({"a":12,"b":" 0042 ","c":9007199254740993,"d":18446744073709551615,"e":null,"f":" ",
    "g":true,"h":[1,2],"i":1.5,"o":1e300,"j":"12\n2026/01/01 00:00:00 ok","k":-3,"l":"1e3","m":12.0,"n":{}})");
  struct Case {
    const char* member;
    std::optional<std::string> id;
  } cases[] = {
      {"a", "12"}, {"b", "0042"}, {"c", "9007199254740993"}, {"d", "18446744073709551615"},
      {"e", ""}, {"f", ""}, {"absent", ""},
      {"g", std::nullopt}, {"h", std::nullopt}, {"i", std::nullopt}, {"o", std::nullopt}, {"j", std::nullopt},
      {"k", std::nullopt}, {"l", std::nullopt}, {"m", "12"}, {"n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(erpIDMember(item, c.member), c.id) << c.member;
}
