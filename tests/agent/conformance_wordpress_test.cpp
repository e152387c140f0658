// The WordPress endpoints against the stand-in agent, including the two
// exchanges of their own (the database export read whole and the streamed
// migration upload).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/multipart.h"
#include "agent/wordpress_endpoints.h"
#include "conformance.h"

namespace zorvik::agent {
namespace {

using conformance::answer;
using conformance::data;
using conformance::Harness;
using conformance::kBg;
using conformance::Row;
using conformance::shown;

// The address every installation method sends.
constexpr std::string_view kAddr =
    R"({"linux_username":"u1","document_root":"/var/www/customers/u1/public_html","wp_path":"blog")";
// Must stay equal to the document_root spelled out in kAddr: the calls are given kRoot, while the
// expected bodies are built from kAddr.
constexpr std::string_view kRoot = "/var/www/customers/u1/public_html";

// Closes the object that kAddr leaves open, so rest must be empty or begin with a comma.
// addr(R"(,"slugs":null)") ends in "wp_path":"blog","slugs":null} and addr() ends in
// "wp_path":"blog"}.
std::string addr(std::string_view rest = {}) { return std::string(kAddr) + std::string(rest) + "}"; }

// A caller's map: {"enable": true, "linux_username": "u1"}.
JSONMap sampleMap() { return {{"linux_username", {"\"u1\""}}, {"enable", {"true"}}}; }
// The keys stand in sorted order, although sampleMap() lists linux_username first. The values in
// the map are JSON text already, which is why the string there carries its own quotes and true
// does not.
constexpr std::string_view kMapBody = R"({"enable":true,"linux_username":"u1"})";

// Four calls with one signature and a plain Status result, so a table of function pointers covers
// them. Each entry is checked twice, and the two rows differ only in the site URL argument and the
// tail of the expected body.
TEST(WordPressEndpoints, AddressedCalls) {
  Harness h;
  using Fn = Status (*)(const Client&, const CallContext&, std::string_view, std::string_view, std::string_view,
                        std::string_view);
  struct Case {
    const char* name;
    Fn fn;
    const char* method;
    const char* path;
  };
  // WPUninstall is the odd one: it goes to the bare collection path with DELETE, so only the
  // method tells it from WPInstall, which posts to the same path. It still carries the address in
  // a body.
  const Case cases[] = {
      {"WPUpdateCore", WPUpdateCore, "POST", "/api/v1/wordpress/update-core"},
      {"WPUninstall", WPUninstall, "DELETE", "/api/v1/wordpress"},
      {"WPDBOptimize", WPDBOptimize, "POST", "/api/v1/wordpress/db-optimize"},
      {"WPCacheFlush", WPCacheFlush, "POST", "/api/v1/wordpress/cache-flush"},
  };
  for (const auto& c : cases) {
    // The site URL is left out when empty and sent when given.
    h.check(Row{.name = std::string(c.name) + " without site URL",
                .run = [&](const Client& cl) { return shown(c.fn(cl, kBg, "u1", kRoot, "blog", "")); },
                .method = c.method,
                .target = c.path,
                .body = addr()});
    h.check(Row{.name = std::string(c.name) + " with site URL",
                .run = [&](const Client& cl) { return shown(c.fn(cl, kBg, "u1", kRoot, "blog", "https://a.example")); },
                .method = c.method,
                .target = c.path,
                .body = addr(R"(,"site_url":"https://a.example")")});
  }
}

// These calls take their result out of the "data" member of the reply. Where no site URL is
// passed, the expected body is the bare address, as in AddressedCalls.
TEST(WordPressEndpoints, ResultsInData) {
  Harness h;
  // The twelve values are given by position and nearly all are plain strings, so the compiler
  // would accept two of them swapped. Each value is different, which makes a swap show up in the
  // expected body below.
  WPInstallRequest install{"u1", std::string(kRoot), "blog", "db", "dbu", "pw", "https://a.example", "Blog",
                           "admin", "a@example.com", "secret", "de_DE"};
  // Only wp_version is returned; the extra member "ignored" shows that unknown fields in the reply
  // do no harm. The result has quotes because shown() prints a string as JSON.
  h.check(Row{
      .name = "WPInstall",
      .run = [&](const Client& c) { return shown(WPInstall(c, kBg, install)); },
      .method = "POST",
      .target = "/api/v1/wordpress",
      .body = R"({"linux_username":"u1","document_root":"/var/www/customers/u1/public_html","wp_path":"blog",)"
              R"("db_name":"db","db_user":"dbu","db_password":"pw","site_url":"https://a.example","site_title":"Blog",)"
              R"("admin_user":"admin","admin_email":"a@example.com","admin_pass":"secret","locale":"de_DE"})",
      .reply = data(R"({"wp_version":"6.5.2","ignored":1})"),
      .result = "\"6.5.2\""});
  h.check(Row{.name = "WPGenerateLoginURL",
              .run = [](const Client& c) { return shown(WPGenerateLoginURL(c, kBg, "u1", kRoot, "blog", "")); },
              .method = "POST",
              .target = "/api/v1/wordpress/autologin",
              .body = addr(),
              .reply = data(R"({"redirect_url":"https://a.example/wp-login.php?t=x"})"),
              .result = "\"https://a.example/wp-login.php?t=x\""});
  h.check(Row{.name = "WPResetAdminPassword",
              .run = [](const Client& c) { return shown(WPResetAdminPassword(c, kBg, "u1", kRoot, "blog", "")); },
              .method = "POST",
              .target = "/api/v1/wordpress/reset-password",
              .body = addr(),
              .reply = data(R"({"new_password":"n3w"})"),
              .result = "\"n3w\""});
  // The reply leaves out several fields on purpose. Missing strings come back as "", and the
  // missing themes list comes back as null rather than [], while plugins and core_update keep what
  // the agent sent.
  h.check(Row{.name = "WPGetDetails",
              .run = [](const Client& c) { return shown(WPGetDetails(c, kBg, "u1", kRoot, "blog", "")); },
              .method = "POST",
              .target = "/api/v1/wordpress/details",
              .body = addr(),
              .reply = data(R"({"wp_version":"6.5","plugins":[{"name":"akismet","status":"active",)"
                            R"("version":"5.3","update":"available"}],"core_update":"none"})"),
              .result = R"({"wp_version":"6.5","site_url":"","site_title":"","admin_user":"",)"
                        R"("plugins":[{"name":"akismet","status":"active","version":"5.3","update":"available"}],)"
                        R"("themes":null,"core_update":"none"})"});
  // A failing agent gives the generic text and no details.
  h.check(Row{.name = "WPGetDetails failing",
              .run = [](const Client& c) { return shown(WPGetDetails(c, kBg, "u1", kRoot, "blog", "")); },
              .method = "POST",
              .target = "/api/v1/wordpress/details",
              .body = addr(),
              .reply = answer(500, "boom\n"),
              .result = "agent: request POST /api/v1/wordpress/details returned HTTP 500: boom\n",
              .ok = false});
  using MapFn = Result<JSONMap> (*)(const Client&, const CallContext&, std::string_view, std::string_view,
                                    std::string_view, std::string_view);
  // These take the same arguments as the calls in AddressedCalls but return a JSONMap, so they
  // need a pointer type and a table of their own.
  const std::pair<MapFn, const char*> maps[] = {
      {WPVerifyChecksums, "/api/v1/wordpress/verify-checksums"},
      {WPSecurityScan, "/api/v1/wordpress/security-scan"},
      {WPCacheStatus, "/api/v1/wordpress/cache-status"},
  };
  // The result is the data object encoded again, with keys sorted and spaces gone: {"ok": true,
  // "files": [1, 2]} becomes {"files":[1,2],"ok":true}. An expected text in the agent's own order
  // would not match.
  for (const auto& [fn, path] : maps)
    h.check(Row{.name = path,
                .run = [fn](const Client& c) { return shown(fn(c, kBg, "u1", kRoot, "blog", "")); },
                .method = "POST",
                .target = path,
                .body = addr(),
                .reply = data(R"({"ok": true, "files": [1, 2]})"),
                .result = R"({"files":[1,2],"ok":true})"});
  // The member names come back exactly as the agent wrote them, including the upper-case ID.
  h.check(Row{.name = "WPListUsers",
              .run = [](const Client& c) { return shown(WPListUsers(c, kBg, "u1", kRoot, "blog", "")); },
              .method = "POST",
              .target = "/api/v1/wordpress/users",
              .body = addr(),
              .reply = data(R"([{"ID":1,"user_login":"admin"}])"),
              .result = R"([{"ID":1,"user_login":"admin"}])"});
  // An empty list and null must stay distinct: "[]" comes back as [] and "null" as null. Folding
  // one into the other would fail one of the two rows.
  for (const char* list : {"[]", "null"})
    h.check(Row{.name = std::string("WPListUsers ") + list,
                .run = [](const Client& c) { return shown(WPListUsers(c, kBg, "u1", kRoot, "blog", "")); },
                .method = "POST",
                .target = "/api/v1/wordpress/users",
                .body = addr(),
                .reply = data(list),
                .result = list});
}

// Calls that add fields of their own after the address. The expected bodies fix both the order of
// those fields and whether an unset one is sent or left out.
TEST(WordPressEndpoints, UpdatesSearchReplaceAndActions) {
  Harness h;
  // Unlike an empty site URL, which is left out of the body, an absent slug list is written as an
  // explicit null. Leaving the field out would fail this row.
  h.check(Row{.name = "WPUpdatePlugins without slugs sends null",
              .run = [](const Client& c) {
                return shown(WPUpdatePlugins(c, kBg, "u1", kRoot, "blog", std::nullopt));
              },
              .method = "POST",
              .target = "/api/v1/wordpress/update-plugins",
              .body = addr(R"(,"slugs":null)")});
  h.check(Row{.name = "WPUpdateThemes",
              .run = [](const Client& c) {
                return shown(WPUpdateThemes(c, kBg, "u1", kRoot, "blog", std::vector<std::string>{"a", "b"}));
              },
              .method = "POST",
              .target = "/api/v1/wordpress/update-themes",
              .body = addr(R"(,"slugs":["a","b"])")});
  // Both URLs are plain strings side by side in the argument list, so different values are used to
  // show which one lands in old_url and which in new_url.
  h.check(Row{.name = "WPSearchReplace",
              .run = [](const Client& c) {
                return shown(WPSearchReplace(c, kBg, "u1", kRoot, "blog", "http://old", "https://new"));
              },
              .method = "POST",
              .target = "/api/v1/wordpress/search-replace",
              .body = addr(R"(,"old_url":"http://old","new_url":"https://new")")});
  using ActFn = Status (*)(const Client&, const CallContext&, const WPPluginAction&);
  // Plugin and theme calls share the WPPluginAction argument, so the theme endpoints too name
  // their target in "slug" and accept the same optional fields.
  const std::pair<ActFn, const char*> actions[] = {
      {WPTogglePlugin, "/api/v1/wordpress/plugin/toggle"},   {WPInstallPlugin, "/api/v1/wordpress/plugin/install"},
      {WPDeletePlugin, "/api/v1/wordpress/plugin/delete"},   {WPActivateTheme, "/api/v1/wordpress/theme/activate"},
      {WPInstallTheme, "/api/v1/wordpress/theme/install"},   {WPDeleteTheme, "/api/v1/wordpress/theme/delete"},
  };
  for (const auto& [fn, path] : actions) {
    // An empty action and a false activate are left out, so the body stops after the slug. The
    // agent is not sent "activate":false.
    h.check(Row{.name = std::string(path) + " bare",
                .run = [fn](const Client& c) { return shown(fn(c, kBg, {"u1", kRoot, "blog", "akismet", "", false})); },
                .method = "POST",
                .target = path,
                .body = addr(R"(,"slug":"akismet")")});
    // With both options set they follow the slug, action first. The fields depend only on the
    // argument and not on the endpoint: even the delete calls send the action and activate they
    // were given.
    h.check(Row{.name = std::string(path) + " full",
                .run = [fn](const Client& c) {
                  return shown(fn(c, kBg, {"u1", kRoot, "blog", "akismet", "deactivate", true}));
                },
                .method = "POST",
                .target = path,
                .body = addr(R"(,"slug":"akismet","action":"deactivate","activate":true)")});
  }
}

// These endpoints send the caller's map as the whole body, with no address added. One sample map
// and one expected body therefore serve every row.
TEST(WordPressEndpoints, CallerMaps) {
  Harness h;
  using StatusFn = Status (*)(const Client&, const CallContext&, const JSONMap&);
  struct S {
    StatusFn fn;
    const char* path;
    // The client the call is expected to go through. It is part of the check, so moving an
    // endpoint between kStandard and kLong means changing its entry here.
    Client::Which client;
  };
  // Only the two cache entries expect kLong. WPDBImport is expected on kStandard, although the
  // rows for WPExportDB further down expect kLong.
  const S statuses[] = {
      {WPMaintenanceMode, "/api/v1/wordpress/maintenance-mode", kStandard},
      {WPDebugMode, "/api/v1/wordpress/debug-mode", kStandard},
      {WPUploadPlugin, "/api/v1/wordpress/plugin/upload", kStandard},
      {WPUploadTheme, "/api/v1/wordpress/theme/upload", kStandard},
      {WPCreateUser, "/api/v1/wordpress/users/create", kStandard},
      {WPDeleteUser, "/api/v1/wordpress/users/delete", kStandard},
      {WPUpdateUserPassword, "/api/v1/wordpress/users/update-password", kStandard},
      {WPDeleteStaging, "/api/v1/wordpress/delete-staging", kStandard},
      {WPCacheSetup, "/api/v1/wordpress/cache-setup", kLong},
      {WPCacheRemove, "/api/v1/wordpress/cache-remove", kLong},
      {WPDBImport, "/api/v1/wordpress/db-import", kStandard},
  };
  // The function pointer is copied into the lambda by the init-capture, so the row does not hold a
  // reference to the table entry.
  for (const auto& s : statuses)
    h.check(Row{.name = s.path,
                .run = [fn = s.fn](const Client& c) { return shown(fn(c, kBg, sampleMap())); },
                .method = "POST",
                .target = s.path,
                .body = std::string(kMapBody),
                .client = s.client});
  using MapFn = Result<JSONMap> (*)(const Client&, const CallContext&, const JSONMap&);
  // Calls that take a map and give one back. The paths do not always follow the function names:
  // WPRunCLI, for one, posts to wp-cli.
  const std::pair<MapFn, const char*> maps[] = {
      {WPHarden, "/api/v1/wordpress/harden"},           {WPClone, "/api/v1/wordpress/clone"},
      {WPPushToLive, "/api/v1/wordpress/push-to-live"}, {WPRunCLI, "/api/v1/wordpress/wp-cli"},
      {WPRollbackCore, "/api/v1/wordpress/rollback-core"},
  };
  // One reply serves all five, since the data object is handed back without being tied to an
  // endpoint. Its keys come out sorted, so staging_db_name precedes staging_path although the
  // agent sent them the other way round.
  for (const auto& [fn, path] : maps)
    h.check(Row{.name = path,
                .run = [fn](const Client& c) { return shown(fn(c, kBg, sampleMap())); },
                .method = "POST",
                .target = path,
                .body = std::string(kMapBody),
                .reply = data(R"({"staging_path":"/s","staging_db_name":"d_stg"})"),
                .result = R"({"staging_db_name":"d_stg","staging_path":"/s"})"});
}

// The spooled dump read back.
std::string bytesOf(const ExportedDump& d) {
  // The string gets its full size first and is then filled in place. A read may return fewer bytes
  // than asked for, so the loop moves on by the count it got until the recorded size is reached.
  std::string out(d.size(), '\0');
  for (uint64_t at = 0; at < out.size();) {
    auto n = d.file->read_at(at, out.data() + at, out.size() - at);
    // A read of zero bytes before the end means the file is shorter than its size says. Without
    // this test the position would stand still and the loop would not end.
    if (!n || *n == 0) return "<unreadable>";
    at += *n;
  }
  return out;
}

// What the spool refuses, and an answer that breaks off: errors, no file.
TEST(WordPressEndpoints, ExportFailsWholeWhenTheSpoolCannotTakeIt) {
  testing::StandInAgent agent;
  auto client = NewClient(agent.url(), "tok", {});
  const std::string dump(300 * 1024, 'd');
  agent.on("POST", "/api/v1/joomla/export-db", {.body = dump});
  // Folds both outcomes into one string, "ok " with the size or else the error text, so that each
  // case below is a single comparison.
  const auto run = [&](const DumpSpool& spool) {
    auto r = exportDump(*client, kBg, "/api/v1/joomla/export-db", JSONBody{"{}"}, spool);
    return r ? "ok " + std::to_string(r->size()) : r.error().message();
  };
  // The limit is inclusive: a dump of 300 * 1024 = 307200 bytes passes a max_bytes of 307200. With
  // 307199 the next check gets an error, and its text names the limit, not the size of the dump.
  EXPECT_EQ(run({.max_bytes = dump.size()}), "ok " + std::to_string(dump.size()));
  EXPECT_EQ(run({.max_bytes = dump.size() - 1}),
            "agent export-db: the dump passes " + std::to_string(dump.size() - 1) + " bytes");
  EXPECT_EQ(run({.dir = "/nonexistent/zorvik"}),
            "agent export-db: make a temporary file: No such file or directory");
  // The answer announces 2 MiB through stream_length but its body holds only 1 MiB, so the
  // transfer ends halfway. Setting the reply again replaces the complete dump used above.
  agent.on("POST", "/api/v1/joomla/export-db",
           {.stream = testing::filled_body("", 1 << 20, 'd', ""), .stream_length = 2 << 20});
  // Only the start of the text is compared, because the rest comes from the transport. The export
  // runs a second time for the message only if the check fails.
  EXPECT_TRUE(run({}).starts_with("read export-db response: ")) << run({});
}

TEST(WordPressEndpoints, ExportReadsTheWholeDump) {
  Harness h;
  const std::string dump = "-- dump\nINSERT INTO t VALUES (1);\n";
  // The result joins the Content-Disposition value and the spooled bytes with "|", so one
  // comparison covers both. The dump is SQL text and not JSON, so it is returned as it came,
  // without a "data" member to unwrap.
  h.check(Row{.name = "WPExportDB",
              .run = [](const Client& c) -> conformance::Outcome {
                auto r = WPExportDB(c, kBg, "u1", kRoot, "blog", "");
                if (!r) return {false, r.error().message()};
                return {true, r->content_disposition + "|" + bytesOf(*r)};
              },
              .method = "POST",
              .target = "/api/v1/wordpress/export-db",
              .body = addr(),
              .client = kLong,
              .reply = {.status = 200,
                        .body = dump,
                        .content_type = "application/sql",
                        .headers = {{"Content-Disposition", "attachment; filename=\"blog.sql\""}}},
              .result = "attachment; filename=\"blog.sql\"|" + dump});
  // Without the header the disposition is an empty string and the export still succeeds, which
  // gives "|x".
  h.check(Row{.name = "WPExportDB without disposition",
              .run = [](const Client& c) -> conformance::Outcome {
                auto r = WPExportDB(c, kBg, "u1", kRoot, "blog", "");
                if (!r) return {false, r.error().message()};
                return {true, r->content_disposition + "|" + bytesOf(*r)};
              },
              .method = "POST",
              .target = "/api/v1/wordpress/export-db",
              .body = addr(),
              .client = kLong,
              .reply = {.status = 200, .body = "x", .content_type = ""},
              .result = "|x"});
  // The text differs from the generic one, which reads "agent: request POST ... returned HTTP 500:
  // ..." for WPGetDetails. bytesOf is passed to shown() as the way to print a dump, should the
  // call succeed.
  h.check(Row{.name = "WPExportDB 404 has its own text",
              .run =
                  [](const Client& c) {
                    return shown(WPExportDB(c, kBg, "u1", kRoot, "blog", ""), bytesOf);
                  },
              .method = "POST",
              .target = "/api/v1/wordpress/export-db",
              .body = addr(),
              .client = kLong,
              .reply = answer(404, "no such install"),
              .result = "agent export-db HTTP 404: no such install",
              .ok = false});
}

TEST(WordPressEndpoints, MigrationStreamsFieldsThenTheArchive) {
  testing::StandInAgent agent;
  auto client = NewClient(agent.url(), "tok", {});
  agent.on("POST", "/api/v1/wordpress/migrate", {.body = R"({"data":{"wp_version":"6.4","site_title":"Old"}})"});
  // 256 * 1024 + 7 = 262151 bytes. The odd remainder means that copying in power-of-two blocks
  // ends with a partly filled one, so a lost or padded tail would show in the comparison of the
  // bodies.
  const std::string archive(256 * 1024 + 7, 'a');
  // Builds a new request for every upload, because the archive member is a source that gets read
  // and not a stored string. The values are positional and all different, so a mix-up shows in the
  // field map.
  auto upload = [&](std::string_view bytes) {
    return WPMigrateUpload{"u1", std::string(kRoot), "blog", "http://old", "https://new", "db", "dbu", "pw",
                           bytesSource(bytes), "site.tar.gz"};
  };
  auto r = WPMigrateFromBackup(*client, kBg, upload(archive));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(json::encode(*r), R"({"wp_version":"6.4","site_title":"Old"})");
  auto calls = agent.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer tok");
  // The boundary itself is not fixed by the test, so only the text before it is compared.
  EXPECT_THAT(calls[0].header("Content-Type"), ::testing::StartsWith("multipart/form-data; boundary="));
  auto parts = calls[0].parts();
  // Eight form fields and one file. This has to be an ASSERT, since the loop and the checks on
  // parts[8] index the list without testing its size.
  ASSERT_EQ(parts.size(), 9u);
  // Collecting into a map leaves the order among the eight fields open. A repeated name would
  // overwrite its earlier entry and leave fewer than eight, so the comparison still notices it.
  std::map<std::string, std::string> fields;
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_TRUE(parts[i].filename.empty()) << parts[i].name;
    fields[parts[i].name] = parts[i].body;
  }
  EXPECT_EQ(fields, (std::map<std::string, std::string>{{"linux_username", "u1"},
                                                         {"document_root", std::string(kRoot)},
                                                         {"wp_path", "blog"},
                                                         {"old_url", "http://old"},
                                                         {"new_url", "https://new"},
                                                         {"db_name", "db"},
                                                         {"db_user", "dbu"},
                                                         {"db_password", "pw"}}));
  // The archive has to be the last part, after every field, so that the agent knows the target
  // before the large body begins.
  EXPECT_EQ(parts[8].name, "file");
  EXPECT_EQ(parts[8].filename, "site.tar.gz");
  EXPECT_EQ(parts[8].body, archive);

  // Its own error texts; a status below 400 counts as success.
  agent.on("POST", "/api/v1/wordpress/migrate", {.status = 413, .body = "too large"});
  auto big = WPMigrateFromBackup(*client, kBg, upload("x"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "agent migrate HTTP 413: too large");
  // 202 gets past the status check, so the failure comes from the next step, parsing the body, and
  // carries that step's prefix.
  agent.on("POST", "/api/v1/wordpress/migrate", {.status = 202, .body = "not json"});
  auto bad = WPMigrateFromBackup(*client, kBg, upload("x"));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("parse migrate response: "));

  // A broken archive stream ends the upload with its error inside.
  WPMigrateUpload broken = upload("");
  // Stands in for a source that fails on its first read. The return type is spelled out so that
  // the lambda returns the Result<size_t> a source must give.
  broken.archive = [](char*, size_t) -> Result<size_t> { return fail("archive unreadable"); };
  auto cut = WPMigrateFromBackup(*client, kBg, std::move(broken));
  ASSERT_FALSE(cut);
  // The outer text names the request and the cause sits somewhere behind it. The two are checked
  // apart because the wording between them belongs to the transport.
  EXPECT_THAT(cut.error().message(), ::testing::StartsWith("agent migrate request: "));
  EXPECT_THAT(cut.error().message(), ::testing::HasSubstr("archive unreadable"));
}

}  // namespace
}  // namespace zorvik::agent
