// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "framekiln/lower/json_read.hpp"

#include <string>

namespace framekiln {
namespace {

struct TooDeep {};

}  // namespace

common::Result<nlohmann::json> parse_bounded_json(std::string_view text) {
  using Json = nlohmann::json;
  // SECURITY: stop at the first array or object nested past the limit instead of building it.
  const Json::parser_callback_t bound = [](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxJsonDepth) {
      throw TooDeep{};
    }
    return true;
  };
  try {
    return Json::parse(text, bound);
  } catch (const TooDeep&) {
    return common::fail("nests deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  } catch (const Json::exception& e) {
    return common::fail(e.what());
  }
}

}  // namespace framekiln
