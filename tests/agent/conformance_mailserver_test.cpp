// Mail server administration endpoints (configuration, queue, services, SRS,
// SNI, spam filter, block lists, host name) against the stand-in agent.

#include <gtest/gtest.h>

#include "agent/mailserver_endpoints.h"
#include "conformance.h"

namespace zorvik::agent {
namespace {

using conformance::answer;
using conformance::data;
using conformance::Harness;
using conformance::kBg;
using conformance::Row;
using conformance::shown;

TEST(MailServerEndpoints, ConfigurationAndQueue) {
  Harness h;
  const JSONMap config{{"zeta", {"[1,{\"b\":2}]"}},
                       {"rspamd_reject", {"15"}},
                       {"greeting", {"\"hi \\u003c\""}},
                       {"off", {"null"}}};
  h.check(std::vector<Row>{
      {.name = "GetMailConfig",
       .run = [](const Client& c) { return shown(GetMailConfig(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/mail/config",
       .reply = data(R"({"rspamd_reject":15,"rspamd_greylist":"x","nested":{"k":[true,null]}})"),
       .result = R"({"nested":{"k":[true,null]},"rspamd_greylist":"x","rspamd_reject":15})"},
      {.name = "GetMailConfig without data",
       .run = [](const Client& c) { return shown(GetMailConfig(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/mail/config",
       .reply = answer(200, R"({"ok":true})"),
       .result = "{}"},
      {.name = "UpdateMailConfigPut sorts the keys",
       .run = [&](const Client& c) { return shown(UpdateMailConfigPut(c, kBg, config)); },
       .method = "PUT",
       .target = "/api/v1/mail/config",
       .body = R"({"greeting":"hi \u003c","off":null,"rspamd_reject":15,"zeta":[1,{"b":2}]})"},
      {.name = "UpdateMailConfig",
       .run = [&](const Client& c) { return shown(UpdateMailConfig(c, kBg, {})); },
       .method = "POST",
       .target = "/api/v1/mail/config",
       .body = "{}"},
      {.name = "GetMailQueue passes entries on",
       .run = [](const Client& c) { return shown(GetMailQueue(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/mail/queue",
       .reply = data(R"([{"id":"4F1A","size":812,"recipients":["a@x.de"]},"odd",7])"),
       .result = R"([{"id":"4F1A","size":812,"recipients":["a@x.de"]},"odd",7])"},
      {.name = "GetMailQueue without data",
       .run = [](const Client& c) { return shown(GetMailQueue(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/mail/queue",
       .reply = answer(200, "{}"),
       .result = "[]"},
      {.name = "FlushMailQueue",
       .run = [](const Client& c) { return shown(FlushMailQueue(c, kBg)); },
       .method = "POST",
       .target = "/api/v1/mail/queue/flush"},
      {.name = "DeleteMailQueueEntry",
       .run = [](const Client& c) { return shown(DeleteMailQueueEntry(c, kBg, "4F1A/../x y")); },
       .method = "DELETE",
       .target = "/api/v1/mail/queue/4F1A%2F..%2Fx%20y"},
      {.name = "DeleteAllMailQueue",
       .run = [](const Client& c) { return shown(DeleteAllMailQueue(c, kBg)); },
       .method = "DELETE",
       .target = "/api/v1/mail/queue"},
      {.name = "DeleteAllMailQueue refused",
       .run = [](const Client& c) { return shown(DeleteAllMailQueue(c, kBg)); },
       .method = "DELETE",
       .target = "/api/v1/mail/queue",
       .reply = answer(403, "forbidden"),
       .result = "agent: request DELETE /api/v1/mail/queue returned HTTP 403: forbidden",
       .ok = false},
  });
}

TEST(MailServerEndpoints, ServicesSRSAndSNI) {
  Harness h;
  h.check(std::vector<Row>{
      {.name = "ApplyMailServices all off",
       .run =
           [](const Client& c) {
             return shown(ApplyMailServices(c, kBg, false, false, false, false));
           },
       .method = "POST",
       .target = "/api/v1/mail/services",
       .body = R"({"imap":false,"pop3":false,"submission":false,"smtps":false})"},
      {.name = "ApplyMailServices mixed",
       .run =
           [](const Client& c) {
             return shown(ApplyMailServices(c, kBg, true, false, true, false));
           },
       .method = "POST",
       .target = "/api/v1/mail/services",
       .body = R"({"imap":true,"pop3":false,"submission":true,"smtps":false})"},
      {.name = "ConfigureSRS",
       .run =
           [](const Client& c) {
             return shown(ConfigureSRS(c, kBg, true, "srs.x.de",
                                       std::vector<std::string>{"x.de", "alias.de"}));
           },
       .method = "POST",
       .target = "/api/v1/mail/srs",
       .body = R"({"enabled":true,"srs_domain":"srs.x.de","local_domains":["x.de","alias.de"]})"},
      {.name = "ConfigureSRS without domains",
       .run = [](const Client& c) { return shown(ConfigureSRS(c, kBg, false, "", std::nullopt)); },
       .method = "POST",
       .target = "/api/v1/mail/srs",
       .body = R"({"enabled":false,"srs_domain":"","local_domains":null})"},
      {.name = "SetMailSNI",
       .run =
           [](const Client& c) {
             return shown(SetMailSNI(c, kBg, "x.de", "-----BEGIN CERTIFICATE-----\nMII+\n",
                                     "-----BEGIN PRIVATE KEY-----\nMIE=\n"));
           },
       .method = "POST",
       .target = "/api/v1/mail/sni",
       .body = R"({"domain":"x.de","cert_pem":"-----BEGIN CERTIFICATE-----\nMII+\n",)"
               R"("key_pem":"-----BEGIN PRIVATE KEY-----\nMIE=\n"})"},
      {.name = "DeleteMailSNI",
       .run = [](const Client& c) { return shown(DeleteMailSNI(c, kBg, "bücher.example")); },
       .method = "DELETE",
       .target = "/api/v1/mail/sni/b%C3%BCcher.example"},
  });
}

TEST(MailServerEndpoints, SpamFilter) {
  Harness h;
  const std::vector<RBLEntry> rbls{{"zen", "Spamhaus", "zen.spamhaus.org", "RBL_ZEN", true, false},
                                   {"c1", "Mine", "bl.example", "MY_BL", false, true}};
  const std::string rbls_json =
      R"([{"id":"zen","name":"Spamhaus","rbl":"zen.spamhaus.org","symbol":"RBL_ZEN",)"
      R"("enabled":true},{"id":"c1","name":"Mine","rbl":"bl.example","symbol":"MY_BL",)"
      R"("enabled":false,"custom":true}])";
  const std::string stat =
      R"({"scanned":100,"spam_count":7,"ham_count":93,"learned_spam":2,"learned_ham":1,)"
      R"("connections":5,"uptime":3600,"version":"3.8"})";
  h.check(std::vector<Row>{
      {.name = "SetDomainSpamSettings",
       .run =
           [](const Client& c) {
             return shown(SetDomainSpamSettings(
                 c, kBg, {"x.de", 15, 6, 4.5, "a@y.de b@y.de", "", true, false}));
           },
       .method = "PUT",
       .target = "/api/v1/mail/spam-settings",
       .body = R"({"domain":"x.de","reject_threshold":15,"greylist_threshold":6,)"
               R"("add_header_threshold":4.5,"whitelist_senders":"a@y.de b@y.de",)"
               R"("blacklist_senders":"","greylist_enabled":true,"upstream_antispam":false})"},
      {.name = "DeleteDomainSpamSettings",
       .run = [](const Client& c) { return shown(DeleteDomainSpamSettings(c, kBg, "x .de")); },
       .method = "DELETE",
       .target = "/api/v1/mail/spam-settings/x%20.de"},
      {.name = "GetRBLConfig",
       .run = [](const Client& c) { return shown(GetRBLConfig(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/mail/rbl",
       .reply = data(R"({"rbls":)" + rbls_json + R"(,"version":2})"),
       .result = rbls_json},
      {.name = "GetRBLConfig without data",
       .run = [](const Client& c) { return shown(GetRBLConfig(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/mail/rbl",
       .reply = answer(200, R"({"rbls":[]})"),
       .result = "[]"},
      {.name = "UpdateRBLConfig sends the whole list",
       .run = [&](const Client& c) { return shown(UpdateRBLConfig(c, kBg, rbls)); },
       .method = "PUT",
       .target = "/api/v1/mail/rbl",
       .body = R"({"rbls":)" + rbls_json + "}"},
      {.name = "UpdateRBLConfig with no list",
       .run = [](const Client& c) { return shown(UpdateRBLConfig(c, kBg, std::nullopt)); },
       .method = "PUT",
       .target = "/api/v1/mail/rbl",
       .body = R"({"rbls":null})"},
      {.name = "GetMailStats",
       .run = [](const Client& c) { return shown(GetMailStats(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/mail/stats",
       .reply = data(R"({"rspamd":)" + stat + R"(,"queue_size":12})"),
       .result = R"({"rspamd":)" + stat + R"(,"queue_size":12})"},
      {.name = "GetMailStats without spam filter statistics",
       .run = [](const Client& c) { return shown(GetMailStats(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/mail/stats",
       .reply = data(R"({"queue_size":3})"),
       .result = R"({"rspamd":null,"queue_size":3})"},
      {.name = "GetMailStats without data",
       .run = [](const Client& c) { return shown(GetMailStats(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/mail/stats",
       .reply = answer(200, "{}"),
       .result = R"({"rspamd":null,"queue_size":0})"},
      {.name = "UpdateRspamdActions",
       .run = [](const Client& c) { return shown(UpdateRspamdActions(c, kBg, 15, 6, 4.5)); },
       .method = "PUT",
       .target = "/api/v1/mail/rspamd-actions",
       .body = R"({"reject":15,"greylist":6,"add_header":4.5})"},
      {.name = "UpdateRspamdActions with fractions",
       .run = [](const Client& c) { return shown(UpdateRspamdActions(c, kBg, 0.1, 100, -2.25)); },
       .method = "PUT",
       .target = "/api/v1/mail/rspamd-actions",
       .body = R"({"reject":0.1,"greylist":100,"add_header":-2.25})"},
  });
}

TEST(MailServerEndpoints, Hostname) {
  Harness h;
  h.check({.name = "ConfigureMailHostname",
           .run = [](const Client& c) { return shown(ConfigureMailHostname(c, kBg, "mx.x.de")); },
           .method = "POST",
           .target = "/api/v1/system/mail-hostname",
           .body = R"({"hostname":"mx.x.de"})"});
}

}  // namespace
}  // namespace zorvik::agent
