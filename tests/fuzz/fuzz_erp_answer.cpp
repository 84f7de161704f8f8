// ERP answers: the body of an API call as the ERP client decodes it, then the item lists
// (`toItems`, `erpDataItems`) and the directory search that read names and ids out of them.
// No body crashes them; a call always gives an object and the lists hold only objects.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "erp/directory_objects.h"
#include "erp/erp_client.h"
#include "fuzz_support.h"

namespace {

using vemora::Json;

void checkItems(const std::vector<Json>& items) {
  for (const Json& item : items) {
    FUZZ_CHECK(item.is_object());
    vemora::memberString(item, "id");
    vemora::memberString(item, "name");
    vemora::asString(item);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(vemora::fuzz::bytesOf(data, size));
  vemora::erpIntegrator erp("http://erp.test/api.php", "key",
                            [&body](const vemora::HttpRequest&, const vemora::CancelToken*)
                                -> std::expected<vemora::HttpResponse, vemora::HttpError> {
                              vemora::HttpResponse answer;
                              answer.status = 200;
                              answer.body = body;
                              return answer;
                            });
  Json answer = erp.apiCall(nullptr, "address", "get_street");
  FUZZ_CHECK(answer.is_object());
  checkItems(vemora::toItems(answer));
  checkItems(vemora::erpDataItems(answer));
  checkItems(vemora::erpDataItems(Json(answer)));
  vemora::findExistingID(erp, nullptr, "street", "улица Ленина", {});
  return 0;
}
