// Conformance of the FTP endpoints against the stand-in agent.

#include <gtest/gtest.h>

#include "agent/ftp_endpoints.h"
#include "conformance.h"

namespace zorvik::agent {
namespace {

using conformance::answer;
using conformance::Harness;
using conformance::kBg;
using conformance::shown;

// Each row pairs a call made through the Client with the method, target and body the agent should
// receive, plus the text shown() gives for the outcome. Rows without .reply, .result or .ok use
// the defaults of the row type; the unknown-account row sets all three, because a 404 must become
// an error naming the method, path, status and reply text. Designated initializers have to follow
// the declaration order of the members, so new fields cannot be added in an arbitrary position.
TEST(FTPEndpoints, Accounts) {
  Harness h;
  h.check({
      {.name = "CreateFTPAccount",
       .run =
           [](const Client& c) {
             return shown(CreateFTPAccount(c, kBg,
                                           {.username = "web1_ftp",
                                            .password = "pw<&>",
                                            .home_dir = "/var/www/customers/web1"}));
           },
       .method = "POST",
       .target = "/api/v1/ftp/accounts",
       .body = R"({"username":"web1_ftp","password":"pw\u003c\u0026\u003e",)"
               R"("home_dir":"/var/www/customers/web1"})"},
      {.name = "DeleteFTPAccount keeps a name with / in one segment",
       .run = [](const Client& c) { return shown(DeleteFTPAccount(c, kBg, "../etc/passwd x")); },
       .method = "DELETE",
       .target = "/api/v1/ftp/accounts/..%2Fetc%2Fpasswd%20x"},
      {.name = "ChangeFTPPassword",
       .run = [](const Client& c) { return shown(ChangeFTPPassword(c, kBg, "u 1", "neu")); },
       .method = "PUT",
       .target = "/api/v1/ftp/accounts/u%201/password",
       .body = R"({"password":"neu"})"},
      {.name = "ChangeFTPPassword of an unknown account",
       .run = [](const Client& c) { return shown(ChangeFTPPassword(c, kBg, "nobody", "x")); },
       .method = "PUT",
       .target = "/api/v1/ftp/accounts/nobody/password",
       .body = R"({"password":"x"})",
       .reply = answer(404, "not found"),
       .result = "agent: request PUT /api/v1/ftp/accounts/nobody/password returned HTTP 404: "
                 "not found",
       .ok = false},
      {.name = "ApplyFTPTLS",
       .run =
           [](const Client& c) {
             // Certificate path first, key path second. Both are plain strings, so swapped
             // arguments would still compile; the two different file names in the body make a swap
             // visible.
             return shown(ApplyFTPTLS(c, kBg, "/etc/ssl/ftp.crt", "/etc/ssl/ftp.key"));
           },
       .method = "PUT",
       .target = "/api/v1/ftp/tls",
       .body = R"({"cert_path":"/etc/ssl/ftp.crt","key_path":"/etc/ssl/ftp.key"})"},
  });
}

TEST(FTPEndpoints, MasterAccount) {
  Harness h;
  h.check({
      {.name = "SetupMasterFTP",
       .run =
           [](const Client& c) {
             // The subscription id 7 appears in the path alone, while the body carries just the
             // username and password.
             return shown(SetupMasterFTP(c, kBg, 7, {.username = "sub7", .password = "pw"}));
           },
       .method = "POST",
       .target = "/api/v1/subscriptions/7/master-ftp",
       .body = R"({"username":"sub7","password":"pw"})"},
      {.name = "TeardownMasterFTP",
       .run = [](const Client& c) { return shown(TeardownMasterFTP(c, kBg, 7)); },
       .method = "DELETE",
       .target = "/api/v1/subscriptions/7/master-ftp"},
      {.name = "SyncMasterFTP with sites",
       .run =
           [](const Client& c) {
             // 18446744073709551615 is 2^64-1, the largest unsigned 64-bit value. Narrowing the id
             // to 32 bits or passing it through a signed type would change the digits in the
             // target. The two sites must also arrive in the order given, a.example before
             // b.example.
             return shown(SyncMasterFTP(
                 c, kBg, 18446744073709551615u,
                 {.sites = std::vector<MasterFTPSiteSpec>{
                      {.domain = "a.example", .user = "web1", .webroot = "/var/www/customers/web1"},
                      {.domain = "b.example",
                       .user = "web2",
                       .webroot = "/var/www/customers/web2"}}}));
           },
       .method = "POST",
       .target = "/api/v1/subscriptions/18446744073709551615/master-ftp/sync",
       .body =
           R"({"sites":[{"domain":"a.example","user":"web1","webroot":"/var/www/customers/web1"},)"
           R"({"domain":"b.example","user":"web2","webroot":"/var/www/customers/web2"}]})"},
      {.name = "SyncMasterFTP without a list",
       .run = [](const Client& c) { return shown(SyncMasterFTP(c, kBg, 7, {})); },
       .method = "POST",
       .target = "/api/v1/subscriptions/7/master-ftp/sync",
       .body = R"({"sites":null})"},
      {.name = "SyncMasterFTP with an empty list",
       .run =
           [](const Client& c) {
             // An explicit empty vector must give [], whereas the {} of the row before leaves
             // sites unset and gives null. Merging the two cases in the encoder would break one of
             // these rows.
             return shown(SyncMasterFTP(c, kBg, 7, {.sites = std::vector<MasterFTPSiteSpec>{}}));
           },
       .method = "POST",
       .target = "/api/v1/subscriptions/7/master-ftp/sync",
       .body = R"({"sites":[]})"},
  });
}

}  // namespace
}  // namespace zorvik::agent
