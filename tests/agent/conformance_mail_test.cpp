// Mailbox, forwarder, catch-all, outgoing mail, DKIM, MTA-STS, DMARC and
// mail virtual-host endpoints against the stand-in agent.

#include <gtest/gtest.h>

#include "agent/mail_endpoints.h"
#include "conformance.h"

namespace zorvik::agent {
namespace {

using conformance::answer;
using conformance::data;
using conformance::Harness;
using conformance::kBg;
using conformance::Row;
using conformance::shown;

// An address that only reaches the agent intact when it is escaped as one
// segment, and an ordinary one that must go out as it is.
constexpr std::string_view kOddMail = "a%b c/d@x.de";
constexpr std::string_view kOddMailEsc = "a%25b%20c%2Fd@x.de";
constexpr std::string_view kMail = "info.desk-2@ex-ample.de";

std::string mailbox(std::string_view esc, std::string_view rest = {}) {
  return "/api/v1/email/mailboxes/" + std::string(esc) + std::string(rest);
}

TEST(MailEndpoints, Mailboxes) {
  Harness h;
  h.check(std::vector<Row>{
      {.name = "CreateMailbox without a hash",
       .run =
           [](const Client& c) {
             return shown(
                 CreateMailbox(c, kBg, {.email = "a@x.de", .password = "p&w\"", .quota_mb = 1024}));
           },
       .method = "POST",
       .target = "/api/v1/email/mailboxes",
       .body = R"({"email":"a@x.de","password":"p\u0026w\"","quota_mb":1024})"},
      {.name = "CreateMailbox with a hash",
       .run =
           [](const Client& c) {
             return shown(CreateMailbox(c, kBg,
                                        {.email = "a@x.de",
                                         .password = "",
                                         .password_hash = "{SHA512-CRYPT}$6$s$h",
                                         .quota_mb = 0}));
           },
       .method = "POST",
       .target = "/api/v1/email/mailboxes",
       .body = R"({"email":"a@x.de","password":"","password_hash":"{SHA512-CRYPT}$6$s$h",)"
               R"("quota_mb":0})"},
      {.name = "DeleteMailbox of an odd address",
       .run = [](const Client& c) { return shown(DeleteMailbox(c, kBg, kOddMail)); },
       .method = "DELETE",
       .target = mailbox(kOddMailEsc)},
      {.name = "DeleteMailbox of an ordinary address",
       .run = [](const Client& c) { return shown(DeleteMailbox(c, kBg, kMail)); },
       .method = "DELETE",
       .target = mailbox(kMail)},
      {.name = "ChangeMailboxPassword sends no hash key",
       .run = [](const Client& c) { return shown(ChangeMailboxPassword(c, kBg, kOddMail, "n3w")); },
       .method = "PUT",
       .target = mailbox(kOddMailEsc, "/password"),
       .body = R"({"password":"n3w"})"},
      {.name = "SetMailboxPassword with a hash",
       .run =
           [](const Client& c) {
             return shown(SetMailboxPassword(c, kBg, kMail, {"clear", "$2y$10$abc"}));
           },
       .method = "PUT",
       .target = mailbox(kMail, "/password"),
       .body = R"({"password":"clear","password_hash":"$2y$10$abc"})"},
      {.name = "SetMailboxPassword without a hash",
       .run = [](const Client& c) { return shown(SetMailboxPassword(c, kBg, kMail, {"clear"})); },
       .method = "PUT",
       .target = mailbox(kMail, "/password"),
       .body = R"({"password":"clear"})"},
      {.name = "ForceResyncMailbox",
       .run = [](const Client& c) { return shown(ForceResyncMailbox(c, kBg, kOddMail)); },
       .method = "POST",
       .target = mailbox(kOddMailEsc, "/resync")},
      {.name = "UpdateMailboxQuota to zero",
       .run = [](const Client& c) { return shown(UpdateMailboxQuota(c, kBg, kMail, 0)); },
       .method = "PUT",
       .target = mailbox(kMail, "/quota"),
       .body = R"({"quota_mb":0})"},
      {.name = "UpdateMailboxQuota",
       .run = [](const Client& c) { return shown(UpdateMailboxQuota(c, kBg, kMail, 2048)); },
       .method = "PUT",
       .target = mailbox(kMail, "/quota"),
       .body = R"({"quota_mb":2048})"},
      {.name = "UpdateMailboxQuota refused",
       .run = [](const Client& c) { return shown(UpdateMailboxQuota(c, kBg, kMail, 5)); },
       .method = "PUT",
       .target = mailbox(kMail, "/quota"),
       .body = R"({"quota_mb":5})",
       .reply = answer(404, "no such mailbox"),
       .result =
           "agent: request PUT " + mailbox(kMail, "/quota") + " returned HTTP 404: no such mailbox",
       .ok = false},
  });
}

TEST(MailEndpoints, UsageAndMigration) {
  Harness h;
  h.check(std::vector<Row>{
      {.name = "GetMailboxUsage",
       .run =
           [](const Client& c) {
             return shown(GetMailboxUsage(c, kBg, std::vector<std::string>{"a@x.de", "b@x.de"}));
           },
       .method = "POST",
       .target = "/api/v1/email/mailboxes/usage",
       .body = R"({"emails":["a@x.de","b@x.de"]})",
       .reply = data(R"([{"email":"a@x.de","used_mb":17,"messages":3}])"),
       .result = R"([{"email":"a@x.de","used_mb":17}])"},
      {.name = "GetMailboxUsage without data",
       .run = [](const Client& c) { return shown(GetMailboxUsage(c, kBg, std::nullopt)); },
       .method = "POST",
       .target = "/api/v1/email/mailboxes/usage",
       .body = R"({"emails":null})",
       .reply = answer(200, "{}"),
       .result = "[]"},
      {.name = "MigrateMailbox with port 0",
       .run =
           [](const Client& c) {
             return shown(MigrateMailbox(c, kBg, kOddMail,
                                         {.source_host = "imap.old.de",
                                          .source_user = "a",
                                          .source_password = "s<e>",
                                          .source_ssl = true}));
           },
       .method = "POST",
       .target = mailbox(kOddMailEsc, "/migrate"),
       .body = R"({"source_host":"imap.old.de","source_user":"a",)"
               R"("source_password":"s\u003ce\u003e","source_ssl":true})",
       .reply = data(R"({"job_id":"j-1"})"),
       .result = R"({"job_id":"j-1"})"},
      {.name = "MigrateMailbox with a port",
       .run =
           [](const Client& c) {
             return shown(MigrateMailbox(c, kBg, kMail, {"imap.old.de", 143, "a", "pw", false}));
           },
       .method = "POST",
       .target = mailbox(kMail, "/migrate"),
       .body = R"({"source_host":"imap.old.de","source_port":143,"source_user":"a",)"
               R"("source_password":"pw","source_ssl":false})",
       .reply = data(R"({"job_id":"j-2"})"),
       .result = R"({"job_id":"j-2"})"},
      {.name = "MigrateMailboxStatus running",
       .run = [](const Client& c) { return shown(MigrateMailboxStatus(c, kBg, "j 1/2")); },
       .method = "GET",
       .target = "/api/v1/email/migrate-status/j%201%2F2",
       .reply = data(R"({"id":"j 1/2","email":"a@x.de","status":"running","imported":40,)"
                     R"("folder":"INBOX","error":""})"),
       .result = R"({"id":"j 1/2","email":"a@x.de","status":"running","imported":40,)"
                 R"("folder":"INBOX"})"},
      {.name = "MigrateMailboxStatus failed",
       .run = [](const Client& c) { return shown(MigrateMailboxStatus(c, kBg, "j")); },
       .method = "GET",
       .target = "/api/v1/email/migrate-status/j",
       .reply = data(R"({"id":"j","status":"failed","error":"login refused"})"),
       .result = R"({"id":"j","email":"","status":"failed","imported":0,"folder":"",)"
                 R"("error":"login refused"})"},
  });
}

TEST(MailEndpoints, ForwardersCatchAllsAndOutgoingMail) {
  Harness h;
  h.check(std::vector<Row>{
      {.name = "CreateForwarder",
       .run =
           [](const Client& c) {
             return shown(CreateForwarder(c, kBg, {"fw@x.de", "a@y.de,b@z.de", ""}));
           },
       .method = "POST",
       .target = "/api/v1/email/forwarders",
       .body = R"({"source":"fw@x.de","destination":"a@y.de,b@z.de","allowed_senders":""})"},
      {.name = "UpdateForwarder",
       .run =
           [](const Client& c) {
             return shown(UpdateForwarder(c, kBg, kOddMail, "a@y.de", "boss@x.de"));
           },
       .method = "PUT",
       .target = "/api/v1/email/forwarders/" + std::string(kOddMailEsc),
       .body = R"({"destination":"a@y.de","allowed_senders":"boss@x.de"})"},
      {.name = "DeleteForwarder",
       .run = [](const Client& c) { return shown(DeleteForwarder(c, kBg, kMail)); },
       .method = "DELETE",
       .target = "/api/v1/email/forwarders/" + std::string(kMail)},
      {.name = "CreateCatchAll",
       .run =
           [](const Client& c) {
             return shown(CreateCatchAll(c, kBg, {"x.de", "a@x.de"}));
           },
       .method = "POST",
       .target = "/api/v1/email/catchalls",
       .body = R"({"domain":"x.de","destination":"a@x.de"})"},
      {.name = "DeleteCatchAll",
       .run = [](const Client& c) { return shown(DeleteCatchAll(c, kBg, "bücher.example")); },
       .method = "DELETE",
       .target = "/api/v1/email/catchalls/b%C3%BCcher.example"},
      {.name = "SetMailRateLimit",
       .run =
           [](const Client& c) {
             return shown(SetMailRateLimit(c, kBg, {"web1", 250}));
           },
       .method = "POST",
       .target = "/api/v1/ratelimit",
       .body = R"({"username":"web1","max_per_hour":250})"},
      {.name = "RemoveMailRateLimit",
       .run = [](const Client& c) { return shown(RemoveMailRateLimit(c, kBg, "web 1")); },
       .method = "DELETE",
       .target = "/api/v1/ratelimit/web%201"},
      {.name = "GetOutboundStats",
       .run = [](const Client& c) { return shown(GetOutboundStats(c, kBg, 60)); },
       .method = "GET",
       .target = "/api/v1/mail/outbound-stats?window=60",
       .reply = data(R"({"window_minutes":60,"counts":{"z@x.de":3,"a@x.de":120}})"),
       .result = R"({"a@x.de":120,"z@x.de":3})"},
      {.name = "GetOutboundStats without data",
       .run = [](const Client& c) { return shown(GetOutboundStats(c, kBg, 5)); },
       .method = "GET",
       .target = "/api/v1/mail/outbound-stats?window=5",
       .reply = answer(200, "{}"),
       .result = "{}"},
      {.name = "GetOutboundStats with a count of the wrong type",
       .run = [](const Client& c) { return shown(GetOutboundStats(c, kBg, 60)); },
       .method = "GET",
       .target = "/api/v1/mail/outbound-stats?window=60",
       .reply = data(R"({"counts":{"a@x.de":"many"}})"),
       .result = "agent: decode response: json: cannot unmarshal string into value of type "
                 "int64",
       .ok = false},
  });
}

TEST(MailEndpoints, DKIMMTASTSAndDMARC) {
  Harness h;
  const std::string key = R"({"dns_record":"v=DKIM1; k=rsa; p=MIIB+/=","selector":"mail",)"
                          R"("domain":"xn--bcher-kva.example"})";
  h.check(std::vector<Row>{
      {.name = "GenerateDKIMKey",
       .run =
           [](const Client& c) {
             return shown(GenerateDKIMKey(c, kBg, "xn--bcher-kva.example", "mail"));
           },
       .method = "POST",
       .target = "/api/v1/dkim/generate",
       .body = R"({"domain":"xn--bcher-kva.example","selector":"mail"})",
       .reply = data(key),
       .result = key},
      {.name = "GetDKIMKey of a Unicode domain",
       .run = [](const Client& c) { return shown(GetDKIMKey(c, kBg, "bücher.example", "mail")); },
       .method = "GET",
       .target = "/api/v1/dkim/key?domain=b%C3%BCcher.example&selector=mail",
       .reply = data(key),
       .result = key},
      {.name = "GetDKIMKey with a selector to escape",
       .run = [](const Client& c) { return shown(GetDKIMKey(c, kBg, "x.de", "s 1&k=2")); },
       .method = "GET",
       .target = "/api/v1/dkim/key?domain=x.de&selector=s+1%26k%3D2",
       .reply = data("null"),
       .result = R"({"dns_record":"","selector":"","domain":""})"},
      {.name = "EnableMTASTS",
       .run =
           [](const Client& c) {
             return shown(EnableMTASTS(c, kBg,
                                       {.domain = "x.de",
                                        .email = "admin@x.de",
                                        .mode = "enforce",
                                        .mx = std::vector<std::string>{"mx1.x.de", "mx2.x.de"},
                                        .max_age = 604800}));
           },
       .method = "POST",
       .target = "/api/v1/ssl/mta-sts",
       .body = R"({"domain":"x.de","email":"admin@x.de","mode":"enforce",)"
               R"("mx":["mx1.x.de","mx2.x.de"],"max_age":604800})",
       .client = kLong},
      {.name = "EnableMTASTS without MX hosts",
       .run =
           [](const Client& c) {
             return shown(EnableMTASTS(c, kBg, {.domain = "x.de", .mode = "testing"}));
           },
       .method = "POST",
       .target = "/api/v1/ssl/mta-sts",
       .body = R"({"domain":"x.de","email":"","mode":"testing","mx":null,"max_age":0})",
       .client = kLong},
      {.name = "DisableMTASTS",
       .run = [](const Client& c) { return shown(DisableMTASTS(c, kBg, "x.de")); },
       .method = "POST",
       .target = "/api/v1/ssl/mta-sts/disable",
       .body = R"({"domain":"x.de"})"},
      {.name = "DrainDMARCReports",
       .run = [](const Client& c) { return shown(DrainDMARCReports(c, kBg, "dmarc@x.de", 200)); },
       .method = "POST",
       .target = "/api/v1/email/dmarc-drain",
       .body = R"({"email":"dmarc@x.de","limit":200})",
       .client = kLong,
       .reply = data(R"({"attachments":[{"filename":"r.xml.gz","data_b64":"H4sI+/=="}],)"
                     R"("processed":1})"),
       .result = R"([{"filename":"r.xml.gz","data_b64":"H4sI+/=="}])"},
      {.name = "DrainDMARCReports without data",
       .run = [](const Client& c) { return shown(DrainDMARCReports(c, kBg, "dmarc@x.de", 200)); },
       .method = "POST",
       .target = "/api/v1/email/dmarc-drain",
       .body = R"({"email":"dmarc@x.de","limit":200})",
       .client = kLong,
       .reply = answer(200, R"({"attachments":[{"filename":"top.xml"}]})"),
       .result = "[]"},
      {.name = "DrainDMARCReports failing",
       .run = [](const Client& c) { return shown(DrainDMARCReports(c, kBg, "dmarc@x.de", 200)); },
       .method = "POST",
       .target = "/api/v1/email/dmarc-drain",
       .body = R"({"email":"dmarc@x.de","limit":200})",
       .client = kLong,
       .reply = answer(500, "imap down"),
       .result = "agent: request POST /api/v1/email/dmarc-drain returned HTTP 500: imap down",
       .ok = false},
  });
}

TEST(MailEndpoints, VirtualHosts) {
  Harness h;
  h.check(std::vector<Row>{
      {.name = "CreateWebmailVhost",
       .run = [](const Client& c) { return shown(CreateWebmailVhost(c, kBg, "webmail.x.de")); },
       .method = "POST",
       .target = "/api/v1/webmail/vhost",
       .body = R"({"hostname":"webmail.x.de"})"},
      {.name = "RemoveWebmailVhost",
       .run = [](const Client& c) { return shown(RemoveWebmailVhost(c, kBg, "a b?.de")); },
       .method = "DELETE",
       .target = "/api/v1/webmail/vhost/a%20b%3F.de"},
      {.name = "CreateMailHostVhost",
       .run =
           [](const Client& c) { return shown(CreateMailHostVhost(c, kBg, "mail.x.de", "x.de")); },
       .method = "POST",
       .target = "/api/v1/mailhost/vhost",
       .body = R"({"hostname":"mail.x.de","base_domain":"x.de"})"},
      {.name = "RemoveMailHostVhost",
       .run = [](const Client& c) { return shown(RemoveMailHostVhost(c, kBg, "mail.x.de")); },
       .method = "DELETE",
       .target = "/api/v1/mailhost/vhost/mail.x.de"},
  });
}

}  // namespace
}  // namespace zorvik::agent
