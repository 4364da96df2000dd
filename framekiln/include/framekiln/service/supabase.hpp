// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The developer mode's project source (--project): a project's editor document read straight
// from the hosted database's REST interface, with the database's service key from the
// environment. The key is held in memory only, never logged or written anywhere.
//
//   PLOVIK_ASSIGN_OR_RETURN(auto db, supabase::Supabase::from_env());
//   PLOVIK_ASSIGN_OR_RETURN(nlohmann::json document, db.project_doc(project_id));
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace framekiln::supabase {

class Supabase {
 public:
  // NEXT_PUBLIC_SUPABASE_URL (as it stands) and SUPABASE_SERVICE_ROLE_KEY. Errors:
  // "NEXT_PUBLIC_SUPABASE_URL missing", "SUPABASE_SERVICE_ROLE_KEY missing — --project is a
  // developer mode; ...", and a URL that would send the key in clear (http to a host other than
  // this machine).
  static common::Result<Supabase> from_env();

  // The `timeline_doc` of the project's row (null when the row holds null). `project_id` must be
  // a UUID. Errors: "supabase GET {query}: {}", "supabase parse {query}: {}", "project {} not
  // found"; they name the query, never the key.
  common::Result<nlohmann::json> project_doc(std::string_view project_id) const;

 private:
  Supabase(std::string url, std::string key) : url_(std::move(url)), key_(std::move(key)) {}
  std::string url_;
  std::string key_;
};

// 8-4-4-4-12 hexadecimal digits (either case) with hyphens.
bool is_uuid(std::string_view text);

}  // namespace framekiln::supabase
