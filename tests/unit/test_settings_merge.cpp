// The merge of the settings form into the current settings, and the check of the saved ERP.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "erp/erp_check.h"
#include "settings/settings_api.h"

using namespace vemora;

namespace {

// Filled by position, so the values must follow the field order of EnvSettings; a field inserted
// in the middle would shift the rest. The fallback flag is "false" here, which decides what
// happens to the Yandex key in the cases below.
EnvSettings currentSettings() {
  return {"127.0.0.1:9000", "/data/regions", "77",     "http://erp.old/api", "old-key", "3.19", "60",
          "500",            "osm",           "false", "old-yk",             "2.5",     "yes"};
}

// The six fields the form may change, in record order.
struct Mergeable {
  // The designated initializers in the case table must name these fields in this order, as C++
  // requires.
  std::string RegionsDir, ERPURL, ERPKey, CSVVersion, GeocoderProvider, YandexGeocoderAPIKey;
};

// A form whose fields the merge must never take: every one differs from the current value.
EnvSettings formTouchingEverything() {
  // The fields the merge may take are left blank, so each case sets only what it is about. The
  // fallback flag is "true", the opposite of the current one, which exposes a merge that reads it
  // from the form.
  return {":1", "", "99", "", "", "", "1", "2", "", "true", "", "9", ""};
}

}  // namespace

// A blank field does not mean the same everywhere: the regions directory and CSV version keep
// their current values, the ERP address and key are cleared, and the provider becomes yandex.
TEST(MergeEnvFromWebForm, TakesOnlyTheFieldsTheFormMayChange) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*fill)(EnvSettings&);
    Mergeable want;
  } cases[] = {
      {"empty form clears ERP fields, provider falls back to yandex, key from form", [](EnvSettings&) {},
       {.RegionsDir = "/data/regions", .ERPURL = "", .ERPKey = "", .CSVVersion = "3.19",
        .GeocoderProvider = "yandex", .YandexGeocoderAPIKey = ""}},
      {"values are trimmed",
       [](EnvSettings& f) {
         // Ends in a no-break space, so trimming has to know more than ASCII blanks.
         f.RegionsDir = " /new \u00a0";
         f.ERPURL = " http://erp.new/api ";
         f.ERPKey = "\tnew-key ";
         f.CSVVersion = " 3.17 ";
         // Trimmed and lower-cased: " Yandex " is stored as "yandex".
         f.GeocoderProvider = " Yandex ";
         f.YandexGeocoderAPIKey = " new-yk ";
       },
       {.RegionsDir = "/new", .ERPURL = "http://erp.new/api", .ERPKey = "new-key", .CSVVersion = "3.17",
        .GeocoderProvider = "yandex", .YandexGeocoderAPIKey = "new-yk"}},
      {"blank regions directory and CSV version keep the current ones",
       [](EnvSettings& f) {
         // Holds only an ideographic space between blanks, which still counts as empty and keeps
         // "/data/regions".
         f.RegionsDir = " \u3000 ";
         f.CSVVersion = "  ";
         f.GeocoderProvider = "yandex";
         f.YandexGeocoderAPIKey = "yk";
       },
       {.RegionsDir = "/data/regions", .ERPURL = "", .ERPKey = "", .CSVVersion = "3.19",
        .GeocoderProvider = "yandex", .YandexGeocoderAPIKey = "yk"}},
      {"unknown CSV version becomes 3.17",
       [](EnvSettings& f) { f.CSVVersion = "4.0"; },
       {.RegionsDir = "/data/regions", .ERPURL = "", .ERPKey = "", .CSVVersion = "3.17",
        .GeocoderProvider = "yandex", .YandexGeocoderAPIKey = ""}},
      {"OpenStreetMap keeps the saved Yandex key whatever the form says",
       [](EnvSettings& f) {
         // With osm and the current fallback "false" the Yandex key is not in use, so "old-yk"
         // stays and "form-yk" is ignored.
         f.GeocoderProvider = "  OpenStreetMap ";
         f.YandexGeocoderAPIKey = "form-yk";
       },
       {.RegionsDir = "/data/regions", .ERPURL = "", .ERPKey = "", .CSVVersion = "3.19",
        .GeocoderProvider = "osm", .YandexGeocoderAPIKey = "old-yk"}},
      {"nominatim is osm too",
       [](EnvSettings& f) { f.GeocoderProvider = "Nominatim"; },
       {.RegionsDir = "/data/regions", .ERPURL = "", .ERPKey = "", .CSVVersion = "3.19",
        .GeocoderProvider = "osm", .YandexGeocoderAPIKey = "old-yk"}},
      {"an unknown provider is kept lower-cased and the form's key taken",
       [](EnvSettings& f) {
         // Only osm can hold on to the saved key; any other provider name, known or not, takes the
         // form's.
         f.GeocoderProvider = "Google";
         f.YandexGeocoderAPIKey = "form-yk";
       },
       {.RegionsDir = "/data/regions", .ERPURL = "", .ERPKey = "", .CSVVersion = "3.19",
        .GeocoderProvider = "google", .YandexGeocoderAPIKey = "form-yk"}},
  };
  const EnvSettings current = currentSettings();
  for (const auto& c : cases) {
    // Built anew for each case, so that what one fill sets cannot leak into the next.
    EnvSettings form = formTouchingEverything();
    c.fill(form);
    EnvSettings got = mergeEnvFromWebForm(current, form);
    EXPECT_EQ(got.RegionsDir, c.want.RegionsDir) << c.name;
    EXPECT_EQ(got.ERPURL, c.want.ERPURL) << c.name;
    EXPECT_EQ(got.ERPKey, c.want.ERPKey) << c.name;
    EXPECT_EQ(got.CSVVersion, c.want.CSVVersion) << c.name;
    EXPECT_EQ(got.GeocoderProvider, c.want.GeocoderProvider) << c.name;
    EXPECT_EQ(got.YandexGeocoderAPIKey, c.want.YandexGeocoderAPIKey) << c.name;
    // The API cannot change these: they come from the file or the environment.
    EXPECT_EQ(got.Addr, current.Addr) << c.name;
    EXPECT_EQ(got.ActiveRegion, current.ActiveRegion) << c.name;
    EXPECT_EQ(got.ERPTimeoutSec, current.ERPTimeoutSec) << c.name;
    EXPECT_EQ(got.MaxPageSize, current.MaxPageSize) << c.name;
    EXPECT_EQ(got.GeocoderFallbackToYandex, current.GeocoderFallbackToYandex) << c.name;
    EXPECT_EQ(got.OSMDelay, current.OSMDelay) << c.name;
    EXPECT_EQ(got.GeocoderAcceptStreetLevel, current.GeocoderAcceptStreetLevel) << c.name;  // not in the form
  }
}

