#pragma once
// What an import session stores besides its rows: the source's access data
// (sealed, like the plan), the items cut from a plan, and the site
// classification an operator reads. Pure functions; the routes are in
// sessions.cpp, the bookkeeping writers in session_log.h.

#include <boost/describe.hpp>
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/crypto.h"
#include "handlers/imports/plan.h"
#include "json/json.h"
#include "models/apps.h"

namespace zorvik::handlers::imports {

// A port that arrives as a JSON number or a JSON string: the raw JSON text
// with the double quotes at either end removed, so 2222 and "2222" are
// the same. null counts as absent.
struct FlexPort {
  std::string text;
};
void zorvik_json_write(json::Writer& w, const FlexPort& p);
Status zorvik_json_read(const boost::json::value& v, FlexPort& out);

// The port number of such a text (surrounding blanks ignored), or 0 when
// it does not read as a decimal number from 1 to 65535.
int64_t sourcePortInt(std::string_view text);

// The sealed credentials record of a session; every key but type and host
// is left out when empty.
struct sessionCredentials {
  std::string type;
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::string private_key_b64;
  std::string panel_url;
  std::string api_token;
  std::string org_id;
  // The host key the administrator confirmed at creation; every later
  // connection of the session requires it.
  std::string host_key_fingerprint;
};
BOOST_DESCRIBE_STRUCT(sessionCredentials, (),
                      (type, host, port, user, password, private_key_b64, panel_url, api_token,
                       org_id, host_key_fingerprint))
constexpr json::Field kSessionCredentialsFields[] = {
    {"port", "", json::kOmitEmpty},      {"user", "", json::kOmitEmpty},
    {"password", "", json::kOmitEmpty},  {"private_key_b64", "", json::kOmitEmpty},
    {"panel_url", "", json::kOmitEmpty}, {"api_token", "", json::kOmitEmpty},
    {"org_id", "", json::kOmitEmpty},    {"host_key_fingerprint", "", json::kOmitEmpty}};
constexpr std::span<const json::Field> zorvik_json_fields(const sessionCredentials*) {
  return kSessionCredentialsFields;
}

// The stored (sealed) text of a value, and back. A stored value that does
// not open is taken as the plain text it may be from before sealing.
Result<std::string> SealStored(const crypto::Key& key, std::string_view plain);
std::string OpenStored(const crypto::Key& key, std::string_view stored);

// The stored plan of a session, opened and parsed; an empty text is an
// error like an unreadable one.
Result<ImportPlan> StoredPlan(const crypto::Key& key, std::string_view stored);

// "redirect" for a redirect, "alias:" and the aliased domain for an alias,
// else "site".
std::string ClassifySite(const SitePlan& site);

// The items of a plan in the order a session keeps them: each customer,
// then each of its sites followed by the site's databases, mailboxes,
// forwarders, DNS zone (only with records), FTP accounts and cron jobs.
// All pending, without a session id.
std::vector<models::ImportSessionItem> BuildSessionItems(const ImportPlan& plan);

struct PlanTotals {
  int64_t customers = 0, sites = 0, mailboxes = 0, databases = 0;
};
PlanTotals CountPlan(const ImportPlan& plan);

// Fills the empty classification of site items from the plan (the last
// entry of a domain wins); the rows are not written.
void backfillItemClassification(std::vector<models::ImportSessionItem>& items,
                                const ImportPlan& plan);

}  // namespace zorvik::handlers::imports
