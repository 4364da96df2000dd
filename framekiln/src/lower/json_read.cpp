// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "framekiln/lower/json_read.hpp"

#include <cstddef>
#include <string>

namespace framekiln {
namespace {

using Json = nlohmann::json;

// Builds the value as nlohmann's own parser does, but refuses the first array or object opened
// past the limit. A depth counter on the event stream costs nothing per value; the parser
// callback did the same job but rescans each parent array at every object's end, which is
// quadratic in an array's width.
class BoundedDomBuilder {
 public:
  explicit BoundedDomBuilder(Json& root) : dom_(root) {}

  [[nodiscard]] bool too_deep() const { return too_deep_; }

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) {
    return dom_.number_float(v, s);
  }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool key(Json::string_t& v) { return dom_.key(v); }

  bool start_object(std::size_t n) { return open() && dom_.start_object(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return open() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }

  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& e) {
    return dom_.parse_error(position, token, e);  // throws e, as Json::parse does
  }

 private:
  bool open() {
    // SECURITY: stop before building a level past the limit (the top value is level 1).
    if (depth_ >= kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    ++depth_;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  int depth_ = 0;
  bool too_deep_ = false;
};

}  // namespace

common::Result<nlohmann::json> parse_bounded_json(std::string_view text) {
  try {
    Json out;
    BoundedDomBuilder builder(out);
    const bool done = Json::sax_parse(text, &builder);
    if (builder.too_deep()) {
      return common::fail("nests deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    if (!done) return common::fail("unreadable JSON");  // not reached: errors throw above
    return out;
  } catch (const Json::exception& e) {
    return common::fail(e.what());
  }
}

}  // namespace framekiln
