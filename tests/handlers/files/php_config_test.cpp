// Per-site PHP settings and the OPcache reset through the assembled API
// against a stand-in agent: the read with the package's caps, the checks
// of an update, the stored values and the push with the pool size the
// drift check expects, the customer's scope.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "db/record.h"
#include "models/sites.h"
#include "support/fleet_fixture.h"
#include "support/hosting.h"

namespace zorvik::testing {
namespace {

using models::Site;

class PHPConfigTest : public FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    web_ = agent_server(agent_, "web1", "web");
  }

  // Keeps the rows behind one site together with the customer's bearer token, so that a test can
  // change the package or subscription directly and then send requests as that customer.
  struct Owner {
    models::Customer customer;
    models::Package pkg;
    models::Subscription sub;
    models::Site site;
    std::string auth;
  };
  // Builds package, customer, subscription and site in that order, because each later row takes an
  // earlier one. The name serves twice: "web_p2" gives the site "web_p2.example" and is also the
  // last segment of the agent path /api/v1/phpconfig/web_p2.
  Owner owner(std::string user, models::Package wanted = {}) {
    auto pkg = h_.package(wanted);
    auto cust = h_.customer();
    auto sub = h_.subscription(cust, pkg);
    auto site = h_.site(sub, web_.id, user + ".example", user);
    return {cust, pkg, sub, site, bearer_of(cust.user_id)};
  }
  // Reads the row afresh, so assertions see what was written and not what the API answered. A
  // failed lookup is recorded as a non-fatal failure and yields an empty Site, which keeps the
  // caller from dereferencing a missing result.
  Site stored(uint64_t id) {
    auto s = db::find<Site>(pool(), id);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : Site{};
  }
  // Filters by path prefix so that other agent traffic does not disturb the counts. The order of
  // agent_.calls() is kept, so back() is the last matching call.
  std::vector<AgentCall> php_calls() const {
    std::vector<AgentCall> out;
    for (auto& c : agent_.calls())
      if (c.path.starts_with("/api/v1/phpconfig") || c.path.starts_with("/api/v1/opcache"))
        out.push_back(c);
    return out;
  }
  // Returns a new object on each call, so a test can overwrite one key without affecting the next
  // request. The values are picked to show something: error_reporting carries spaces to be
  // trimmed, and request_terminate_timeout sits on its upper limit of 3600.
  static boost::json::object full_input() {
    return {{"memory_limit", "256M"},
            {"upload_max_filesize", "1G"},
            {"post_max_size", "512K"},
            {"max_execution_time", 100000},
            {"max_input_time", 60},
            {"max_input_vars", 3000},
            {"max_file_uploads", 50},
            {"display_errors", true},
            {"short_open_tag", true},
            {"error_reporting", "  E_ALL & ~E_DEPRECATED & ~E_STRICT  "},
            {"session_gc_maxlifetime", 7200},
            {"disable_functions_extra", "exec,shell_exec"},
            {"request_terminate_timeout", 3600},
            {"slowlog_enabled", true},
            {"request_slowlog_timeout", 5}};
  }
  // Sends as the admin, so no customer scope applies. The id is passed on unchecked, which lets a
  // test address a site that does not exist.
  HttpResponse put(uint64_t site_id, const boost::json::object& body) {
    return admin("PUT", "/sites/" + std::to_string(site_id) + "/phpconfig",
                 boost::json::serialize(body));
  }
  // Boost.JSON objects iterate in insertion order, so comparing this list also pins the order of
  // the fields. Comparing two objects with == would ignore it.
  static std::vector<std::string> keys_of(const boost::json::object& o) {
    std::vector<std::string> keys;
    for (auto& kv : o) keys.emplace_back(kv.key());
    return keys;
  }

  StandInAgent agent_;
  // Initialised while the fixture is constructed, so pool() has to be usable before SetUp() runs.
  Hosting h_{pool()};
  models::Server web_;
};