// The flag changes only if the trimmed form text is a boolean word, and it is stored as typed: "
// ON " becomes "ON", not "true". Anything else leaves the saved text alone, even when that text is
// no boolean word itself, as in the last row.
TEST(MergeEnvFromWebForm, StreetLevelFlagOnlyFromABooleanWord) {
  struct Case {
    const char* current;
    const char* form;
    const char* want;
  } cases[] = {
      {"yes", "", "yes"},       {"yes", " \t", "yes"},  // a form without the flag keeps the saved text
      {"false", "true", "true"}, {"true", "false", "false"}, {"", " ON ", "ON"}, {"1", "no", "no"},
      {"true", "maybe", "true"}, {"maybe", "maybe", "maybe"},
  };
  for (const auto& c : cases) {
    EnvSettings current = currentSettings();
    current.GeocoderAcceptStreetLevel = c.current;
    EnvSettings form = formTouchingEverything();
    form.GeocoderAcceptStreetLevel = c.form;
    EXPECT_EQ(mergeEnvFromWebForm(current, form).GeocoderAcceptStreetLevel, c.want) << c.current << " / " << c.form;
  }
}

// Only a clear negative such as "false" or "0" turns the fallback off; blank or unknown text
// counts as on. While it is on, nominatim may still need Yandex, so the form's key is taken,
// trimmed.
TEST(MergeEnvFromWebForm, NominatimWithTheYandexFallbackTakesTheFormsYandexKey) {
  struct Case {
    const char* fallback;
    const char* want;
  } cases[] = {{"true", "form-yk"}, {" ON ", "form-yk"}, {"", "form-yk"}, {"maybe", "form-yk"},
               {"false", "old-yk"}, {"0", "old-yk"}};
  for (const auto& c : cases) {
    EnvSettings current = currentSettings();
    // The form says "true" in every row, yet the last two keep "old-yk": the current setting
    // decides, not the form.
    current.GeocoderFallbackToYandex = c.fallback;
    EnvSettings form = formTouchingEverything();
    form.GeocoderProvider = "nominatim";
    form.YandexGeocoderAPIKey = " form-yk ";
    EXPECT_EQ(mergeEnvFromWebForm(current, form).YandexGeocoderAPIKey, c.want) << c.fallback;
  }
}

