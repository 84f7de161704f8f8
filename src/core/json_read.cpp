/*
 * Parses JSON text into a tree while counting values and open containers, so a text past a limit
 * is given up during the parse, not after the tree is built. The parser reports each event to a
 * wrapper, which checks the limits before passing it to the library's tree builder; a false return
 * stops the parse. The reader then asks the wrapper why it stopped.
 */
#include "core/json_read.h"

namespace vemora {
namespace {

// The DOM builder of nlohmann/json behind the depth limit. The parser itself keeps its
// stack on the heap; stopping at the limit keeps the value it builds shallow.
class DepthLimitedDom {
 public:
  // The builder writes into root by reference, so root must outlive this object.
  explicit DepthLimitedDom(Json& root) : dom_(root, false) {}

  bool null() { return counted() && dom_.null(); }
  bool boolean(bool v) { return counted() && dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return counted() && dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return counted() && dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return counted() && dom_.number_float(v, s); }
  bool string(Json::string_t& v) { return counted() && dom_.string(v); }
  bool binary(Json::binary_t& v) { return counted() && dom_.binary(v); }
  // Keys are not counted, only the values they name: {"a":1} counts as two, the object and the
  // number.
  bool key(Json::string_t& v) { return dom_.key(v); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool end_object() {
    // Leaving a container gives its level back, so siblings do not add up: [[],[]] reaches depth
    // 2, not 3.
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    invalid_ = true;
    return false;
  }

  bool tooDeep() const { return tooDeep_; }
  bool tooMany() const { return tooMany_; }
  bool failed() const { return tooDeep_ || tooMany_ || invalid_ || dom_.is_errored(); }

 private:
  bool counted() {
    if (++values_ > kMaxJSONValues) {
      tooMany_ = true;
      return false;
    }
    return true;
  }
  bool enter() {
    if (!counted()) return false;
    // Depth 512 still passes; the 513th open container is refused before the builder sees it.
    if (++depth_ > kMaxJSONDepth) {
      tooDeep_ = true;
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  int depth_ = 0;
  size_t values_ = 0;
  bool tooDeep_ = false;
  bool tooMany_ = false;
  bool invalid_ = false;
};

std::expected<Json, JSONReadError> read(std::string_view text, bool whole) {
  try {
    Json root;
    DepthLimitedDom sax(root);
    bool ok = Json::sax_parse(text.begin(), text.end(), &sax, Json::input_format_t::json, whole);
    // The limits are asked about first, since stopping at one also makes ok false and would
    // otherwise be reported as invalid.
    if (sax.tooDeep()) return std::unexpected(JSONReadError::tooDeep);
    if (sax.tooMany()) return std::unexpected(JSONReadError::tooMany);
    if (!ok || sax.failed()) return std::unexpected(JSONReadError::invalid);
    return root;
  } catch (...) {
    // Out of memory while building a large value: unreadable like any broken text.
    return std::unexpected(JSONReadError::invalid);
  }
}

}  // namespace

std::expected<Json, JSONReadError> readJSON(std::string_view text) { return read(text, true); }

std::expected<Json, JSONReadError> readFirstJSON(std::string_view text) { return read(text, false); }

}  // namespace vemora