TEST_F(PHPConfigTest, ReadShowsTheStoredValuesAndThePackageCaps) {
  // All five caps differ, upload and post by just one, so two swapped fields in the response would
  // show up.
  auto o = owner("web_p1", {.max_php_memory_mb = 512,
                            .max_php_upload_mb = 64,
                            .max_php_post_mb = 65,
                            .max_php_exec_time = 300,
                            .max_php_input_vars = 9000});
  auto r = admin("GET", "/sites/" + std::to_string(o.site.id) + "/phpconfig");
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = json_of(r)["data"].as_object();
  EXPECT_EQ(keys_of(data),
            (std::vector<std::string>{"site_id", "memory_limit", "upload_max_filesize",
                                      "post_max_size", "max_execution_time", "max_input_time",
                                      "max_input_vars", "max_file_uploads", "display_errors",
                                      "short_open_tag", "error_reporting",
                                      "session_gc_maxlifetime", "disable_functions_extra",
                                      "request_terminate_timeout", "slowlog_enabled",
                                      "request_slowlog_timeout", "caps"}));
  EXPECT_EQ(text(data["memory_limit"]), "128M");  // the column default
  EXPECT_EQ(data["max_input_vars"].as_int64(), 5000);
  EXPECT_EQ(data["caps"].as_object(), (boost::json::object{{"memory_mb", 512},
                                                           {"upload_mb", 64},
                                                           {"post_mb", 65},
                                                           {"exec_time", 300},
                                                           {"input_vars", 9000}}));
  // The customer reads the same.
  auto mine = as(o.auth, "GET", "/sites/" + std::to_string(o.site.id) + "/phpconfig");
  ASSERT_EQ(mine.status, 200) << mine.body;
  // Compares the whole data object, so the customer's view must match in the settings and in the
  // caps.
  EXPECT_EQ(json_of(mine)["data"], json_of(r)["data"]);

  // Without a subscription: five zeros.
  ASSERT_TRUE(pool().exec("UPDATE sites SET subscription_id = NULL WHERE id = $1", {o.site.id}));
  r = admin("GET", "/sites/" + std::to_string(o.site.id) + "/phpconfig");
  EXPECT_EQ(json_of(r)["data"].as_object()["caps"].as_object(),
            (boost::json::object{{"memory_mb", 0},
                                 {"upload_mb", 0},
                                 {"post_mb", 0},
                                 {"exec_time", 0},
                                 {"input_vars", 0}}));
  EXPECT_EQ(head(admin("GET", "/sites/9999/phpconfig")), "404 not_found | Site nicht gefunden");
  // Covers all the reads above: they are answered without a configuration or OPcache call to the
  // agent.
  EXPECT_TRUE(php_calls().empty());
}

