// The Joomla endpoints against the stand-in agent, and the lenient truth
// value of the template list.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/joomla_endpoints.h"
#include "conformance.h"

namespace zorvik::agent {
namespace {

using conformance::answer;
using conformance::data;
using conformance::Harness;
using conformance::kBg;
using conformance::Row;
using conformance::shown;

// The same path is spelled out again inside kAddr and in the expected body of JoomlaInstall, so a
// change here has to be made in all three places.
constexpr std::string_view kRoot = "/var/www/customers/u1/public_html";
// Deliberately not complete JSON: the closing brace is missing so that addr() can append further
// members before it.
constexpr std::string_view kAddr =
    R"({"linux_username":"u1","document_root":"/var/www/customers/u1/public_html","joomla_path":"cms")";
// A non-empty rest must bring its own leading comma. addr() closes the object after joomla_path,
// and addr(R"(,"extension_ids":null)") adds one member and then closes it.
std::string addr(std::string_view rest = {}) { return std::string(kAddr) + std::string(rest) + "}"; }

// The template list may give home as a number, a string, a boolean or null, so decoding accepts
// any of the forms below without an error and maps those it does not recognise to false. Matching
// is exact: "TRUE" is false because of its case, and 1.0 is false although it equals 1 as a
// number.
TEST(FlexBool, OnlyOneAndTrueAreTrue) {
  struct Case {
    const char* json;
    bool want;
  };
  // The first four entries are the complete set of true forms in this table; the remaining twelve
  // must give false. The array and the object are included because a value of the wrong kind must
  // not fail the whole document.
  const Case cases[] = {
      {"1", true},       {"\"1\"", true},    {"true", true},     {"\"true\"", true}, {"0", false},
      {"\"0\"", false},  {"false", false},   {"null", false},    {"\"yes\"", false}, {"2", false},
      {"1.0", false},    {"\"TRUE\"", false}, {"-1", false},     {"[1]", false},     {"{}", false},
      {"\"\"", false},
  };
  for (const auto& c : cases) {
    JoomlaTemplate t;
    // Starting from the opposite value also catches a decoder that skips null and leaves the field
    // alone: for null the field starts as true and must end as false.
    t.home.value = !c.want;  // decoding must overwrite what was there
    // Each case is embedded as raw JSON text, so the entry "\"yes\"" produces {"home":"yes"} and
    // the entry 2 produces {"home":2}.
    auto v = json::bind_into(std::string("{\"home\":") + c.json + "}", t);
    // ASSERT leaves the test at the first decoding error, so the value is not compared after a
    // failed bind. The streamed v.error() is evaluated just on that failure path, when an error
    // exists.
    ASSERT_TRUE(v) << c.json << ": " << v.error().message();
    EXPECT_EQ(t.home.value, c.want) << c.json;
  }
  // Encoding is strict where decoding is lenient: the output is a plain JSON boolean whatever form
  // came in. The expected results of JoomlaGetDetails and JoomlaListTemplates below rely on this.
  EXPECT_EQ(json::encode(FlexBool{true}), "true");
  EXPECT_EQ(json::encode(FlexBool{false}), "false");
}

// These calls name an installation by user, document root and path, all sent in the body. The
// targets hold no part of that address, so a mistake in it shows up in the body alone.
TEST(JoomlaEndpoints, AddressedCalls) {
  Harness h;
  using Fn = Status (*)(const Client&, const CallContext&, std::string_view, std::string_view, std::string_view);
  // The method is part of the table because JoomlaUninstall uses DELETE. It still sends the
  // address as a body, since its path does not say which installation is meant.
  const std::tuple<Fn, const char*, const char*> cases[] = {
      {JoomlaUpdateCore, "POST", "/api/v1/joomla/update-core"},
      {JoomlaUninstall, "DELETE", "/api/v1/joomla"},
      {JoomlaDBOptimize, "POST", "/api/v1/joomla/db-optimize"},
      {JoomlaCacheClean, "POST", "/api/v1/joomla/cache-clean"},
  };
  // fn is captured by value, so the stored callable does not depend on the loop variable.
  for (const auto& [fn, method, path] : cases)
    h.check(Row{.name = path,
                .run = [fn](const Client& c) { return shown(fn(c, kBg, "u1", kRoot, "cms")); },
                .method = method,
                .target = path,
                .body = addr()});
  // An unset id list must be sent as an explicit null, not left out and not turned into [].
  h.check(Row{.name = "JoomlaUpdateExtensions without ids sends null",
              .run = [](const Client& c) { return shown(JoomlaUpdateExtensions(c, kBg, "u1", kRoot, "cms", {})); },
              .method = "POST",
              .target = "/api/v1/joomla/update-extensions",
              .body = addr(R"(,"extension_ids":null)")});
  // With ids given, the same member carries them as JSON numbers in the caller's order.
  h.check(Row{.name = "JoomlaUpdateExtensions",
              .run = [](const Client& c) {
                return shown(JoomlaUpdateExtensions(c, kBg, "u1", kRoot, "cms", std::vector<int64_t>{7, 9}));
              },
              .method = "POST",
              .target = "/api/v1/joomla/update-extensions",
              .body = addr(R"(,"extension_ids":[7,9])")});
  using ActFn = Status (*)(const Client&, const CallContext&, const JoomlaExtensionAction&);
  // The three actions share one request type, so each is run with both the emptiest and the
  // fullest form of it.
  const std::pair<ActFn, const char*> actions[] = {
      {JoomlaToggleExtension, "/api/v1/joomla/extension/toggle"},
      {JoomlaInstallExtension, "/api/v1/joomla/extension/install"},
      {JoomlaRemoveExtension, "/api/v1/joomla/extension/remove"},
  };
  for (const auto& [fn, path] : actions) {
    // Id 0, empty slug, empty url and enable false all vanish, leaving the bare address. A toggle
    // with enable false therefore reaches the agent without an enable member, not as
    // "enable":false.
    h.check(Row{.name = std::string(path) + " empty members left out",
                .run = [fn](const Client& c) { return shown(fn(c, kBg, {"u1", kRoot, "cms", 0, "", "", false})); },
                .method = "POST",
                .target = path,
                .body = addr()});
    // Filled by position after the address: extension_id, slug, url, enable. Together with the row
    // before, this shows that the members are dropped for being empty and not for being
    // unsupported.
    h.check(Row{.name = std::string(path) + " full",
                .run = [fn](const Client& c) {
                  return shown(fn(c, kBg, {"u1", kRoot, "cms", 12, "akeeba", "https://x.example/p.zip", true}));
                },
                .method = "POST",
                .target = path,
                .body = addr(R"(,"extension_id":12,"slug":"akeeba","url":"https://x.example/p.zip","enable":true)")});
  }
}

// These calls return data, so the rows also give a reply and the decoded result. shown() prints
// the result as JSON, which is why a returned string such as 5.1.0 is expected with its quotes.
TEST(JoomlaEndpoints, Results) {
  Harness h;
  // Twelve strings by position, so the compiler cannot notice two that are swapped. Admin and
  // admin differ in case on purpose of the check below: they go to admin_user and admin_username,
  // and mixing them up changes the body. kRoot needs an explicit conversion because a string_view
  // does not turn into a std::string implicitly.
  JoomlaInstallRequest install{"u1", std::string(kRoot), "cms", "db", "dbu", "pw", "https://a.example", "Site",
                               "Admin", "admin", "a@example.com", "secret"};
  // The reply is an object, but the call hands back just its joomla_version member.
  h.check(Row{
      .name = "JoomlaInstall sends both admin names",
      .run = [&](const Client& c) { return shown(JoomlaInstall(c, kBg, install)); },
      .method = "POST",
      .target = "/api/v1/joomla",
      .body = R"({"linux_username":"u1","document_root":"/var/www/customers/u1/public_html","joomla_path":"cms",)"
              R"("db_name":"db","db_user":"dbu","db_password":"pw","site_url":"https://a.example","site_name":"Site",)"
              R"("admin_user":"Admin","admin_username":"admin","admin_email":"a@example.com","admin_pass":"secret"})",
      .reply = data(R"({"joomla_version":"5.1.0"})"),
      .result = "\"5.1.0\""});
  // The reply omits site_url, site_title, admin_user and core_update; they must come out as empty
  // strings instead of failing the decode. The template's home arrives as the string "1" and is
  // printed as true.
  h.check(Row{.name = "JoomlaGetDetails",
              .run = [](const Client& c) { return shown(JoomlaGetDetails(c, kBg, "u1", kRoot, "cms")); },
              .method = "POST",
              .target = "/api/v1/joomla/details",
              .body = addr(),
              .reply = data(R"({"joomla_version":"5.1","extensions":[{"name":"K2","element":"com_k2","type":)"
                            R"("component","enabled":true,"version":"2","update":"available","protected":true}],)"
                            R"("templates":[{"id":3,"template":"cassiopeia","title":"C","home":"1","client":"site"}]})"),
              .result = R"({"joomla_version":"5.1","site_url":"","site_title":"","admin_user":"","extensions":)"
                        R"([{"name":"K2","element":"com_k2","type":"component","enabled":true,"version":"2",)"
                        R"("update":"available","protected":true}],"templates":[{"id":3,"template":"cassiopeia",)"
                        R"("title":"C","home":true,"client":"site"}],"core_update":""})"});
  // Here the reply is a bare array, not an object with a templates member. The unrecognised "yes"
  // of the fourth entry gives false without losing the other entries, and members missing from the
  // reply print as "".
  h.check(Row{.name = "JoomlaListTemplates with every kind of home",
              .run = [](const Client& c) { return shown(JoomlaListTemplates(c, kBg, "u1", kRoot, "cms")); },
              .method = "POST",
              .target = "/api/v1/joomla/template/list",
              .body = addr(),
              .reply = data(R"([{"id":1,"home":1},{"id":2,"home":"0"},{"id":3,"home":null},{"id":4,"home":"yes"}])"),
              .result = R"([{"id":1,"template":"","title":"","home":true,"client":""},)"
                        R"({"id":2,"template":"","title":"","home":false,"client":""},)"
                        R"({"id":3,"template":"","title":"","home":false,"client":""},)"
                        R"({"id":4,"template":"","title":"","home":false,"client":""}])"});
  // These calls share a signature and differ in the member they unwrap, so the member name belongs
  // in the table next to the path.
  const std::tuple<Result<std::string> (*)(const Client&, const CallContext&, std::string_view, std::string_view,
                                           std::string_view),
                   const char*, const char*>
      strings[] = {
          {JoomlaGenerateLoginURL, "/api/v1/joomla/autologin", "redirect_url"},
          {JoomlaResetAdminPassword, "/api/v1/joomla/reset-password", "new_password"},
          {JoomlaGetLanguage, "/api/v1/joomla/language/get", "language"},
      };
  // For JoomlaGetLanguage the reply data is {"language":"v"} and the result "v". A call that read
  // a different member would not find the value.
  for (const auto& [fn, path, member] : strings)
    h.check(Row{.name = path,
                .run = [fn](const Client& c) { return shown(fn(c, kBg, "u1", kRoot, "cms")); },
                .method = "POST",
                .target = path,
                .body = addr(),
                .reply = data(std::string("{\"") + member + "\":\"v\"}"),
                .result = "\"v\""});
  // An empty array from the agent must remain an empty list; the next row is its counterpart.
  h.check(Row{.name = "JoomlaListUsers",
              .run = [](const Client& c) { return shown(JoomlaListUsers(c, kBg, "u1", kRoot, "cms")); },
              .method = "POST",
              .target = "/api/v1/joomla/users",
              .body = addr(),
              .reply = data("[]"),
              .result = "[]"});
  // No .reply is set, so the default reply answers, and the result must be null. Callers can thus
  // tell a missing list from an empty one.
  h.check(Row{.name = "JoomlaListUsers keeps a null list apart from []",
              .run = [](const Client& c) { return shown(JoomlaListUsers(c, kBg, "u1", kRoot, "cms")); },
              .method = "POST",
              .target = "/api/v1/joomla/users",
              .body = addr(),
              .result = "null"});
  h.check(Row{.name = "JoomlaSecurityScan",
              .run = [](const Client& c) { return shown(JoomlaSecurityScan(c, kBg, "u1", kRoot, "cms")); },
              .method = "POST",
              .target = "/api/v1/joomla/security-scan",
              .body = addr(),
              .reply = data(R"({"issues":[]})"),
              .result = R"({"issues":[]})"});
  // The second argument of shown() picks the part of a successful dump to print; this row fails,
  // so the error text is expected instead. That text has its own form, without the method and path
  // seen in the other endpoints' errors. The row also selects a client through .client, which the
  // other rows here leave at its default.
  h.check(Row{.name = "JoomlaExportDB 500 has its own text",
              .run =
                  [](const Client& c) {
                    return shown(JoomlaExportDB(c, kBg, "u1", kRoot, "cms"),
                                 [](const ExportedDump& d) { return d.content_disposition; });
                  },
              .method = "POST",
              .target = "/api/v1/joomla/export-db",
              .body = addr(),
              .client = kLong,
              .reply = answer(500, "dump failed"),
              .result = "agent export-db HTTP 500: dump failed",
              .ok = false});
}

// These endpoints take a map from the caller and send its members as they are. Nothing is added to
// it, so even linux_username is absent from the expected body unless the caller supplies it.
TEST(JoomlaEndpoints, CallerMaps) {
  Harness h;
  // The values are JSON text, not plain strings: "\"cms\"" carries its own quotes and 5 goes out
  // as a number. A bare cms would not be valid JSON.
  const JSONMap body = {{"joomla_path", {"\"cms\""}}, {"user_id", {"5"}}};
  // Shared by both tables below, so it has to change together with body.
  const std::string sent = R"({"joomla_path":"cms","user_id":5})";
  using StatusFn = Status (*)(const Client&, const CallContext&, const JSONMap&);
  const std::pair<StatusFn, const char*> statuses[] = {
      {JoomlaActivateTemplate, "/api/v1/joomla/template/activate"},
      {JoomlaMaintenanceMode, "/api/v1/joomla/maintenance-mode"},
      {JoomlaCreateUser, "/api/v1/joomla/users/create"},
      {JoomlaDeleteUser, "/api/v1/joomla/users/delete"},
      {JoomlaUpdateUserPassword, "/api/v1/joomla/users/update-password"},
      {JoomlaDeleteStaging, "/api/v1/joomla/delete-staging"},
      {JoomlaDBImport, "/api/v1/joomla/db-import"},
      {JoomlaSetLanguage, "/api/v1/joomla/language"},
  };
  // body is captured by reference and outlives each check, since it is declared at the top of the
  // test.
  for (const auto& [fn, path] : statuses)
    h.check(Row{.name = path,
                .run = [fn, &body](const Client& c) { return shown(fn(c, kBg, body)); },
                .method = "POST",
                .target = path,
                .body = sent});
  using MapFn = Result<JSONMap> (*)(const Client&, const CallContext&, const JSONMap&);
  // Same request form as the table above, but these calls also return the reply data as a map,
  // hence the separate function type.
  const std::pair<MapFn, const char*> maps[] = {
      {JoomlaClone, "/api/v1/joomla/clone"},
      {JoomlaPushToLive, "/api/v1/joomla/push-to-live"},
      {JoomlaRunCLI, "/api/v1/joomla/cli"},
      {JoomlaHarden, "/api/v1/joomla/harden"},
  };
  // The reply object must come back unchanged: {"output":"done"} is decoded into a map and printed
  // as the same text.
  for (const auto& [fn, path] : maps)
    h.check(Row{.name = path,
                .run = [fn, &body](const Client& c) { return shown(fn(c, kBg, body)); },
                .method = "POST",
                .target = path,
                .body = sent,
                .reply = data(R"({"output":"done"})"),
                .result = R"({"output":"done"})"});
}

}  // namespace
}  // namespace zorvik::agent
