// The mail server and backup target settings through the assembled routes:
// what is stored, what reaches the gateway and the default server, and the
// backup secrets behind their mask.
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "handlers/settings/settings_fixture.h"
#include "services/mail/mail_srs.h"
#include "support/hosting.h"

namespace zorvik::testing {
namespace {

// Checks the mail and backup settings from the request down to the stored rows and the agents'
// recorded calls. Mail values are stored as sent and cleaned only on their way out: spam limits,
// services and SRS go to the mail gateway, the whitelist to the default server. These pushes run
// as jobs, so a test calls wait_jobs() between a save and its look at the agents. Backup secrets
// are stored encrypted and read back as the mask below, which stands for the stored secret only as
// long as the target it belongs to stays the same.
constexpr std::string_view kMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

class MailSettingsTest : public SettingsApiTest {
 protected:
  // Ids follow the order of the add calls, the first server being 1. A failed ASSERT in here ends
  // only this helper, not the test that called it.
  void set_roles(uint64_t id, std::string_view roles) {
    ASSERT_TRUE(pool().exec("UPDATE servers SET roles = $1 WHERE id = $2", {roles, id}));
  }
  // Filters by path alone, so a GET and a POST to the same path are counted together. The order of
  // the calls is kept.
  std::vector<AgentCall> calls_to(const StandInAgent& agent, std::string_view path) {
    std::vector<AgentCall> out;
    for (auto& c : calls(agent))
      if (c.path == path) out.push_back(std::move(c));
    return out;
  }
  boost::json::object read_mail() {
    auto r = admin("GET", "/api/v1/admin/settings/mail");
    EXPECT_EQ(r.status, 200) << r.body;
    return parse(r).at("data").as_object();
  }
};

TEST_F(MailSettingsTest, ReadShowsDefaultsAndTheGatewaysNumbers) {
  StandInAgent web, gateway;
  add_agent_server(web, "web");
  add_agent_server(gateway, "mx");
  set_roles(1, "web");
  // The gateway is found by one role within a comma-separated list, so "web" beside it does no
  // harm.
  set_roles(2, "web,mail_gateway");
  set_setting("mail_hostname", "mx.example");
  // The whole object is compared, so a key too many fails as well. Only mail_hostname was stored;
  // the other values are defaults, and all of them are strings, numbers and flags included.
  const boost::json::object defaults{
      {"mail_spam_reject_threshold", "15"},   {"mail_spam_header_threshold", "6"},
      {"mail_spam_greylist_threshold", "4"},  {"mail_message_size_limit_mb", "50"},
      {"mail_max_recipients", "100"},         {"mail_dkim_enabled", "true"},
      {"mail_imap_enabled", "true"},          {"mail_pop3_enabled", "true"},
      {"mail_submission_enabled", "true"},    {"mail_smtps_enabled", "true"},
      {"mail_inbound_whitelist_enabled", "false"}, {"mail_inbound_whitelist_hosts", ""},
      {"mail_srs_enabled", "false"},          {"mail_srs_domain", ""},
      {"mail_hostname", "mx.example"}};
  EXPECT_EQ(read_mail(), defaults);
  EXPECT_EQ(calls_to(gateway, "/api/v1/mail/config").size(), 1u);
  EXPECT_TRUE(calls_to(web, "/api/v1/mail/config").empty());

  // The gateway's own numbers win over the stored ones, but only if they are JSON numbers: 12.50
  // is shown as "12.5" and 3 as "3", while the string "7" is passed over and the default "6"
  // stays.
  gateway.on("GET", "/api/v1/mail/config",
             {.body = R"({"data":{"rspamd_reject":12.50,"rspamd_add_header":"7","rspamd_greylist":3}})"});
  // The SRS values are written to the gateway's row in servers, not to panel_settings, and the
  // read has to pick them up from there.
  ASSERT_TRUE(pool().exec("UPDATE servers SET mail_srs_enabled = true, mail_srs_domain = 'srs.example' WHERE id = 2"));
  auto got = read_mail();
  EXPECT_EQ(got.at("mail_spam_reject_threshold"), "12.5");
  EXPECT_EQ(got.at("mail_spam_header_threshold"), "6");  // not a number: the stored one
  EXPECT_EQ(got.at("mail_spam_greylist_threshold"), "3");
  EXPECT_EQ(got.at("mail_srs_enabled"), "true");
  EXPECT_EQ(got.at("mail_srs_domain"), "srs.example");
}

TEST_F(MailSettingsTest, UpdateStoresAndPushes) {
  StandInAgent web, gateway;
  // strict() covers the stretch in which an agent must stay silent and is lifted before the save
  // that is meant to reach it.
  gateway.strict();
  web.strict();
  add_agent_server(web, "web");
  add_agent_server(gateway, "mx");
  set_roles(1, "web");
  set_roles(2, "mail_gateway");
  // Without domains or aliases the SRS push must carry an empty local_domains list, which lets its
  // body be compared as fixed text.
  ASSERT_TRUE(pool().exec("TRUNCATE domains, domain_aliases CASCADE"));

  // Values have to be strings. A JSON false is refused, and the count shows that nothing was
  // stored.
  auto refused = admin("PUT", "/api/v1/admin/settings/mail", R"({"mail_imap_enabled":false})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(scalar("SELECT count(*) FROM panel_settings WHERE key LIKE 'mail%'"), 0);

  // Stored and shown only: nothing is pushed.
  ASSERT_EQ(admin("PUT", "/api/v1/admin/settings/mail", R"({"mail_max_recipients":"20","other":"x"})").status, 200);
  // Waiting matters for a negative check too: without it the agents could look silent just because
  // the job had not run yet.
  wait_jobs();
  EXPECT_EQ(setting("mail_max_recipients"), "20");
  EXPECT_EQ(setting("other"), "<missing>");
  EXPECT_TRUE(calls(gateway).empty());
  gateway.strict(false);
  EXPECT_TRUE(calls(web).empty());
  web.strict(false);

  // The flag is stored beforehand and left out of the request, so the whitelist push has to join
  // the stored flag with the hosts just sent.
  set_setting("mail_inbound_whitelist_enabled", "true");
  // Each value tests one conversion: "lots" is no number, " 8 " has blanks around it, "yes" is not
  // "true", and the domain needs trimming and lowering.
  auto r = admin("PUT", "/api/v1/admin/settings/mail",
                 R"({"mail_spam_reject_threshold":"lots","mail_spam_header_threshold":" 8 ",)"
                 R"("mail_pop3_enabled":"false","mail_srs_enabled":"yes","mail_srs_domain":"  SRS.Example ",)"
                 R"("mail_inbound_whitelist_hosts":"relay.example"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"data":null,"error":null,"message":"Mail-Einstellungen aktualisiert"})");
  wait_jobs();
  // The unusable value is stored all the same; the fallback applies only to what is pushed.
  EXPECT_EQ(setting("mail_spam_reject_threshold"), "lots");

  auto actions = calls_to(gateway, "/api/v1/mail/rspamd-actions");
  ASSERT_EQ(actions.size(), 1u);
  // "lots" falls back to the default 15, greylist was neither sent nor stored and goes out as its
  // default 4, and " 8 " becomes 8. All three limits are sent, whichever of them changed.
  EXPECT_EQ(actions[0].body, R"({"reject":15,"greylist":4,"add_header":8})");
  auto services = calls_to(gateway, "/api/v1/mail/services");
  ASSERT_EQ(services.size(), 1u);
  // All four services are sent although only pop3 was in the request; the other three come from
  // the defaults.
  EXPECT_EQ(services[0].body, R"({"imap":true,"pop3":false,"submission":true,"smtps":true})");
  auto srs = calls_to(gateway, "/api/v1/mail/srs");
  ASSERT_EQ(srs.size(), 1u);
  EXPECT_EQ(srs[0].body, R"({"enabled":false,"srs_domain":"srs.example","local_domains":[]})");
  // The SRS state is also kept on the gateway's servers row, in the same cleaned form as in the
  // push: off, with the lowered domain.
  EXPECT_EQ(scalar("SELECT count(*) FROM servers WHERE id = 2 AND NOT mail_srs_enabled "
                   "AND mail_srs_domain = 'srs.example'"),
            1);
  // The whitelist goes to the default server with the stored flag.
  auto wl = calls_to(web, "/api/v1/system/mail-inbound-whitelist");
  ASSERT_EQ(wl.size(), 1u);
  EXPECT_EQ(wl[0].body, R"({"enabled":"true","hosts":"relay.example"})");
  EXPECT_TRUE(calls_to(web, "/api/v1/mail/rspamd-actions").empty());

  // Only "true" switches it on; an empty domain alone changes nothing.
  ASSERT_EQ(admin("PUT", "/api/v1/admin/settings/mail", R"({"mail_srs_domain":""})").status, 200);
  wait_jobs();
  // Still the one call from before: a domain without mail_srs_enabled in the same request triggers
  // no SRS push.
  EXPECT_EQ(calls_to(gateway, "/api/v1/mail/srs").size(), 1u);
  ASSERT_EQ(admin("PUT", "/api/v1/admin/settings/mail", R"({"mail_srs_enabled":"true","mail_srs_domain":""})").status, 200);
  wait_jobs();
  srs = calls_to(gateway, "/api/v1/mail/srs");
  ASSERT_EQ(srs.size(), 2u);
  // Switching on with an empty domain is not refused; the push goes out with an empty srs_domain.
  EXPECT_EQ(srs[1].body, R"({"enabled":true,"srs_domain":"","local_domains":[]})");
}

// With no gateway to take them, the spam, service and SRS parts are left out without an error. The
// save still answers 200 and stores the values.
TEST_F(MailSettingsTest, WithoutGatewayOnlyTheWhitelistGoes) {
  StandInAgent web;
  add_agent_server(web, "web");
  set_roles(1, "web,standalone");  // standalone among others is no gateway here
  auto r = admin("PUT", "/api/v1/admin/settings/mail",
                 R"({"mail_spam_reject_threshold":"9","mail_imap_enabled":"true",)"
                 R"("mail_srs_enabled":"true","mail_inbound_whitelist_enabled":"true"})");
  ASSERT_EQ(r.status, 200) << r.body;
  wait_jobs();
  // The full list of calls is compared, so a gateway push sent by mistake to the plain web server
  // would show up here.
  EXPECT_EQ(calls_of(web), std::vector<std::string>{"POST /api/v1/system/mail-inbound-whitelist"});
  EXPECT_EQ(calls(web)[0].body, R"({"enabled":"true","hosts":""})");
  EXPECT_EQ(setting("mail_spam_reject_threshold"), "9");
}

TEST_F(MailSettingsTest, SRSCarriesEveryLocalDomain) {
  StandInAgent gateway, off;
  off.strict();
  add_agent_server(gateway, "mx");
  add_agent_server(off, "mx2");
  set_roles(1, "standalone");
  // Both servers get the same SRS domain, but only the first is switched on, so the flag is what
  // the test varies between them.
  ASSERT_TRUE(pool().exec("UPDATE servers SET mail_srs_enabled = (id = 1), mail_srs_domain = 'srs.example'"));
  ASSERT_TRUE(pool().exec("TRUNCATE domains, domain_aliases CASCADE"));
  Hosting h(pool());
  auto sub = h.subscription(h.customer(), h.package());
  h.add("domain", sub, 2);
  // Called directly rather than through a route, so the calls can be read at once without
  // wait_jobs().
  services::ResyncSRSEnabledServers(pool(), *services_->resolver);
  ASSERT_EQ(calls_of(gateway), std::vector<std::string>{"POST /api/v1/mail/srs"});
  EXPECT_TRUE(calls(off).empty());
  off.strict(false);
  // parse() takes a response, so the recorded request body is wrapped in one to reuse it.
  auto body = parse({.body = calls(gateway)[0].body});
  EXPECT_EQ(body.at("enabled"), true);
  EXPECT_EQ(body.at("srs_domain"), "srs.example");
  EXPECT_EQ(body.at("local_domains").as_array().size(), 2u);
}

TEST_F(MailSettingsTest, BlockListsPassThroughTheDefaultServer) {
  auto none = admin("GET", "/api/v1/admin/settings/rbl");
  // With no server there is no agent to ask. The errors of this route are a bare "error" object,
  // without the "data" and "message" fields of its successful answers.
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.body, R"({"error":"agent not available"})");
  StandInAgent agent;
  add_agent_server(agent);
  // The reply is decoded and written anew, not copied through: the unknown "extra" is dropped, and
  // the missing "custom" is not added.
  agent.on("GET", "/api/v1/mail/rbl",
           {.body = R"({"data":{"rbls":[{"id":"s","name":"Spamhaus","rbl":"zen.example","symbol":"Z","enabled":true,"extra":1}]}})"});
  EXPECT_EQ(admin("GET", "/api/v1/admin/settings/rbl").body,
            R"({"data":{"rbls":[{"id":"s","name":"Spamhaus","rbl":"zen.example","symbol":"Z","enabled":true}]},"error":null,"message":""})");
  EXPECT_EQ(admin("PUT", "/api/v1/admin/settings/rbl", "[").body, R"({"error":"invalid request"})");
  // On the way to the agent, the missing name and symbol are filled with empty strings, "custom"
  // is kept because it was sent, and the unknown "more" is lost.
  auto put = admin("PUT", "/api/v1/admin/settings/rbl",
                   R"({"rbls":[{"id":"c","rbl":"x.example","enabled":false,"custom":true,"more":2}]})");
  EXPECT_EQ(put.body, R"({"data":null,"error":null,"message":"RBL configuration updated"})");
  EXPECT_EQ(calls(agent).back().body,
            R"({"rbls":[{"id":"c","name":"","rbl":"x.example","symbol":"","enabled":false,"custom":true}]})");
  // When the agent fails, the caller gets the route's own sentence instead of the agent's answer.
  agent.on("PUT", "/api/v1/mail/rbl", {.status = 500});
  auto failed = admin("PUT", "/api/v1/admin/settings/rbl", R"({"rbls":[]})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"could not save RBL configuration"})");
}

// --- backup targets ----------------------------------------------------------

class BackupSettingsTest : public SettingsApiTest {
 protected:
  // Opens a stored value with a key derived from the test JWT secret, so it works only while the
  // API seals with the same derivation. A failure is recorded and an empty string returned, which
  // lets the test run on.
  std::string decrypt(std::string_view stored) {
    auto clear = crypto::Decrypt(crypto::DeriveKey(kTestJwtSecret), stored);
    EXPECT_TRUE(clear) << stored;
    return clear ? *clear : "";
  }
  HttpResponse save(std::string body) {
    return admin("PUT", "/api/v1/admin/settings/backup", std::move(body));
  }
};

TEST_F(BackupSettingsTest, SecretsAreSealedAndMasked) {
  // With nothing stored, only settings that have a default are shown. Secrets, hosts and buckets
  // do not appear, not even as empty strings.
  auto empty = parse(admin("GET", "/api/v1/admin/settings/backup")).at("data");
  EXPECT_EQ(empty, (boost::json::object{{"backup_default_target", "local"},
                                        {"backup_local_path", "/var/backups/zorvik"},
                                        {"backup_ftp_port", "21"},
                                        {"backup_default_retention", "7"},
                                        {"backup_default_frequency", "daily"},
                                        {"backup_default_hour", "3"},
                                        {"backup_auto_schedule", "true"}}));

  // The port must be sent as the string "21"; a JSON number is refused.
  EXPECT_EQ(save(R"({"backup_ftp_port":21})").status, 400);
  auto r = save(R"({"backup_s3_endpoint":"https://s3.example","backup_s3_access_key":"AK",)"
                R"("backup_s3_secret_key":"s3cret","backup_ftp_password":"","unknown":"x"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r).at("message"), "Backup-Einstellungen aktualisiert");
  EXPECT_EQ(setting("unknown"), "<missing>");
  const std::string sealed = setting("backup_s3_secret_key");
  EXPECT_NE(sealed, "s3cret");
  EXPECT_EQ(decrypt(sealed), "s3cret");
  auto shown = parse(admin("GET", "/api/v1/admin/settings/backup")).at("data");
  EXPECT_EQ(shown.at("backup_s3_secret_key"), boost::json::value(kMask));
  // An empty secret is shown as empty, not as the mask, so a reader can tell "none set" from
  // "hidden".
  EXPECT_EQ(shown.at("backup_ftp_password"), "");

  // The mask with the same target keeps the secret.
  ASSERT_EQ(save(R"({"backup_s3_bucket":"b","backup_s3_secret_key":")" + std::string(kMask) + "\"}")
                .status,
            200);
  // The stored ciphertext itself is compared. Had the mask been taken for a new secret, the eight
  // bullets would have been sealed in its place.
  EXPECT_EQ(setting("backup_s3_secret_key"), sealed);
  EXPECT_EQ(setting("backup_s3_bucket"), "b");
}

// A secret belongs to the target it was entered for: endpoint and access key for S3, host, port
// and user for FTP. If one of these changes while the secret is still the mask, the save is
// refused, so a stored secret is never sent to a place it was not meant for.
TEST_F(BackupSettingsTest, TheMaskNeverFollowsANewTarget) {
  ASSERT_EQ(save(R"({"backup_s3_endpoint":"https://s3.example","backup_s3_access_key":"AK",)"
                 R"("backup_s3_secret_key":"s3cret","backup_ftp_host":"ftp.example",)"
                 R"("backup_ftp_user":"u","backup_ftp_password":"pw"})")
                .status,
            200);
  const std::string s3 = setting("backup_s3_secret_key"), ftp = setting("backup_ftp_password");
  const std::string mask(kMask);
  // The "@" marks where the mask goes and occurs once in each body; without it, replace() would
  // throw. Each body changes one part of a target. The last also carries a harmless bucket, to
  // show that a refusal drops the whole request.
  const char* refused[] = {
      R"({"backup_s3_endpoint":"https://evil.example","backup_s3_secret_key":"@"})",
      R"({"backup_s3_access_key":"AK2","backup_s3_secret_key":"@"})",
      R"({"backup_ftp_host":"evil.example","backup_ftp_password":"@"})",
      R"({"backup_ftp_port":"2121","backup_ftp_password":"@"})",
      R"({"backup_ftp_user":"root","backup_ftp_password":"@","backup_s3_bucket":"x"})",
  };
  for (std::string body : refused) {
    body.replace(body.find('@'), 1, mask);
    SCOPED_TRACE(body);
    auto r = save(body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"data":null,"error":"secret_required","message":"Bitte das Passwort erneut eingeben"})");
  }
  EXPECT_EQ(setting("backup_s3_endpoint"), "https://s3.example");
  // The bucket came with a refused request and must not have been stored on its own.
  EXPECT_EQ(setting("backup_s3_bucket"), "<missing>");
  EXPECT_EQ(setting("backup_s3_secret_key"), s3);
  EXPECT_EQ(setting("backup_ftp_password"), ftp);
  // A new target with a new secret is fine; the port "21" equals the default.
  ASSERT_EQ(save(R"({"backup_ftp_port":"21","backup_ftp_password":")" + mask + "\"}").status, 200);
  ASSERT_EQ(save(R"({"backup_ftp_host":"new.example","backup_ftp_password":"pw2"})").status, 200);
  EXPECT_EQ(decrypt(setting("backup_ftp_password")), "pw2");
}

