// Conformance of the site tool endpoints against the stand-in agent.

#include <gtest/gtest.h>

#include "agent/tool_endpoints.h"
#include "conformance.h"

namespace zorvik::agent {
namespace {

using conformance::answer;
using conformance::data;
using conformance::Harness;
using conformance::kBg;
using conformance::Row;
using conformance::shown;

// The space and the slash are deliberate, as both are unsafe inside a path segment. Sent raw, the
// slash would split the user into two segments, "web 1" and "x", and the target would address
// something else.
constexpr std::string_view kUser = "web 1/x";
// The expected escape is written out by hand, so it stays independent of the code that builds the
// request: the space becomes %20 and the slash %2F. It is a std::string and not a string_view
// because the rows join it to literals with +.
const std::string kUserEsc = "web%201%2Fx";

// Each row pairs one endpoint call with the request it has to produce and the text that shown()
// gives for the outcome. Rows name only the fields they need and leave the rest at Row's defaults.
// Designated initializers have to follow the order in which Row declares its members, so a field
// added to a row must go in its proper place.
TEST(ToolEndpoints, ComposerAndOPcache) {
  Harness h;
  // Query and path escaping differ. In the query "a&b=c d" becomes a%26b%3Dc+d, with a plus for
  // the space, while "8.3 x" in a path becomes 8.3%20x. An unescaped & would start a second
  // parameter. Adjacent raw literals join with nothing between them, so the expected JSON has no
  // whitespace, and \n inside them is a backslash and an n. The failing row sets ok to false and
  // expects an error text made of the method, the path, the status and the agent's message.
  h.check(std::vector<Row>{
      {.name = "ComposerGetStatus with & in the domain",
       .run = [](const Client& c) { return shown(ComposerGetStatus(c, kBg, kUser, "a&b=c d")); },
       .method = "GET",
       .target = "/api/v1/sites/" + kUserEsc + "/composer/status?domain=a%26b%3Dc+d",
       .reply = data(R"({"composer_json":true,"composer_lock":false,"vendor_installed":true,)"
                     R"("composer_available":true,"document_root":"/var/www/x/public"})"),
       .result = R"({"composer_json":true,"composer_lock":false,"vendor_installed":true,)"
                 R"("composer_available":true,"document_root":"/var/www/x/public"})"},
      {.name = "ComposerInstall",
       .run = [](const Client& c) { return shown(ComposerInstall(c, kBg, kUser, "a.de")); },
       .method = "POST",
       .target = "/api/v1/sites/" + kUserEsc + "/composer/install",
       .body = R"({"domain":"a.de"})",
       .reply = data(R"({"output":"Installing dependencies\n"})"),
       .result = R"({"output":"Installing dependencies\n"})"},
      {.name = "ComposerUpdate failure",
       .run = [](const Client& c) { return shown(ComposerUpdate(c, kBg, "u", "a.de")); },
       .method = "POST",
       .target = "/api/v1/sites/u/composer/update",
       .body = R"({"domain":"a.de"})",
       .reply = answer(500, "composer.json missing"),
       .result = "agent: request POST /api/v1/sites/u/composer/update returned HTTP 500: "
                 "composer.json missing",
       .ok = false},
      {.name = "GetOPcacheStatus",
       .run = [](const Client& c) { return shown(GetOPcacheStatus(c, kBg, "8.3")); },
       .method = "GET",
       .target = "/api/v1/opcache/8.3/status",
       .reply = data(R"({"enabled":true,"memory_used":1000,"memory_free":2000,"memory_wasted":30,)"
                     R"("waste_percentage":1.5,"cached_scripts":42,"cache_hits":900,)"
                     R"("cache_misses":100,"hit_rate":90})"),
       .result = R"({"enabled":true,"memory_used":1000,"memory_free":2000,"memory_wasted":30,)"
                 R"("waste_percentage":1.5,"cached_scripts":42,"cache_hits":900,)"
                 R"("cache_misses":100,"hit_rate":90})"},
      {.name = "ResetOPcache sends no body",
       .run = [](const Client& c) { return shown(ResetOPcache(c, kBg, "8.3 x")); },
       .method = "POST",
       .target = "/api/v1/opcache/8.3%20x/reset"},
  });
}

// Both halves pin how default values travel: a field left at zero, false or empty is still written
// into the body, never dropped. The last cron row covers the far end of the id range.
TEST(ToolEndpoints, PHPConfigAndCron) {
  Harness h;
  // Only two members are named, so the others keep their defaults. The matching row expects them
  // as 0, "" and false, which means that an update always carries the complete configuration and
  // not just the changed settings.
  UpdatePHPConfigRequest zero{.php_version = "8.2", .document_root = "/var/www/u"};
  UpdatePHPConfigRequest full{.php_version = "8.3",
                              .document_root = "/d",
                              .max_children = 8,
                              .memory_limit = "512M",
                              .upload_max_filesize = "100M",
                              .post_max_size = "100M",
                              .max_execution_time = 300,
                              .max_input_time = 60,
                              .max_input_vars = 5000,
                              .max_file_uploads = 20,
                              .display_errors = true,
                              .short_open_tag = true,
                              .error_reporting = "E_ALL & ~E_NOTICE",
                              .session_gc_maxlifetime = 1440,
                              .disable_functions_extra = "exec,system",
                              .request_terminate_timeout = 120,
                              .slowlog_enabled = true,
                              .request_slowlog_timeout = 5,
                              .opcache_enabled = true,
                              .opcache_memory = 128};
  // The two configuration rows capture zero and full by reference, so both objects have to outlive
  // this call. The id 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value. Passed
  // through a signed 64-bit type it would turn into -1 and the path would end in /-1. Its u suffix
  // is needed because the number fits no signed 64-bit type.
  h.check(std::vector<Row>{
      {.name = "UpdatePHPConfig sends zeros and false",
       .run = [&](const Client& c) { return shown(UpdatePHPConfig(c, kBg, kUser, zero)); },
       .method = "PUT",
       .target = "/api/v1/phpconfig/" + kUserEsc,
       .body = R"({"php_version":"8.2","document_root":"/var/www/u","max_children":0,)"
               R"("memory_limit":"","upload_max_filesize":"","post_max_size":"",)"
               R"("max_execution_time":0,"max_input_time":0,"max_input_vars":0,)"
               R"("max_file_uploads":0,"display_errors":false,"short_open_tag":false,)"
               R"("error_reporting":"","session_gc_maxlifetime":0,"disable_functions_extra":"",)"
               R"("request_terminate_timeout":0,"slowlog_enabled":false,)"
               R"("request_slowlog_timeout":0,"opcache_enabled":false,"opcache_memory":0})"},
      {.name = "UpdatePHPConfig full",
       .run = [&](const Client& c) { return shown(UpdatePHPConfig(c, kBg, "u", full)); },
       .method = "PUT",
       .target = "/api/v1/phpconfig/u",
       .body = R"({"php_version":"8.3","document_root":"/d","max_children":8,)"
               R"("memory_limit":"512M","upload_max_filesize":"100M","post_max_size":"100M",)"
               R"("max_execution_time":300,"max_input_time":60,"max_input_vars":5000,)"
               R"("max_file_uploads":20,"display_errors":true,"short_open_tag":true,)"
               R"("error_reporting":"E_ALL \u0026 ~E_NOTICE","session_gc_maxlifetime":1440,)"
               R"("disable_functions_extra":"exec,system","request_terminate_timeout":120,)"
               R"("slowlog_enabled":true,"request_slowlog_timeout":5,"opcache_enabled":true,)"
               R"("opcache_memory":128})"},
      {.name = "InstallCronJob",
       .run =
           [](const Client& c) {
             return shown(InstallCronJob(c, kBg,
                                         {.job_id = 42,
                                          .username = "u",
                                          .schedule = "*/5 * * * *",
                                          .command = "php cron.php > /dev/null",
                                          .notify_mode = "errors",
                                          .notify_email = "a@b.de"}));
           },
       .method = "POST",
       .target = "/api/v1/cron/install",
       .body = R"({"job_id":42,"username":"u","schedule":"*/5 * * * *",)"
               R"("command":"php cron.php \u003e /dev/null","notify_mode":"errors",)"
               R"("notify_email":"a@b.de"})"},
      {.name = "InstallCronJob empty",
       .run = [](const Client& c) { return shown(InstallCronJob(c, kBg, {})); },
       .method = "POST",
       .target = "/api/v1/cron/install",
       .body = R"({"job_id":0,"username":"","schedule":"","command":"","notify_mode":"",)"
               R"("notify_email":""})"},
      {.name = "RemoveCronJob 42",
       .run = [](const Client& c) { return shown(RemoveCronJob(c, kBg, 42)); },
       .method = "DELETE",
       .target = "/api/v1/cron/42"},
      {.name = "RemoveCronJob beyond int64",
       .run = [](const Client& c) { return shown(RemoveCronJob(c, kBg, 18446744073709551615u)); },
       .method = "DELETE",
       .target = "/api/v1/cron/18446744073709551615"},
  });
}

// These endpoints name the user in the JSON body and keep a fixed target, so the values need JSON
// escaping and not URL escaping: "/a b" keeps its space. It also means that the two DELETE calls
// must carry a body, since the path alone does not say what to remove.
TEST(ToolEndpoints, HtpasswdAndErrorDocs) {
  Harness h;
  // The first three rows belong together and cover the states of the user list: filled, not given
  // and given but empty.
  h.check(std::vector<Row>{
      {.name = "CreateHtpasswd",
       .run =
           [](const Client& c) {
             // The first password holds a double quote. The C++ literal "s3cr\"t" is the text
             // s3cr"t, and the raw string below shows it escaped again for JSON. The second user
             // has an empty password, which is sent as "" and not left out.
             return shown(CreateHtpasswd(
                 c, kBg,
                 {.username = "u",
                  .domain = "a.de",
                  .path = "/admin",
                  .realm = "Staff only",
                  .users = std::vector<HtpasswdUser>{{"anna", "s3cr\"t"}, {"bob", ""}}}));
           },
       .method = "POST",
       .target = "/api/v1/htpasswd",
       .body = R"({"username":"u","domain":"a.de","path":"/admin","realm":"Staff only",)"
               R"("users":[{"username":"anna","password":"s3cr\"t"},{"username":"bob","password":""}]})"},
      {.name = "CreateHtpasswd without users sends null",
       .run =
           [](const Client& c) {
             // Leaving out .users has to give null, not [] and not a missing key. The realm, also
             // left out, is sent as an empty string.
             return shown(CreateHtpasswd(c, kBg, {.username = "u", .domain = "a.de", .path = "/"}));
           },
       .method = "POST",
       .target = "/api/v1/htpasswd",
       .body = R"({"username":"u","domain":"a.de","path":"/","realm":"","users":null})"},
      {.name = "CreateHtpasswd with an empty list sends []",
       .run =
           [](const Client& c) {
             // An explicitly empty vector has to give [], so the request type must keep "no list"
             // apart from "an empty list". Folding the two together would break either this row or
             // the one before it.
             return shown(CreateHtpasswd(
                 c, kBg, {.username = "u", .users = std::vector<HtpasswdUser>{}}));
           },
       .method = "POST",
       .target = "/api/v1/htpasswd",
       .body = R"({"username":"u","domain":"","path":"","realm":"","users":[]})"},
      {.name = "DeleteHtpasswd with a body",
       .run = [](const Client& c) { return shown(DeleteHtpasswd(c, kBg, "u", "/a b")); },
       .method = "DELETE",
       .target = "/api/v1/htpasswd",
       .body = R"({"username":"u","path":"/a b"})"},
      {.name = "ToggleHtpasswd off",
       .run =
           [](const Client& c) {
             // The values are positional: username, domain, path, realm, active. The first four
             // are all text, so two swapped by mistake would still compile and only the expected
             // body would reveal it.
             return shown(ToggleHtpasswd(c, kBg, {"u", "a.de", "/admin", "Staff", false}));
           },
       .method = "PUT",
       .target = "/api/v1/htpasswd/toggle",
       .body = R"({"username":"u","domain":"a.de","path":"/admin","realm":"Staff","active":false})"},
      {.name = "CreateErrorDoc",
       .run =
           [](const Client& c) { return shown(CreateErrorDoc(c, kBg, {"u", 404, "/404.html"})); },
       .method = "POST",
       .target = "/api/v1/errordocs",
       .body = R"({"username":"u","status_code":404,"document_path":"/404.html"})"},
      {.name = "DeleteErrorDoc names the user and the status code",
       .run = [](const Client& c) { return shown(DeleteErrorDoc(c, kBg, "u", 503)); },
       .method = "DELETE",
       .target = "/api/v1/errordocs",
       .body = R"({"username":"u","status_code":503})"},
      {.name = "ToggleErrorDoc",
       .run =
           [](const Client& c) {
             // This takes the same three leading values as the create call, in the same order,
             // followed by the active flag.
             return shown(ToggleErrorDoc(c, kBg, {"u", 503, "/maint.html", true}));
           },
       .method = "PUT",
       .target = "/api/v1/errordocs/toggle",
       .body = R"({"username":"u","status_code":503,"document_path":"/maint.html","active":true})"},
  });
}

