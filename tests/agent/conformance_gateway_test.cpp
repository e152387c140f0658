// Mail gateway, mail storage and mail import endpoints against the stand-in
// agent.

#include <gtest/gtest.h>

#include "agent/gateway_endpoints.h"
#include "conformance.h"

namespace zorvik::agent {
namespace {

using conformance::answer;
using conformance::Harness;
using conformance::kBg;
using conformance::Row;
using conformance::shown;

// Mixes characters that need escaping in a path segment with one that does not: % becomes %25, the
// space %20 and / %2F, while @ stays as it is.
constexpr std::string_view kOddMail = "a%b c/d@x.de";
// Written out by hand, so the expectation does not depend on the escaping code under test. The %
// of the address is escaped once, giving a%25b; a second pass would turn it into a%2525b. The uses
// below wrap this view in std::string because a string literal and a string_view cannot be joined
// with + there.
constexpr std::string_view kOddMailEsc = "a%25b%20c%2Fd@x.de";

// Adding calls carry their values in a JSON body, and removing calls carry the key as the last
// path segment and expect no body. The two reload rows fix how a reply is judged: status 200
// counts as success even though its text is not JSON, while status 502 turns the reply text into
// the tail of the error message.
TEST(GatewayEndpoints, Gateway) {
  Harness h;
  h.check(std::vector<Row>{
      {.name = "GatewayAddTransport sends the port as a number",
       .run =
           [](const Client& c) {
             // The port must arrive as the bare number 24; "24" in quotes would not match the
             // expected body.
             return shown(GatewayAddTransport(c, kBg, "x.de", "10.0.0.5", 24));
           },
       .method = "POST",
       .target = "/api/v1/mail-gateway/transport-map",
       .body = R"({"domain":"x.de","backend_host":"10.0.0.5","backend_port":24})"},
      {.name = "GatewayRemoveTransport",
       .run = [](const Client& c) { return shown(GatewayRemoveTransport(c, kBg, "x/y.de")); },
       .method = "DELETE",
       .target = "/api/v1/mail-gateway/transport-map/x%2Fy.de"},
      {.name = "GatewayAddProxyMap",
       .run =
           [](const Client& c) {
             // Here the key is a whole mailbox address rather than a domain, so the member is
             // called email, while backend_host and backend_port keep the names used for the
             // transport map.
             return shown(GatewayAddProxyMap(c, kBg, "a@x.de", "storage1.x.de", 993));
           },
       .method = "POST",
       .target = "/api/v1/mail-gateway/dovecot-proxy-map",
       .body = R"({"email":"a@x.de","backend_host":"storage1.x.de","backend_port":993})"},
      {.name = "GatewayRemoveProxyMap",
       .run = [](const Client& c) { return shown(GatewayRemoveProxyMap(c, kBg, kOddMail)); },
       .method = "DELETE",
       .target = "/api/v1/mail-gateway/dovecot-proxy-map/" + std::string(kOddMailEsc)},
      {.name = "GatewayAddVirtualUser",
       .run = [](const Client& c) { return shown(GatewayAddVirtualUser(c, kBg, "a@x.de")); },
       .method = "POST",
       .target = "/api/v1/mail-gateway/virtual-users",
       .body = R"({"email":"a@x.de"})"},
      {.name = "GatewayRemoveVirtualUser",
       .run = [](const Client& c) { return shown(GatewayRemoveVirtualUser(c, kBg, "a@x.de")); },
       .method = "DELETE",
       .target = "/api/v1/mail-gateway/virtual-users/a@x.de"},
      {.name = "GatewayAddVirtualAlias of a catch-all",
       .run =
           [](const Client& c) { return shown(GatewayAddVirtualAlias(c, kBg, "@x.de", "a@x.de")); },
       .method = "POST",
       .target = "/api/v1/mail-gateway/virtual-aliases",
       .body = R"({"source":"@x.de","destination":"a@x.de"})"},
      {.name = "GatewayRemoveVirtualAlias",
       .run = [](const Client& c) { return shown(GatewayRemoveVirtualAlias(c, kBg, "@x.de")); },
       .method = "DELETE",
       .target = "/api/v1/mail-gateway/virtual-aliases/@x.de"},
      {.name = "GatewayReload sends no body",
       .run = [](const Client& c) { return shown(GatewayReload(c, kBg)); },
       .method = "POST",
       .target = "/api/v1/mail-gateway/reload",
       .reply = answer(200, "reloaded, not JSON")},
      {.name = "GatewayReload failing",
       .run = [](const Client& c) { return shown(GatewayReload(c, kBg)); },
       .method = "POST",
       .target = "/api/v1/mail-gateway/reload",
       .reply = answer(502, "postfix: fatal"),
       .result = "agent: request POST /api/v1/mail-gateway/reload returned HTTP 502: "
                 "postfix: fatal",
       .ok = false},
  });
}

// The rows show which members are dropped when empty. An empty password_hash is left out, but an
// empty password is still sent as "" and a quota of 0 is still sent as 0, so a zero quota reaches
// the agent as an explicit value.
TEST(GatewayEndpoints, Storage) {
  Harness h;
  h.check(std::vector<Row>{
      {.name = "StorageCreateMailbox",
       .run =
           [](const Client& c) {
             // password_hash is not named here and stays empty, which is why the expected body
             // goes straight from password to quota_mb.
             return shown(StorageCreateMailbox(
                 c, kBg, {.email = "a@x.de", .password = "pw", .quota_mb = 500}));
           },
       .method = "POST",
       .target = "/api/v1/mail-storage/mailbox",
       .body = R"({"email":"a@x.de","password":"pw","quota_mb":500})"},
      {.name = "StorageCreateMailbox with a hash",
       .run =
           [](const Client& c) {
             // Positional initialization: email, password, password_hash, quota_mb. Reordering the
             // members of the request type would silently put the hash into another string field,
             // and this row would then fail on the body.
             return shown(StorageCreateMailbox(c, kBg, {"a@x.de", "", "{CRYPT}$2y$x", 1}));
           },
       .method = "POST",
       .target = "/api/v1/mail-storage/mailbox",
       .body = R"({"email":"a@x.de","password":"","password_hash":"{CRYPT}$2y$x","quota_mb":1})"},
      {.name = "StorageDeleteMailbox",
       .run = [](const Client& c) { return shown(StorageDeleteMailbox(c, kBg, kOddMail)); },
       .method = "DELETE",
       .target = "/api/v1/mail-storage/mailbox/" + std::string(kOddMailEsc)},
      {.name = "StorageChangePassword",
       .run =
           [](const Client& c) { return shown(StorageChangePassword(c, kBg, kOddMail, "n\"w")); },
       .method = "PUT",
       .target = "/api/v1/mail-storage/mailbox/" + std::string(kOddMailEsc) + "/password",
       .body = R"({"password":"n\"w"})"},
      {.name = "StorageUpdateQuota with zero",
       .run = [](const Client& c) { return shown(StorageUpdateQuota(c, kBg, "a@x.de", 0)); },
       .method = "PUT",
       .target = "/api/v1/mail-storage/mailbox/a@x.de/quota",
       .body = R"({"quota_mb":0})"},
  });
}

TEST(GatewayEndpoints, Imports) {
  Harness h;
  // Lengths 0-4 cover every padding case; 0xfb 0xff yields "+" and "/".
  const std::pair<std::optional<std::string>, std::string> dumps[] = {
      {std::nullopt, "null"},
      {std::string(), R"("")"},
      {std::string("I"), R"("SQ==")"},
      {std::string("IN"), R"("SU4=")"},
      {std::string("INS"), R"("SU5T")"},
      {std::string("INSE"), R"("SU5TRQ==")"},
      {std::string("\xfb\xff\x00", 3), R"("+/8A")"},
  };
  // The last entry passes a length of 3 because its final byte is zero; without it the string
  // would end after two bytes. Its bits fb ff 00 split into the 6-bit groups 62, 63, 60 and 0,
  // which are the base64 characters +, /, 8 and A. nullopt and an empty string stay distinct: null
  // against "".
  for (const auto& [dump, sent] : dumps) {
    // sent is already JSON text, including its quotes, and is pasted in unchanged: for "IN" the
    // body is {"sql_dump":"SU4="}. The lambda refers to the loop's dump, so the row has to be run
    // within the same iteration, as it is here.
    h.check({.name = "ImportRoundcubeData " + sent,
             .run = [&](const Client& c) { return shown(ImportRoundcubeData(c, kBg, dump)); },
             .method = "POST",
             .target = "/api/v1/email/roundcube-import",
             .body = R"({"sql_dump":)" + sent + "}"});
  }
  // Both requests are filled by position from two strings, so the distinct values are what reveals
  // swapped members.
  h.check(std::vector<Row>{
      {.name = "WriteSieveScript",
       .run =
           [](const Client& c) {
             // In the script argument \n is a real line break and \" a plain quote. The expected
             // body is raw text, so there the same sequences are the JSON escapes, two characters
             // each. The raw literal is split after "1M " and the compiler joins both parts.
             return shown(WriteSieveScript(
                 c, kBg, {"a@x.de", "require \"fileinto\";\nif size :over 1M { discard; }\n"}));
           },
       .method = "PUT",
       .target = "/api/v1/email/sieve",
       .body = R"({"email":"a@x.de","script":"require \"fileinto\";\nif size :over 1M )"
               R"({ discard; }\n"})"},
      {.name = "ConvertCourierToDovecot",
       .run =
           [](const Client& c) {
             // The directory comes first and the owner second; the body must show them as
             // maildir_path and owner_user.
             return shown(ConvertCourierToDovecot(c, kBg, {"/var/vmail/x.de/a/Maildir", "vmail"}));
           },
       .method = "POST",
       .target = "/api/v1/system/courier-to-dovecot",
       .body = R"({"maildir_path":"/var/vmail/x.de/a/Maildir","owner_user":"vmail"})"},
  });
}

}  // namespace
}  // namespace zorvik::agent