namespace {

using Exchange = std::expected<HttpResponse, HttpError>;

// Wraps a status and body as a completed exchange, the counterpart of the HttpError a failed one
// carries.
Exchange answered(long status, std::string body) {
  HttpResponse resp;
  resp.status = status;
  resp.body = std::move(body);
  return resp;
}

}  // namespace

TEST(CheckERP, OneProvinceReadTellsAnswerAndKey) {
  struct Case {
    const char* name;
    Exchange exchange;
    ERPCheckOutcome want;
  } cases[] = {
      {"a list", answered(200, R"({"Result":"OK","data":[]})"), {true, true, "ERP отвечает, ключ принят"}},
      {"key refused", answered(200, R"({"Result":"ERROR","error":"Wrong API key"})"),
       {true, false, "ERP отклонил ключ API"}},
      {"another refusal of its own", answered(200, R"({"Result":"ERROR","error":"Unknown action"})"),
       {true, true, "ERP ответил: Unknown action"}},
      {"a login page", answered(200, "<html></html>"), {false, false, "ERP недоступен: ответ не в формате JSON"}},
      {"no connection", std::unexpected(HttpError{HttpError::Kind::Transport, "GET http://erp/: connection refused"}),
       {false, false, "ERP недоступен: connection refused"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> urls;
    // Records each address and replies with the row's prepared exchange, so no network is
    // involved.
    erpTransport transport = [&](const HttpRequest& req, const CancelToken*) {
      urls.push_back(req.url);
      return c.exchange;
    };
    auto got = checkERP(" http://erp/api.php ", " k ", transport, nullptr, std::chrono::seconds(5));
    EXPECT_EQ(got.answered, c.want.answered) << c.name;
    EXPECT_EQ(got.keyAccepted, c.want.keyAccepted) << c.name;
    EXPECT_EQ(got.message, c.want.message) << c.name;
    // An ASSERT, because the next line reads urls[0] and must not run on an empty list. It also
    // proves that one request settles both questions.
    ASSERT_EQ(urls.size(), 1u) << c.name;
    // The address and key were passed with blanks around them; none may end up in the URL.
    EXPECT_EQ(urls[0], "http://erp/api.php?action=get_province&cat=address&key=k&limit=1") << c.name;
  }
}

// Each missing value gets its own message, and a blank address counts as missing. The counter
// shows that the transport was not called in either case.
TEST(CheckERP, BlankAddressOrKeySendsNothing) {
  int sent = 0;
  erpTransport transport = [&](const HttpRequest&, const CancelToken*) {
    ++sent;
    return answered(200, "{}");
  };
  EXPECT_EQ(checkERP(" ", "k", transport, nullptr, std::chrono::seconds(5)).message,
            "ERP не проверен: не задан адрес API ERP");
  EXPECT_EQ(checkERP("http://erp/", "", transport, nullptr, std::chrono::seconds(5)).message,
            "ERP не проверен: не задан ключ API ERP");
  EXPECT_EQ(sent, 0);
}

// The caller passes no cancel token, so the one the transport waits on must come from checkERP and
// be cancelled at the limit; otherwise the loop would never end.
TEST(CheckERP, AnERPThatSwallowsTheRequestIsLeftAtTheTimeLimit) {
  erpTransport silent = [](const HttpRequest&, const CancelToken* cancel) -> Exchange {
    while (!cancel->cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The transport reports a cancellation, but the user must read that the time ran out.
    return std::unexpected(HttpError{HttpError::Kind::Cancelled, "GET http://erp/: cancelled"});
  };
  auto t0 = std::chrono::steady_clock::now();
  auto got = checkERP("http://erp/", "k", silent, nullptr, std::chrono::milliseconds(100));
  // Far above the 100 ms limit, so a slow machine does not fail the test while a check that
  // ignores the limit still does.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_FALSE(got.answered);
  // 100 ms is shown in seconds with a decimal comma: 0,1.
  EXPECT_EQ(got.message, "ERP не ответил за 0,1 с");
}