// The read calls here check the reply as well as the request: the agent's JSON is decoded and
// rendered again, so a lost field, a changed number or a list that turns into null becomes
// visible.
TEST(ToolEndpoints, TrafficStatsAndQuota) {
  Harness h;
  // This text serves as both the reply and the expected result, so decoding and rendering must
  // reproduce it with the same keys in the same order. The key not_found occurs twice with
  // different meanings: a count inside summary and a list at the top level. The empty referrers
  // list has to come back as [] and not as null.
  const std::string report =
      R"({"since":1700000000,"until":1700086400,"bucket":"hour",)"
      R"("summary":{"unique_visitors":3,"total_hits":10,"valid_requests":9,"failed_requests":1,)"
      R"("not_found":1,"bandwidth_bytes":5000},)"
      R"("series":[{"t":1700000000,"hits":10,"visitors":3,"bytes":5000}],)"
      R"("top_pages":[{"name":"/","hits":8,"visitors":3,"bytes":4000}],)"
      R"("not_found":[{"name":"/x","hits":1,"visitors":1,"bytes":10}],)"
      R"("referrers":[],"browsers":[{"name":"Firefox","hits":10,"visitors":3,"bytes":5000}],)"
      R"("operating_systems":[{"name":"Linux","hits":10,"visitors":3,"bytes":5000}],)"
      R"("status_codes":[{"name":"200","hits":9,"visitors":3,"bytes":4990}],)"
      R"("countries":[{"name":"DE","hits":10,"visitors":3,"bytes":5000}]})";
  // The outbound count 9007199254740993 is 2^53 + 1, which a double cannot hold. Read as floating
  // point it would come back as 9007199254740992. The sparse statistics reply has only bucket and
  // an empty series: series stays [], the lists that were absent come out as null, and the absent
  // summary becomes an object of zeros.
  h.check(std::vector<Row>{
      {.name = "GetTraffic",
       .run = [](const Client& c) { return shown(GetTraffic(c, kBg, kUser)); },
       .method = "GET",
       .target = "/api/v1/traffic/" + kUserEsc,
       .reply = data(R"({"inbound_bytes":1,"outbound_bytes":9007199254740993,"requests":7})"),
       .result = R"({"inbound_bytes":1,"outbound_bytes":9007199254740993,"requests":7})"},
      {.name = "GetWebStatsDomains",
       .run = [](const Client& c) { return shown(GetWebStatsDomains(c, kBg, kUser)); },
       .method = "GET",
       .target = "/api/v1/stats/" + kUserEsc + "/domains",
       .reply = data(R"(["a.de","www.a.de"])"),
       .result = R"(["a.de","www.a.de"])"},
      {.name = "GetWebStatsData",
       .run =
           [](const Client& c) {
             // The last two values are since and until, in that order. They lie 86400 seconds
             // apart, which is one day, and match the range in the report. The range and the user
             // travel in the body, so this read is a POST.
             return shown(GetWebStatsData(c, kBg, {"u", "a.de", 1700000000, 1700086400}));
           },
       .method = "POST",
       .target = "/api/v1/stats/data",
       .body = R"({"username":"u","domain":"a.de","since":1700000000,"until":1700086400})",
       .reply = data(report),
       .result = report},
      {.name = "GetWebStatsData with no lists",
       .run = [](const Client& c) { return shown(GetWebStatsData(c, kBg, {"u", "a.de", 0, 0})); },
       .method = "POST",
       .target = "/api/v1/stats/data",
       .body = R"({"username":"u","domain":"a.de","since":0,"until":0})",
       .reply = data(R"({"bucket":"day","series":[]})"),
       .result = R"({"since":0,"until":0,"bucket":"day","summary":{"unique_visitors":0,)"
                 R"("total_hits":0,"valid_requests":0,"failed_requests":0,"not_found":0,)"
                 R"("bandwidth_bytes":0},"series":[],"top_pages":null,"not_found":null,)"
                 R"("referrers":null,"browsers":null,"operating_systems":null,)"
                 R"("status_codes":null,"countries":null})"},
      {.name = "SetDiskQuota with zeros",
       .run = [](const Client& c) { return shown(SetDiskQuota(c, kBg, {.username = "u"})); },
       .method = "POST",
       .target = "/api/v1/quota",
       .body = R"({"username":"u","soft_mb":0,"hard_mb":0,"soft_inodes":0,"hard_inodes":0})"},
      {.name = "SetDiskQuota",
       .run =
           [](const Client& c) {
             // The order is soft before hard, first for megabytes and then for inodes. All four
             // numbers differ, so a swapped pair would change the body. The zero row above shows
             // that unset limits are sent as 0.
             return shown(SetDiskQuota(c, kBg, {"u", 900, 1000, 90000, 100000}));
           },
       .method = "POST",
       .target = "/api/v1/quota",
       .body = R"({"username":"u","soft_mb":900,"hard_mb":1000,"soft_inodes":90000,)"
               R"("hard_inodes":100000})"},
      {.name = "RemoveDiskQuota",
       .run = [](const Client& c) { return shown(RemoveDiskQuota(c, kBg, kUser)); },
       .method = "DELETE",
       .target = "/api/v1/quota/" + kUserEsc},
  });
}

}  // namespace
}  // namespace zorvik::agent
