#pragma once
// Why a push endpoint answers with an error instead of pushing: what kind of refusal it is
// (push_answer.cpp gives each kind its HTTP status) and the answer's words, as sent.

#include <string>

namespace vemora {

struct PushRefusal {
  enum class Kind {
    BadRequest,   // the request itself is wrong
    NotFound,     // the run or the house it names does not exist
    Conflict,     // the run it names cannot be continued
    Database,     // the region database failed
    Unavailable,  // the journal, the geocoder's settings or a busy database: try again later
  };
  Kind kind;
  std::string text;
};

}  // namespace vemora