TEST_F(PHPConfigTest, UpdateStoresThenPushesWithThePoolSizeDriftExpects) {
  auto o = owner("web_p2");
  // The two counts lie on either side of the floor of two workers. The order matters as well,
  // because the check of php_workers after the loop relies on 7 being the last value set.
  for (int64_t workers : {1, 7}) {
    SCOPED_TRACE(workers);
    ASSERT_TRUE(pool().exec("UPDATE sites SET php_workers = $1 WHERE id = $2", {workers, o.site.id}));
    // The second pass starts with the first pass's call already recorded, so the test compares the
    // growth and not the total.
    const size_t before = php_calls().size();
    auto r = put(o.site.id, full_input());
    ASSERT_EQ(r.status, 200) << r.body;
    auto data = json_of(r)["data"].as_object();
    EXPECT_EQ(text(data["error_reporting"]), "E_ALL & ~E_DEPRECATED & ~E_STRICT");
    EXPECT_EQ(data["max_execution_time"].as_int64(), 100000);  // no cap enforced

    auto calls = php_calls();
    // Has to be fatal, since back() on an empty vector is undefined.
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().method + " " + calls.back().path, "PUT /api/v1/phpconfig/web_p2");
    auto sent = boost::json::parse(calls.back().body).as_object();
    std::vector<std::string> keys = keys_of(sent);
    // The push carries more than the request body: php_version, document_root, max_children and
    // the two opcache fields are not in full_input(), so the server must supply them.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "php_version", "document_root", "max_children", "memory_limit",
                        "upload_max_filesize", "post_max_size", "max_execution_time",
                        "max_input_time", "max_input_vars", "max_file_uploads", "display_errors",
                        "short_open_tag", "error_reporting", "session_gc_maxlifetime",
                        "disable_functions_extra", "request_terminate_timeout",
                        "slowlog_enabled", "request_slowlog_timeout", "opcache_enabled",
                        "opcache_memory"}));
    // With 1 stored worker the push says 2, with 7 it says 7. The floor applies to the pushed
    // value, while the column keeps what was set.
    EXPECT_EQ(sent["max_children"].as_int64(), std::max<int64_t>(workers, 2));
    EXPECT_EQ(text(sent["php_version"]), "8.3");
    EXPECT_EQ(text(sent["document_root"]), "public_html");
    EXPECT_EQ(text(sent["error_reporting"]), "E_ALL & ~E_DEPRECATED & ~E_STRICT");
    EXPECT_EQ(sent["request_terminate_timeout"].as_int64(), 3600);
    EXPECT_TRUE(sent["opcache_enabled"].as_bool());
    EXPECT_EQ(sent["opcache_memory"].as_int64(), 128);
  }
  auto s = stored(o.site.id);
  EXPECT_EQ(s.php_memory_limit, "256M");
  EXPECT_EQ(s.php_upload_max_size, "1G");
  EXPECT_EQ(s.php_post_max_size, "512K");
  EXPECT_EQ(s.php_max_exec_time, 100000);
  EXPECT_EQ(s.php_session_gc_maxlifetime, 7200);
  EXPECT_EQ(s.php_disable_functions_extra, "exec,shell_exec");
  EXPECT_TRUE(s.php_slowlog_enabled);
  EXPECT_EQ(s.php_request_slowlog_timeout, 5);
  EXPECT_EQ(s.php_workers, 7);  // not the update's to touch

  // Only the three sizes: everything else 0, false or empty.
  auto r = put(o.site.id, {{"memory_limit", "64"}, {"upload_max_filesize", "1M"},
                           {"post_max_size", "2M"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // An update replaces the full set of settings and does not merge: php_max_exec_time was 100000
  // after the loop and falls to 0 because the second body leaves it out.
  s = stored(o.site.id);
  EXPECT_EQ(s.php_max_exec_time, 0);
  EXPECT_EQ(s.php_max_input_vars, 0);
  EXPECT_FALSE(s.php_display_errors);
  EXPECT_EQ(s.php_error_reporting, "");
  EXPECT_EQ(s.php_request_terminate_timeout, 0);
}

TEST_F(PHPConfigTest, UpdateChecksEachValueBeforeAnyWrite) {
  auto o = owner("web_p3");
  // "exec,exec,…" of n bytes.
  const auto list_of = [](size_t n) {
    // Appends whole names until the text has at least n bytes, then cuts it. For 1024 it ends
    // exactly on a name. For 1025 the cut leaves a trailing comma, which becomes 'x', so that the
    // list is refused for its length and not for an empty last name.
    std::string s;
    while (s.size() < n) s += s.empty() ? "exec" : ",exec";
    s.resize(n);
    if (s.ends_with(',')) s.back() = 'x';
    return s;
  };
  // One row replaces a single key of an otherwise valid body, so a refusal can be traced to that
  // value.
  struct Case {
    std::string key;
    boost::json::value value;
    std::string want;  // "" passes
  };
  const std::string size = "400 invalid_size | Ungültiger Größenwert (z.B. 128M, 1G)";
  const std::string reporting =
      "400 invalid_error_reporting | Ungültiger error_reporting-Wert (nur E_*-Konstanten und & | "
      "~ ( ))";
  const std::string functions =
      "400 invalid_disable_functions | Nur Funktionsnamen, durch Komma getrennt";
  const std::string timeout =
      "400 invalid_timeout | Timeout-Werte müssen zwischen 0 und 3600 Sekunden liegen";
  // The limits are tested from both sides: 1024 bytes pass and 1025 fail, 3600 seconds pass and
  // 3601 fail. Size suffixes are case-sensitive. Values with a line break must be refused, because
  // the text after it could otherwise become a directive of its own in a configuration file.
  const Case cases[] = {
      {"memory_limit", "128M", ""},
      {"memory_limit", "64", ""},
      {"memory_limit", "128m", size},
      {"memory_limit", "1.5G", size},
      {"memory_limit", "-1", size},
      {"upload_max_filesize", "128MB", size},
      {"post_max_size", "128M\n", size},
      {"error_reporting", "E_ALL; phpinfo()", reporting},
      {"error_reporting", "E_ALL & ~e_notice", reporting},
      {"error_reporting", "E_ALL\nauto_prepend_file=/tmp/x", reporting},
      {"disable_functions_extra", "exec, shell_exec", functions},
      {"disable_functions_extra", "exec\nshell_exec", functions},
      {"disable_functions_extra", boost::json::string(list_of(1024)), ""},
      {"disable_functions_extra", boost::json::string(list_of(1025)), functions},
      {"disable_functions_extra", boost::json::string(list_of(900 << 10)), functions},
      {"request_terminate_timeout", 3601, timeout},
      {"request_terminate_timeout", -1, timeout},
      {"request_slowlog_timeout", 3601, timeout},
      {"request_slowlog_timeout", 3600, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.key + " " + boost::json::serialize(tc.value));
    auto in = full_input();
    in[tc.key] = tc.value;
    const size_t before = php_calls().size();
    // Plants a marker: the body carries 3000 for this column, so a 1 that survives a refusal shows
    // that nothing was written. It is set again for each row, since an accepted case overwrites
    // it.
    ASSERT_TRUE(pool().exec("UPDATE sites SET php_max_input_vars = 1 WHERE id = $1", {o.site.id}));
    auto r = put(o.site.id, in);
    if (tc.want.empty()) {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(php_calls().size(), before + 1);
    } else {
      EXPECT_EQ(head(r), tc.want);
      EXPECT_EQ(php_calls().size(), before);
      EXPECT_EQ(stored(o.site.id).php_max_input_vars, 1);
    }
  }
  // A size left out or empty fails at binding.
  auto in = full_input();
  in["post_max_size"] = "";
  auto r = put(o.site.id, in);
  // The empty size gets the general message for a malformed request, not the invalid_size text of
  // the table, so it is stopped earlier than the values there.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(text(json_of(r)["message"]), "Ungültige Anfrage");
  EXPECT_EQ(head(put(9999, full_input())), "404 not_found | Site nicht gefunden");
}

TEST_F(PHPConfigTest, FailedPushKeepsTheStoredValues) {
  auto o = owner("web_p4");
  // This canned failure stays in force until it is replaced further down, and the loop over the
  // bad rows depends on that.
  agent_.on("PUT", "/api/v1/phpconfig/web_p4", {.status = 500, .body = "fpm reload failed"});
  auto r = put(o.site.id, full_input());
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(text(json_of(r)["message"]), "Agent-Fehler beim Aktualisieren der PHP-Configuration");
  EXPECT_NE(text(json_of(r)["error"]).find("returned HTTP 500"), std::string::npos);
  EXPECT_EQ(logs_.with_msg("agent UpdatePHPConfig").size(), 1u);
  r = admin("GET", "/sites/" + std::to_string(o.site.id) + "/phpconfig");
  // The column default is 128M, so reading 256M shows that the row was written before the push and
  // was not rolled back when the push failed.
  EXPECT_EQ(text(json_of(r)["data"].as_object()["memory_limit"]), "256M");

  // Stored values outside their patterns never reach the pool's
  // configuration.
  struct Stored {
    std::string php_version, document_root;
  };
  // Written straight into the row, because the update has no fields for these two. The rows cover
  // a line break in the version, a line break in the root, and a root that climbs out of its
  // directory.
  for (const Stored& bad : {Stored{"8.3\ninclude=/etc", "public_html"},
                            Stored{"8.3", "public\nphp_admin_value[x]=1"},
                            Stored{"8.3", "../../etc"}}) {
    SCOPED_TRACE(bad.php_version + " " + bad.document_root);
    ASSERT_TRUE(pool().exec("UPDATE sites SET php_version = $2, document_root = $3 WHERE id = $1",
                            {o.site.id, bad.php_version, bad.document_root}));
    // Counts all agent calls and not just the filtered ones, so any contact with the agent would
    // fail the check.
    const size_t before = agent_.calls().size();
    agent_.strict();
    // The status tells the two failures apart: the agent is still set to fail, so a push that
    // reached it would have come back as 502.
    EXPECT_EQ(put(o.site.id, full_input()).status, 500);
    EXPECT_EQ(agent_.calls().size(), before);
    agent_.strict(false);
  }
  // Only the root needs repairing, because the last bad row left the version at 8.3. An absolute
  // path without ".." is accepted.
  ASSERT_TRUE(pool().exec("UPDATE sites SET document_root = '/var/www/x/public' WHERE id = $1",
                          {o.site.id}));
  // Replaces the canned 500, so the next update can succeed.
  agent_.on("PUT", "/api/v1/phpconfig/web_p4", {});
  EXPECT_EQ(put(o.site.id, full_input()).status, 200);

  // A server the resolver refuses.
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false WHERE id = $1", {web_.id}));
  r = put(o.site.id, full_input());
  EXPECT_EQ(r.status, 502);
  // Same 502 as a failed push, but with a different message, so the two causes stay
  // distinguishable for the client.
  EXPECT_EQ(text(json_of(r)["message"]), "Server nicht erreichbar");
}

TEST_F(PHPConfigTest, OPcacheResetNamesTheSitesPHPVersion) {
  auto o = owner("web_p5");
  // A second customer with a site that really exists, so the 404 further down comes from the
  // ownership scope and not from a missing row.
  auto other = owner("web_p6");
  auto r = admin("POST", "/sites/" + std::to_string(o.site.id) + "/opcache/reset");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(json_of(r)["data"].is_null());
  EXPECT_EQ(text(json_of(r)["message"]), "OK");
  r = as(o.auth, "POST", "/sites/" + std::to_string(o.site.id) + "/opcache/reset");
  ASSERT_EQ(r.status, 200) << r.body;
  auto calls = php_calls();
  ASSERT_EQ(calls.size(), 2u);
  // The path holds the PHP version and no site name, so admin and customer requests lead to the
  // identical agent call.
  for (auto& c : calls) EXPECT_EQ(c.method + " " + c.path, "POST /api/v1/opcache/8.3/reset");

  // Another customer's site is not found.
  EXPECT_EQ(head(as(o.auth, "POST", "/sites/" + std::to_string(other.site.id) + "/opcache/reset")),
            "404 not_found | Site nicht gefunden");
  agent_.on("POST", "/api/v1/opcache/8.3/reset", {.status = 500, .body = "no"});
  r = as(o.auth, "POST", "/sites/" + std::to_string(o.site.id) + "/opcache/reset");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(text(json_of(r)["message"]), "Agent-Fehler beim OPcache-Reset");
  EXPECT_EQ(logs_.with_msg("agent OPcache reset (customer)").size(), 1u);
  // Two successful resets plus the failed one. The request for the other customer's site added
  // none.
  EXPECT_EQ(php_calls().size(), 3u);
}

TEST_F(PHPConfigTest, CustomerRoutesSettleTheCallerFirst) {
  auto o = owner("web_p7");
  // Switches the permission off on this owner's package, which is what the 403 answers below
  // result from.
  ASSERT_TRUE(pool().exec("UPDATE packages SET perm_manage_php_settings = false WHERE id = $1",
                          {o.pkg.id}));
  // The gate is the site's own subscription's: a malformed id names none.
  EXPECT_EQ(head(as(o.auth, "GET", "/sites/abc/phpconfig")),
            "400 invalid id | ID must be a positive integer");
  // The same caller with a well-formed id now gets 403, whereas the malformed id got 400: the id
  // is parsed before the permission is looked up.
  auto r = as(o.auth, "GET", "/sites/" + std::to_string(o.site.id) + "/phpconfig");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(text(json_of(r)["error"]), "permission_denied");
  EXPECT_EQ(as(o.auth, "POST", "/sites/" + std::to_string(o.site.id) + "/opcache/reset").status,
            403);
  // This token has no customer profile, and the answer says so instead of reporting on site 1 or
  // on a permission.
  EXPECT_EQ(head(as(auth_, "GET", "/sites/1/phpconfig")),
            "404 customer_not_found | Kunden-Profil nicht gefunden");
  EXPECT_EQ(head(as(auth_, "POST", "/sites/1/opcache/reset")),
            "404 customer_not_found | Kunden-Profil nicht gefunden");
  // Applies to both routes: none of the refused requests led to a PHP call on the agent.
  EXPECT_TRUE(php_calls().empty());
}

}  // namespace
}  // namespace zorvik::testing