TEST_F(BackupSettingsTest, ConnectionTest) {
  // The missing agent is reported before the body is looked at, so even text that is not JSON gets
  // 503 rather than 400.
  auto none = admin("POST", "/api/v1/admin/settings/backup/test", "not json");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.body, R"({"data":null,"error":"no agent configured","message":"Kein Agent verfügbar"})");

  StandInAgent agent;
  add_agent_server(agent);
  const std::string mask(kMask);
  auto test = [&](std::string body) {
    return admin("POST", "/api/v1/admin/settings/backup/test", std::move(body));
  };
  // No stored secret: the mask stands for nothing and no key is sent.
  ASSERT_EQ(test(R"({"target":"s3","s3_secret_key":")" + mask + "\"}").status, 200);
  EXPECT_EQ(calls(agent).back().body, R"({"target":"s3"})");

  ASSERT_EQ(save(R"({"backup_s3_endpoint":"https://s3.example","backup_s3_access_key":"AK",)"
                 R"("backup_s3_secret_key":"s3cret"})")
                .status,
            200);
  set_setting("backup_ftp_password", "clear-pw");  // stored before sealing
  set_setting("backup_ftp_host", "ftp.example");
  // The mask is swapped for the stored secret because endpoint, access key and host match the
  // stored ones. The sealed S3 key is opened first, while the FTP password, stored as plain text,
  // is used as it is. Field names here lack the "backup_" prefix of the settings.
  auto r = test(R"({"target":"s3","s3_endpoint":"https://s3.example","s3_access_key":"AK",)"
                R"("s3_secret_key":")" + mask + R"(","ftp_host":"ftp.example","ftp_password":")" +
                mask + "\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"data":null,"error":null,"message":"Verbindung erfolgreich"})");
  EXPECT_EQ(parse({.body = calls(agent).back().body}),
            (boost::json::object{{"target", "s3"},
                                 {"s3_endpoint", "https://s3.example"},
                                 {"s3_access_key", "AK"},
                                 {"s3_secret_key", "s3cret"},
                                 {"ftp_host", "ftp.example"},
                                 {"ftp_password", "clear-pw"}}));

  // Counted before the refused request, so the comparison below proves that the agent was not
  // contacted with the new endpoint.
  const size_t before = calls(agent).size();
  agent.strict();
  auto moved = test(R"({"target":"s3","s3_endpoint":"https://evil.example","s3_access_key":"AK",)"
                    R"("s3_secret_key":")" + mask + "\"}");
  EXPECT_EQ(moved.status, 400);
  EXPECT_EQ(error_of(moved), "secret_required");
  EXPECT_EQ(calls(agent).size(), before);
  agent.strict(false);

  agent.on("POST", "/api/v1/backup/test", {.status = 400, .body = "bucket missing"});
  // "given" is not the mask, so it goes out without a comparison of targets. The agent's 400 comes
  // back as 502, with its text kept in "error".
  auto failed = test(R"({"target":"s3","s3_secret_key":"given"})");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(parse(failed).at("message"), "Verbindungstest fehlgeschlagen");
  EXPECT_TRUE(error_of(failed).find("bucket missing") != std::string::npos) << failed.body;
}

}  // namespace
}  // namespace zorvik::testing
